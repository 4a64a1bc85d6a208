// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QtTest>

#include <thread>
#include <vector>

#include "ConsoleCapture.h"
#include "TestEnvironment.h"
#include "base/Console.h"
#include "base/ConsoleSequencer.h"

class TestConsoleSequencer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void linesKeepTheOrderOfTheirEvents();
    void anUnfilledPlaceLetsTheOthersGo();
    void threadsShareTheOrder();
};

void TestConsoleSequencer::linesKeepTheOrderOfTheirEvents()
{
    ConsoleCapture console;
    Console::print("at once");
    auto first = ConsoleSequencer::reserve();
    auto second = ConsoleSequencer::reserve();
    Console::print("after both codes");
    QCOMPARE(console.lines(), QStringList{"at once"});

    // The later place filled first still waits for the earlier one.
    second->fill("second code");
    QCOMPARE(console.lines(), QStringList{"at once"});
    first->fill("first code");
    QCOMPARE(console.lines(), (QStringList{"at once", "first code", "second code", "after both codes"}));
    first->fill("again"); // a place takes one line
    QCOMPARE(console.lines().size(), 4);
    QCOMPARE(ConsoleSequencer::waiting(), 0);
}

void TestConsoleSequencer::anUnfilledPlaceLetsTheOthersGo()
{
    // A step that never runs (its journal was given up) must not hold the
    // console for ever: its place writes nothing once it is dropped.
    ConsoleCapture console;
    auto place = ConsoleSequencer::reserve();
    Console::print("behind");
    QCOMPARE(ConsoleSequencer::waiting(), 2);
    place.reset();
    QCOMPARE(console.lines(), QStringList{"behind"});
    QCOMPARE(ConsoleSequencer::waiting(), 0);
}

void TestConsoleSequencer::threadsShareTheOrder()
{
    ConsoleCapture console;
    auto place = ConsoleSequencer::reserve();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                Console::print(QStringLiteral("thread %1 line %2").arg(t).arg(i));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QVERIFY(console.lines().isEmpty());
    place->fill("first");
    const QStringList lines = console.lines();
    QCOMPARE(lines.size(), 201);
    QCOMPARE(lines.first(), QString("first"));
    // Each thread's own lines stay in its order.
    for (int t = 0; t < 4; ++t) {
        const QStringList own = lines.filter(QStringLiteral("thread %1 ").arg(t));
        QCOMPARE(own.size(), 50);
        for (int i = 0; i < 50; ++i)
            QCOMPARE(own[i], QStringLiteral("thread %1 line %2").arg(t).arg(i));
    }
}

TESSARIN_TEST_MAIN(TestConsoleSequencer)
#include "tst_console_sequencer.moc"
