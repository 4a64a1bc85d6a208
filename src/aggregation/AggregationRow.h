// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <utility>

// One row of the task file: the cell of each column, by column name; an
// absent cell is nullopt. A task file has a handful of columns and may have
// a hundred thousand rows, so a row is a short list of (name, cell) pairs
// rather than a hash table, whose smallest allocation is many times the size
// of the row itself. The names are shared copies of the column names.
class AggregationRow
{
public:
    using Cell = std::optional<QString>;

    // The cell of the column; nullopt when the row has none.
    Cell value(const QString &column) const
    {
        const qsizetype at = _index_of(column);
        return at < 0 ? Cell() : _cells.at(at).second;
    }
    // The cell in place, or null when the row has none: the task file is
    // scanned row by row after every box, and a copy per row would touch
    // every cell's shared text block on the way.
    const QString *cell(const QString &column) const
    {
        const qsizetype at = _index_of(column);
        return at < 0 || !_cells.at(at).second ? nullptr : &*_cells.at(at).second;
    }
    bool contains(const QString &column) const { return _index_of(column) >= 0; }
    // Sets the cell, adding the column when the row has none.
    void insert(const QString &column, const Cell &cell)
    {
        const qsizetype at = _index_of(column);
        if (at < 0)
            _cells.append({column, cell});
        else
            _cells[at].second = cell;
    }
    // Removes the column and gives its cell back (nullopt when there was none).
    Cell take(const QString &column)
    {
        const qsizetype at = _index_of(column);
        if (at < 0)
            return Cell();
        Cell cell = std::move(_cells[at].second);
        _cells.removeAt(at);
        return cell;
    }
    void reserve(qsizetype columns) { _cells.reserve(columns); }
    qsizetype size() const { return _cells.size(); }

private:
    qsizetype _index_of(const QString &column) const
    {
        // The names are normally shared copies of the column names, so the
        // same text block: found without comparing a character.
        for (qsizetype i = 0; i < _cells.size(); ++i) {
            const QString &name = _cells.at(i).first;
            if (name.constData() == column.constData() && name.size() == column.size())
                return i;
        }
        for (qsizetype i = 0; i < _cells.size(); ++i) {
            if (_cells.at(i).first == column)
                return i;
        }
        return -1;
    }

    QList<std::pair<QString, Cell>> _cells;
};
