// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <memory>

// Keeps the console's lines in the order of what they tell, when some of them
// can only be written later: a code's "Обработан код" line waits for its
// journal flush, and a relay's answer, a button press or a scanner line that
// comes after the code must not get ahead of it. A line takes its place when
// its event happens; it is written once every line before it is written.
//
// Every console line of the process goes through here (Console::print). The
// places are shared by all threads; a line printed while no place waits is
// written at once.
class ConsoleSequencer
{
public:
    // A place in the order for a line whose text is known later. A place
    // dropped unfilled (its step never ran) writes nothing and lets the lines
    // behind it go.
    class Place
    {
    public:
        ~Place();
        Place(const Place &) = delete;
        Place &operator=(const Place &) = delete;
        // Writes the line at this place (once every earlier line is written).
        void fill(const QString &line);

    private:
        friend class ConsoleSequencer;
        explicit Place(quint64 index) : _index(index) {}
        quint64 _index;
        bool _filled = false;
    };

    // The next place in the order.
    static std::shared_ptr<Place> reserve();
    // A line whose text is known now: written at once, or after the lines of
    // the places reserved before it.
    static void print(const QString &line);
    // Lines and places waiting for an earlier place (for tests).
    static int waiting();
};
