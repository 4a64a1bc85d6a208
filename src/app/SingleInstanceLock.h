// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// One station per user temporary folder: a plain file holding the PID of the
// station that made it. A lock left by a crash or a power cut names a PID
// that no longer runs, or that another program has since been given, and is
// replaced at the next start.
class SingleInstanceLock
{
public:
    static QString lock_path();

    // Checks an existing lock file and takes the lock. False means another
    // station runs: the caller ends the process and leaves the file alone.
    bool acquire();
    // Deletes the lock file at the end of the event loop.
    void release();

    static bool is_process_running(qint64 pid);
    // True when the live process runs this program (or cannot be told).
    static bool is_station_process(qint64 pid);
};
