// SPDX-License-Identifier: MIT
#include "codes/CodeCounts.h"

// Keeps one count per number of its own pool, so a new code's number equals the length of the
// counts and one push keeps the two in step; clear() must therefore empty both.
void CodeCounts::add(const QString &code)
{
    const CodePool::Id id = _pool.intern(code);
    if (id == _counts.size())
        _counts.push_back(0);
    ++_counts[id];
}

bool CodeCounts::remove(const QString &code)
{
    const CodePool::Id id = _pool.find(code);
    if (id == CodePool::no_id || _counts[id] == 0)
        return false;
    --_counts[id];
    return true;
}

quint32 CodeCounts::count(const QString &code) const
{
    const CodePool::Id id = _pool.find(code);
    return id == CodePool::no_id ? 0 : _counts[id];
}

void CodeCounts::clear()
{
    _pool.clear();
    std::deque<quint32>().swap(_counts);
}
