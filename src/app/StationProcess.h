// SPDX-License-Identifier: MIT
#pragma once

// The process entry: single-instance lock, application object, main window,
// event loop, lock removal.
namespace StationProcess {
int run(int argc, char *argv[]);
}
