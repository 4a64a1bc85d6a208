// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <utility>

// A password or token as settings.ini keeps it. On Windows the settings
// dialog writes it protected by the system (DPAPI, bound to this PC: any
// account on the line PC can read it back, a copy of the file taken
// elsewhere cannot), as "dpapi:" followed by Base64. A value without that
// prefix is used as written, so an integrator may still type one into the
// file by hand; the dialog protects it at its next save. Elsewhere there is
// no such store and the value stays as written.
class SecretText
{
public:
    using Result = std::pair<bool, QString>;

    static const QString kPrefix;

    // What the dialog writes for `plain`; an empty secret stays empty.
    static QString protect(const QString &plain);
    // The secret behind a stored value; a protected value that this PC cannot
    // open fails with the reason (never with the value).
    static Result reveal(const QString &stored, QString *plain);
    // Whether this build can protect secrets at all.
    static bool protects();
};
