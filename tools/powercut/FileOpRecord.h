// SPDX-License-Identifier: MIT
#pragma once

// The record kinds of the power-cut log, shared by the recorder that writes
// it and the reader that parses it. A record is a 32-bit little-endian size,
// then that many bytes: the kind, then its fields, each a 64-bit
// little-endian integer or a byte string (its 64-bit size, then the bytes).
namespace powercut {

enum class Kind : unsigned char {
    Open = 1,        // fd, flags, created (1 when the open made the name), path
    OpenUnnamed = 2, // fd, folder: an O_TMPFILE file, nameless until linked
    Write = 3,       // fd, offset, bytes
    Truncate = 4,    // fd, length
    TruncatePath = 5,// path, length
    Sync = 6,        // fd, data only (fdatasync = 1, fsync = 0); fd may be a folder
    Close = 7,       // fd
    Rename = 8,      // from, to, renameat2 flags
    Unlink = 9,      // path
    RemoveDir = 10,  // path
    MakeDir = 11,    // path
    LinkFd = 12,     // fd, path: names the file open on fd
    LinkPath = 13,   // from, to
    Console = 14,    // bytes the station wrote to its standard output
    Fault = 15,      // fd, errno, what (0 a write, 1 a flush): a call the recorder made fail
    DayChange = 16,  // the shifted wall clock was first read at or past the set midnight
};

} // namespace powercut
