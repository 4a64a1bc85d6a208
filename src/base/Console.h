// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Developer-facing lines on standard output. Each line is written as UTF-8 and
// flushed at once: on a plant PC standard output is often a file, and a crash
// must not swallow the last lines.
namespace Console {
// Writes the line in the console's order (ConsoleSequencer): after the lines
// of every earlier event, some of which may still wait for their text.
void print(const QString &line);
// Writes the line now, whatever waits (the sequencer's own output).
void write_line(const QString &line);
}
