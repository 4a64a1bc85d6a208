// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>
#include <nlohmann/json.hpp>

// One change of a batch as its journal holds it: the change's number within
// the journal (1, 2, 3, ... never reused), the wall-clock moment it was made
// and the change itself, one of the journal's operations: ["add", code],
// ["remove", code], ["state", box state or null] and ["delta", box change].
// Events are derived from these alone, so that after a crash the same records
// give the same events.
struct FeedRecord
{
    quint64 number = 0;
    qint64 time_ms = 0;             // UTC, milliseconds since the epoch
    int utc_offset_minutes = 0;     // the local offset at that moment
    nlohmann::ordered_json op;
};
