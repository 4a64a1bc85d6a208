// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "codes/CodePool.h"

// A set of a batch's codes: one bit per code of the pool.
class CodeSet
{
public:
    explicit CodeSet(CodePool &pool) : _pool(&pool) {}

    void insert(const QString &code) { insert_id(_pool->intern(code)); }
    // True when the code was not in the set.
    bool insert_id(CodePool::Id id);
    bool contains(const QString &code) const;
    bool contains_id(CodePool::Id id) const
    {
        return id < _bits.size() * 64 && (_bits[id / 64] >> (id % 64)) & 1u;
    }
    bool remove(const QString &code);
    qsizetype size() const { return _count; }
    bool isEmpty() const { return _count == 0; }
    void clear();
    // The codes in the order they first came into the pool.
    QStringList to_list() const;

    // Visits the codes in pool order.
    class const_iterator
    {
    public:
        const QString &operator*() const { return _set->_pool->code(_id); }
        const_iterator &operator++()
        {
            _id = _set->_next(_id + 1);
            return *this;
        }
        bool operator==(const const_iterator &other) const { return _id == other._id; }
        bool operator!=(const const_iterator &other) const { return _id != other._id; }

    private:
        friend class CodeSet;
        const_iterator(const CodeSet *set, CodePool::Id id) : _set(set), _id(id) {}
        const CodeSet *_set;
        CodePool::Id _id;
    };
    const_iterator begin() const { return const_iterator(this, _next(0)); }
    const_iterator end() const { return const_iterator(this, CodePool::no_id); }

private:
    CodePool::Id _next(CodePool::Id from) const;

    CodePool *_pool;
    std::vector<quint64> _bits;
    qsizetype _count = 0;
};
