// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

// The journal's code indexes (its buffer and the journal document's codes)
// grow with every code of a batch. A
// hash index doubles at its limit and rehashes every code it holds on that
// one code: at 90,000 codes one such rehash stalled the window 40 ms (100 ms
// with a busy core beside the station), and left to themselves the indexes
// would all double on the same code.
//
// So an index is given room for a long batch as soon as it holds its first
// codes: the room for 131,072 codes is an empty table of about 0.3 MB, made
// in under a millisecond while there is nothing to rehash, and each part of it
// takes its storage as codes arrive. (Made later, at a few thousand codes,
// the same room cost 6-12 ms per index, all of that storage at once.) Beyond
// that room each index doubles a little ahead of its limit, at a point set by
// its turn, so that no two indexes grow while handling the same code.
namespace IndexGrowth {

enum Turn { AcceptedCodes, AcceptedTimes, SeenCodes, BufferedCodes, JournalCodes };

// The codes a batch holds before any index rehashes again.
constexpr qsizetype batch_room = 131072;

// Call after adding to `index` (a QHash or QSet).
template<typename Index>
void ahead(Index &index, Turn turn)
{
    const qsizetype capacity = index.capacity();
    // Each index on a code of its own, the first five codes of a batch.
    if (capacity < batch_room) {
        if (index.size() > static_cast<int>(turn))
            index.reserve(batch_room);
        return;
    }
    if (index.size() >= capacity - (static_cast<int>(turn) + 1) * (capacity / 64))
        index.reserve(capacity * 2);
}

} // namespace IndexGrowth
