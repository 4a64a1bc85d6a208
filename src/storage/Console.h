// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Developer-facing lines on standard output. Each line is written as UTF-8 and
// flushed at once: on a plant PC standard output is often a file, and a crash
// must not swallow the last lines.
namespace Console {
void print(const QString &line);
}
