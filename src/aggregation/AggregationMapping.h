// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

// Box code to the ordered list of marking codes put into that box. Entries
// keep the order in which their box codes entered; writing to an existing
// entry keeps its place, and an entry removed and added again goes to the end.
// Lookups are by hash: a task file can hold many thousands of boxes.
class AggregationMapping
{
public:
    bool contains(const QString &box) const { return _index.contains(box); }
    bool isEmpty() const { return _entries.empty(); }
    int size() const { return static_cast<int>(_entries.size()); }

    // The box's codes; an empty list when the box has no entry.
    QStringList codes(const QString &box) const;
    // Creates an empty entry at the end unless the box has one.
    void ensure(const QString &box);
    // Appends a code, creating the entry at the end when missing.
    void append(const QString &box, const QString &code);
    // Replaces the box's list, keeping its place (or adding it at the end).
    void set(const QString &box, const QStringList &codes);
    // Removes one occurrence of the code from the box; true when found.
    bool remove_code(const QString &box, const QString &code);
    // Removes the whole entry; true when it existed.
    bool remove(const QString &box);
    void clear();

    // Box codes in entry order.
    QStringList keys() const;
    const std::vector<std::pair<QString, QStringList>> &entries() const { return _entries; }

private:
    void _reindex();

    std::vector<std::pair<QString, QStringList>> _entries;
    QHash<QString, int> _index;
};
