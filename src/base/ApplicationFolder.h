// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// The folder every station file is resolved against: the one that holds the
// executable, or TESSARIN_APP_DIR when set, so that tests and the demo run
// the station in a private application directory without copying the binary.
// It lives here rather than with the first-start preparation because the
// settings and counter files below the window need it too.
class ApplicationFolder
{
public:
    static QString path();
};
