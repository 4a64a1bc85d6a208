// SPDX-License-Identifier: MIT
#include "base/ConsoleSequencer.h"

#include <deque>
#include <mutex>
#include <optional>

#include "base/Console.h"

namespace {

struct Order
{
    std::mutex mutex;
    // Index of the first entry of `entries`; an entry is a line, or an empty
    // optional while its place is not filled yet.
    quint64 first = 0;
    std::deque<std::optional<QString>> entries;

    // Writes every line at the front that is ready. Writing under the lock
    // keeps the order between threads.
    void flush()
    {
        while (!entries.empty() && entries.front()) {
            if (!entries.front()->isNull())
                Console::write_line(*entries.front());
            entries.pop_front();
            ++first;
        }
    }
};

Order &order()
{
    static Order instance;
    return instance;
}

void fill_place(quint64 index, const QString &line)
{
    Order &o = order();
    std::lock_guard lock(o.mutex);
    if (index < o.first || index - o.first >= o.entries.size())
        return;
    o.entries[index - o.first] = line;
    o.flush();
}

} // namespace

ConsoleSequencer::Place::~Place()
{
    if (!_filled)
        fill_place(_index, QString());
}

void ConsoleSequencer::Place::fill(const QString &line)
{
    if (_filled)
        return;
    _filled = true;
    // A null text marks a place that writes nothing.
    fill_place(_index, line.isNull() ? QStringLiteral("") : line);
}

std::shared_ptr<ConsoleSequencer::Place> ConsoleSequencer::reserve()
{
    Order &o = order();
    std::lock_guard lock(o.mutex);
    o.entries.emplace_back();
    return std::shared_ptr<Place>(new Place(o.first + o.entries.size() - 1));
}

void ConsoleSequencer::print(const QString &line)
{
    Order &o = order();
    std::lock_guard lock(o.mutex);
    if (o.entries.empty()) {
        Console::write_line(line);
        return;
    }
    o.entries.emplace_back(line.isNull() ? QStringLiteral("") : line);
}

int ConsoleSequencer::waiting()
{
    Order &o = order();
    std::lock_guard lock(o.mutex);
    return static_cast<int>(o.entries.size());
}
