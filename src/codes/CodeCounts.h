// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <deque>

#include "codes/CodePool.h"

// How many times each code occurs in a list of a batch's codes: the journal's
// buffer and its document may hold a code more than once (a file written by
// hand, a torn write repaired), and losing one occurrence must not make the
// code look gone.
//
// It counts beside a pool of its own, so it grows the way the pool does: one
// sixty-fourth of its lookup at a time. A single hash table of a day-long
// batch stalled the window for tens of milliseconds each time it doubled.
// A code whose count falls to nought keeps its place in the pool: removals
// are rare, and the place is taken again if the code comes back.
class CodeCounts
{
public:
    // One more occurrence of the code.
    void add(const QString &code);
    // One occurrence fewer; false when the code has none.
    bool remove(const QString &code);
    bool contains(const QString &code) const { return count(code) > 0; }
    quint32 count(const QString &code) const;
    void clear();

private:
    CodePool _pool;
    // By the pool's number; blocks, never moved as a whole.
    std::deque<quint32> _counts;
};
