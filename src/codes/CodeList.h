// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "codes/CodePool.h"
#include "codes/CodeSet.h"

// The codes seen in a batch, each once, in the order first seen.
class CodeList
{
public:
    // The list and its set share one pool, so a number means the same code in both; the pool is
    // not owned and must outlive the list.
    explicit CodeList(CodePool &pool) : _pool(&pool), _members(pool) {}

    // Appends the code unless the list holds it; true when appended.
    bool append(const QString &code);
    bool contains(const QString &code) const { return _members.contains(code); }
    qsizetype size() const { return qsizetype(_order.size()); }
    bool isEmpty() const { return _order.empty(); }
    // The index must lie in 0 to size() - 1. The reference points into the pool, so clearing the
    // pool ends it.
    const QString &at(qsizetype index) const { return _pool->code(_order[std::size_t(index)]); }
    void clear();
    QStringList to_list() const;

    class const_iterator
    {
    public:
        const QString &operator*() const { return _list->at(_index); }
        const_iterator &operator++()
        {
            ++_index;
            return *this;
        }
        // Compares positions only, so both iterators must come from the same list.
        bool operator==(const const_iterator &other) const { return _index == other._index; }
        bool operator!=(const const_iterator &other) const { return _index != other._index; }

    private:
        friend class CodeList;
        const_iterator(const CodeList *list, qsizetype index) : _list(list), _index(index) {}
        const CodeList *_list;
        qsizetype _index;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    // Fixed at the size of this moment: codes appended during a walk lie beyond an end taken
    // earlier.
    const_iterator end() const { return const_iterator(this, size()); }

private:
    CodePool *_pool;
    CodeSet _members;
    std::vector<CodePool::Id> _order;
};
