// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QTime>
#include <vector>

#include "codes/CodePool.h"

// When each of a batch's accepted codes was accepted, as a time of day: four
// bytes a code, shown as "hh:mm:ss".
class CodeTimes
{
public:
    explicit CodeTimes(CodePool &pool) : _pool(&pool) {}

    void insert(const QString &code, const QTime &time);
    // The time as shown ("hh:mm:ss"); a text that is no such time is kept as
    // midnight.
    void insert(const QString &code, const QString &time_text);
    bool contains(const QString &code) const;
    // The time as "hh:mm:ss", or `missing`.
    QString value(const QString &code, const QString &missing = QString()) const;
    bool remove(const QString &code);
    qsizetype size() const { return _count; }
    bool isEmpty() const { return _count == 0; }
    void clear();

private:
    // Seconds since midnight plus one; 0 for a code without a time.
    quint32 _stored(const QString &code) const;

    CodePool *_pool;
    std::vector<quint32> _times;
    qsizetype _count = 0;
};
