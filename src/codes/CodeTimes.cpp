// SPDX-License-Identifier: MIT
#include "codes/CodeTimes.h"

// Stores each time in a vector indexed by pool number, as seconds since midnight plus one, so that
// 0 can mean no time. Inserting again replaces the time without raising the count.
void CodeTimes::insert(const QString &code, const QTime &time)
{
    const CodePool::Id id = _pool->intern(code);
    if (id >= _times.size())
        _times.resize(std::max<std::size_t>(id + 1, _times.size() * 2), 0);
    quint32 &stored = _times[id];
    if (stored == 0)
        ++_count;
    // 00:01:05 is kept as 66; milliseconds are dropped, and an invalid time becomes 1, which reads
    // as midnight.
    stored = quint32(time.isValid() ? time.msecsSinceStartOfDay() / 1000 : 0) + 1;
}

void CodeTimes::insert(const QString &code, const QString &time_text)
{
    insert(code, QTime::fromString(time_text, QStringLiteral("hh:mm:ss")));
}

quint32 CodeTimes::_stored(const QString &code) const
{
    const CodePool::Id id = _pool->find(code);
    // A code unknown to the pool gives no_id, the largest quint32, which the size test turns away
    // as well.
    return id < _times.size() ? _times[id] : 0;
}

bool CodeTimes::contains(const QString &code) const
{
    return _stored(code) != 0;
}

QString CodeTimes::value(const QString &code, const QString &missing) const
{
    const quint32 stored = _stored(code);
    if (stored == 0)
        return missing;
    // Takes the one off again: 66 gives 65 seconds, "00:01:05".
    return QTime::fromMSecsSinceStartOfDay(int(stored - 1) * 1000).toString(QStringLiteral("hh:mm:ss"));
}

bool CodeTimes::remove(const QString &code)
{
    const CodePool::Id id = _pool->find(code);
    if (id >= _times.size() || _times[id] == 0)
        return false;
    _times[id] = 0;
    --_count;
    return true;
}

void CodeTimes::clear()
{
    std::vector<quint32>().swap(_times);
    _count = 0;
}
