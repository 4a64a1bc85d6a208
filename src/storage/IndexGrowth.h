// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

// The code indexes of a batch (accepted codes, their times, codes seen, the
// journal's buffer and the journal document's codes) grow with every code. A
// hash index doubles at its limit and rehashes every code it holds on that
// one code: at 90,000 codes one such rehash stalled the window 40 ms (100 ms
// with a busy core beside the station), and left to themselves the indexes
// would all double on the same code.
//
// So an index that a batch starts to fill is given room for a long batch at
// once, while a rehash is still small: room for 131,072 codes costs about
// 3 MB per index before those codes come, and nothing more once they have.
// Beyond that room each index doubles a little ahead of its limit, at a point
// set by its turn, so that no two indexes grow while handling the same code.
namespace IndexGrowth {

enum Turn { AcceptedCodes, AcceptedTimes, SeenCodes, BufferedCodes, JournalCodes };

// The codes a batch holds before any index rehashes again.
constexpr qsizetype batch_room = 131072;

// Call after adding to `index` (a QHash or QSet).
template<typename Index>
void ahead(Index &index, Turn turn)
{
    const qsizetype capacity = index.capacity();
    // A handful of codes (a test, a short batch, the scanner's additions)
    // costs no room; the rehash into the room is well under a millisecond.
    if (capacity < batch_room) {
        if (index.size() >= 2048)
            index.reserve(batch_room);
        return;
    }
    if (index.size() >= capacity - (static_cast<int>(turn) + 1) * (capacity / 64))
        index.reserve(capacity * 2);
}

} // namespace IndexGrowth
