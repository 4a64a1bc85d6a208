// SPDX-License-Identifier: MIT
#include "codes/CodePool.h"

#include <QHash>

namespace {
// A power of two, and doubling keeps it one, so size - 1 works as the mask for a slot index.
constexpr std::size_t first_slots = 64;
}

std::size_t CodePool::_hash(const QString &code)
{
    // The seed of the process, as QHash uses it: an outside party cannot
    // choose codes that all fall into one place.
    return qHash(code, QHashSeed::globalSeed());
}

// The top six bits of the hash choose the part, while the slot comes from the low 32 bits; with a
// 64-bit size_t the shift is 58 and the two choices share no bits.
CodePool::Part &CodePool::_part(std::array<Part, 1 << part_bits> &parts, std::size_t hash)
{
    return parts[(hash >> (sizeof(std::size_t) * 8 - part_bits)) & ((1u << part_bits) - 1)];
}

// Places the slots anew from their stored hashes without reading the codes: hash 70 starts at slot
// 6 of 64 but at slot 70 of 128, then takes the next free one.
void CodePool::_grow(Part &part)
{
    std::vector<Slot> old;
    old.swap(part.table);
    part.table.assign(old.empty() ? first_slots : old.size() * 2, Slot{});
    const std::size_t mask = part.table.size() - 1;
    for (const Slot &slot : old) {
        if (slot.id == no_id)
            continue;
        std::size_t at = slot.hash & mask;
        while (part.table[at].id != no_id)
            at = (at + 1) & mask;
        part.table[at] = slot;
    }
}

CodePool::Id CodePool::find(const QString &code) const
{
    const std::size_t hash = _hash(code);
    const Part &part = _parts[(hash >> (sizeof(std::size_t) * 8 - part_bits)) & ((1u << part_bits) - 1)];
    if (part.table.empty())
        return no_id;
    const std::size_t mask = part.table.size() - 1;
    const auto short_hash = static_cast<quint32>(hash);
    // An empty slot ends the probe, and intern() leaves at least half of a table empty, so the
    // loop ends.
    for (std::size_t at = short_hash & mask;; at = (at + 1) & mask) {
        const Slot &slot = part.table[at];
        if (slot.id == no_id)
            return no_id;
        if (slot.hash == short_hash && _codes[slot.id] == code)
            return slot.id;
    }
}

CodePool::Id CodePool::intern(const QString &code)
{
    const std::size_t hash = _hash(code);
    Part &part = _part(_parts, hash);
    // Half full at most: probes stay short.
    if ((part.used + 1) * 2 > part.table.size())
        _grow(part);
    // Taken after the growth, since the mask changes with the table: a part's 33rd code makes 66 >
    // 64 and doubles it to 128.
    const std::size_t mask = part.table.size() - 1;
    const auto short_hash = static_cast<quint32>(hash);
    std::size_t at = short_hash & mask;
    for (;; at = (at + 1) & mask) {
        const Slot &slot = part.table[at];
        if (slot.id == no_id)
            break;
        if (slot.hash == short_hash && _codes[slot.id] == code)
            return slot.id;
    }
    const auto id = static_cast<Id>(_codes.size());
    _codes.push_back(code);
    part.table[at] = Slot{short_hash, id};
    ++part.used;
    return id;
}

void CodePool::clear()
{
    for (Part &part : _parts)
        part = Part{};
    std::deque<QString>().swap(_codes);
}
