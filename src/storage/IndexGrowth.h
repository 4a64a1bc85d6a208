// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

// The code indexes of a batch (accepted codes, their times, codes seen, the
// journal's codes) fill at nearly the same pace. Left to themselves they
// would all double at the same code, each rehashing every code so far, and
// the window would stand still for the sum. Each index is instead grown a
// little ahead of its own limit, at a point set by its turn, so that no two
// indexes grow while handling the same code.
namespace IndexGrowth {

enum Turn { AcceptedCodes, AcceptedTimes, SeenCodes, BufferedCodes, JournalCodes };

// Call after adding to `index` (a QHash or QSet).
template<typename Index>
void ahead(Index &index, Turn turn)
{
    const qsizetype capacity = index.capacity();
    // Small indexes rehash in well under a millisecond.
    if (capacity < 4096)
        return;
    if (index.size() >= capacity - (static_cast<int>(turn) + 1) * (capacity / 16))
        index.reserve(capacity * 2);
}

} // namespace IndexGrowth
