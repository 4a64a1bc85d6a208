// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

// Captures what the process writes to standard output while it lives, so a
// test can check the station's console lines. Not nestable.
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    // Lines written so far (UTF-8 decoded, without line ends).
    QStringList lines();

private:
    int _saved_fd = -1;
    QString _path;
};
