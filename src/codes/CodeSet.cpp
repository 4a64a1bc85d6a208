// SPDX-License-Identifier: MIT
#include "codes/CodeSet.h"

#include <QtAlgorithms>

// Holds membership as bits indexed by pool number, with a running count beside them that changes
// only when a bit does. Walking the set goes through _next(), which skips empty words.
bool CodeSet::insert_id(CodePool::Id id)
{
    // At least doubles, so growth stays rare: number 130 with two words needs a third and gets
    // four.
    if (id / 64 >= _bits.size())
        _bits.resize(std::max<std::size_t>(id / 64 + 1, _bits.size() * 2), 0);
    quint64 &word = _bits[id / 64];
    const quint64 bit = quint64(1) << (id % 64);
    if (word & bit)
        return false;
    word |= bit;
    ++_count;
    return true;
}

bool CodeSet::contains(const QString &code) const
{
    const CodePool::Id id = _pool->find(code);
    return id != CodePool::no_id && contains_id(id);
}

bool CodeSet::remove(const QString &code)
{
    const CodePool::Id id = _pool->find(code);
    if (id == CodePool::no_id || !contains_id(id))
        return false;
    _bits[id / 64] &= ~(quint64(1) << (id % 64));
    --_count;
    return true;
}

void CodeSet::clear()
{
    std::vector<quint64>().swap(_bits);
    _count = 0;
}

CodePool::Id CodeSet::_next(CodePool::Id from) const
{
    for (std::size_t word = from / 64; word < _bits.size(); ++word) {
        quint64 bits = _bits[word];
        // Drops the bits below the start, in its own word only: from 70, bits 0 to 5 of word 1 (64
        // to 69) are masked.
        if (word == from / 64)
            bits &= ~quint64(0) << (from % 64);
        if (bits)
            return CodePool::Id(word * 64 + std::size_t(qCountTrailingZeroBits(bits)));
    }
    // The same value end() holds, which stops a walk.
    return CodePool::no_id;
}

QStringList CodeSet::to_list() const
{
    QStringList codes;
    codes.reserve(_count);
    for (const QString &code : *this)
        codes.append(code);
    return codes;
}
