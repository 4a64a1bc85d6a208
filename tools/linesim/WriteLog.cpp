// SPDX-License-Identifier: MIT
#include "WriteLog.h"

// Keeps a text log of relay writes in a file that open empties first; a failed open comes back as
// a message.
WriteLog::Result WriteLog::open(const QString &path)
{
    _file.setFileName(path);
    if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {false, QStringLiteral("cannot write %1: %2").arg(path, _file.errorString())};
    return {true, QString()};
}

void WriteLog::append(qint64 elapsed_ms, int function, int address, int value)
{
    // Without a successful open this returns silently, so callers need no check of their own.
    if (!_file.isOpen())
        return;
    _file.write(format(elapsed_ms, function, address, value).toUtf8() + '\n');
    _file.flush();
}

QString WriteLog::format(qint64 elapsed_ms, int function, int address, int value)
{
    return QStringLiteral("%1 %2 %3 %4").arg(elapsed_ms).arg(function).arg(address).arg(value);
}
