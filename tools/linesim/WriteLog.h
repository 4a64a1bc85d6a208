// SPDX-License-Identifier: MIT
#pragma once

#include <QFile>
#include <QString>
#include <utility>

// The file of relay writes that scripts check: one line per write,
// "<ms since start> <function> <address> <value>", flushed at once so that a
// script may read it while the simulator still runs.
class WriteLog
{
public:
    using Result = std::pair<bool, QString>;

    Result open(const QString &path);
    void append(qint64 elapsed_ms, int function, int address, int value);

    static QString format(qint64 elapsed_ms, int function, int address, int value);

private:
    QFile _file;
};
