// SPDX-License-Identifier: MIT
#include "base/ApplicationFolder.h"

#include <QCoreApplication>
#include <QDir>

// Reads the variable afresh at each call; unset and empty both mean the executable's own folder.
QString ApplicationFolder::path()
{
    const QString overridden = qEnvironmentVariable("TESSARIN_APP_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    return QCoreApplication::applicationDirPath();
}
