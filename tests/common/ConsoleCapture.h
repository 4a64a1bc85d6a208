// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

// Captures the process's standard output (the station's console lines) into a
// temporary file while it lives, and gives back the lines written so far.
// At the end the captured text is passed on to the real standard output.
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();

    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    QStringList lines() const;

private:
    int _saved_fd = -1;
    QString _path;
};
