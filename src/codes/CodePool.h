// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <array>
#include <deque>
#include <vector>

// The codes of one batch, each kept once and known by its number. The
// batch's sets and lists (accepted codes, their times, codes seen) hold these
// numbers instead of a copy of the code and a hash entry each: a day-long
// batch holds a million codes, and every index of its own cost 40 bytes or
// more per code.
//
// The lookup is split into 64 parts that grow one at a time, so adding a code
// never moves more than a sixty-fourth of the index: a single table of a
// million codes stalled the window for tens of milliseconds each time it
// doubled.
class CodePool
{
public:
    using Id = quint32;
    static constexpr Id no_id = 0xffffffffu;

    // The code's number, adding the code when it is new.
    Id intern(const QString &code);
    // The code's number, or no_id.
    Id find(const QString &code) const;
    const QString &code(Id id) const { return _codes[id]; }
    qsizetype size() const { return qsizetype(_codes.size()); }
    // Forgets every code; numbers given out before mean nothing after.
    void clear();

private:
    struct Slot
    {
        quint32 hash = 0;
        Id id = no_id;
    };
    struct Part
    {
        std::vector<Slot> table;
        std::size_t used = 0;
    };
    static constexpr int part_bits = 6;

    static std::size_t _hash(const QString &code);
    static Part &_part(std::array<Part, 1 << part_bits> &parts, std::size_t hash);
    static void _grow(Part &part);

    std::array<Part, 1 << part_bits> _parts;
    // Blocks, not one array: a million codes are never moved at once.
    std::deque<QString> _codes;
};
