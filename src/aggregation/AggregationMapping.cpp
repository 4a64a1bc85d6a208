// SPDX-License-Identifier: MIT
#include "aggregation/AggregationMapping.h"

// Pairs a vector, which holds the boxes in entry order, with a hash that gives each box's position
// in it. New boxes enter through ensure(), which writes to both, and append() and set() then find
// the entry by its position. The two must agree, so remove() rebuilds the hash.
QStringList AggregationMapping::codes(const QString &box) const
{
    const auto it = _index.constFind(box);
    return it == _index.constEnd() ? QStringList() : _entries[static_cast<size_t>(*it)].second;
}

void AggregationMapping::ensure(const QString &box)
{
    if (_index.contains(box))
        return;
    _index.insert(box, static_cast<int>(_entries.size()));
    _entries.emplace_back(box, QStringList());
}

void AggregationMapping::append(const QString &box, const QString &code)
{
    ensure(box);
    _entries[static_cast<size_t>(_index.value(box))].second.append(code);
}

void AggregationMapping::set(const QString &box, const QStringList &codes)
{
    ensure(box);
    _entries[static_cast<size_t>(_index.value(box))].second = codes;
}

bool AggregationMapping::remove_code(const QString &box, const QString &code)
{
    const auto it = _index.constFind(box);
    if (it == _index.constEnd())
        return false;
    // The entry stays when its last code goes: contains() is still true and the box keeps its
    // place.
    return _entries[static_cast<size_t>(*it)].second.removeOne(code);
}

bool AggregationMapping::remove(const QString &box)
{
    const auto it = _index.constFind(box);
    if (it == _index.constEnd())
        return false;
    // Later entries move down: with A, B, C at 0, 1, 2, removing A puts B at 0 and C at 1.
    _entries.erase(_entries.begin() + *it);
    _reindex();
    return true;
}

void AggregationMapping::clear()
{
    _entries.clear();
    _index.clear();
}

QStringList AggregationMapping::keys() const
{
    QStringList out;
    out.reserve(static_cast<int>(_entries.size()));
    for (const auto &entry : _entries)
        out.append(entry.first);
    return out;
}

void AggregationMapping::_reindex()
{
    _index.clear();
    for (size_t i = 0; i < _entries.size(); ++i)
        _index.insert(_entries[i].first, static_cast<int>(i));
}
