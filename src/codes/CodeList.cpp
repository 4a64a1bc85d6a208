// SPDX-License-Identifier: MIT
#include "codes/CodeList.h"

// Pairs a bit set that tells whether a code was seen with a vector of pool numbers that keeps the
// order; both change together.
bool CodeList::append(const QString &code)
{
    const CodePool::Id id = _pool->intern(code);
    if (!_members.insert_id(id))
        return false;
    _order.push_back(id);
    return true;
}

void CodeList::clear()
{
    _members.clear();
    std::vector<CodePool::Id>().swap(_order);
}

QStringList CodeList::to_list() const
{
    QStringList codes;
    codes.reserve(size());
    for (const CodePool::Id id : _order)
        codes.append(_pool->code(id));
    return codes;
}
