// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QtTest>

#include "TestEnvironment.h"
#include "codes/CodeCounts.h"
#include "codes/CodeList.h"
#include "codes/CodePool.h"
#include "codes/CodeSet.h"
#include "codes/CodeTimes.h"

namespace {

// Builds the same text for the same n, so the tests rebuild a code wherever they need it instead
// of storing it. The number stands in it whole, padded with zeros to seven digits, so the values
// used here (up to 200000) all give different texts.
QString code(int n)
{
    return QStringLiteral("0104600000000%1215%2").arg(n, 7, 10, QLatin1Char('0')).arg(n % 97);
}

// Goes through the set's iterators, so that their order can be compared with to_list().
QStringList codes_of(const CodeSet &set)
{
    QStringList codes;
    for (const QString &c : set)
        codes.append(c);
    return codes;
}

} // namespace

// Apart from the counts, which need no pool, each test makes a pool first and then the containers
// built on it. That order matters: locals are destroyed in reverse, so the pool outlives the
// containers that refer to it.
class TestCodePool : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void oneNumberPerText();
    void setsShareThePoolButNotTheirMembers();
    void timesShowTheSecondAccepted_data();
    void timesShowTheSecondAccepted();
    void listKeepsFirstSeenOrderOnce();
    void clearStartsTheNextBatchEmpty();
    void manyCodesStayFindableAndInPlace();
    void countsFollowAddsAndRemovals_data();
    void countsFollowAddsAndRemovals();
};

void TestCodePool::oneNumberPerText()
{
    CodePool pool;
    // A search in an empty pool must answer no_id, and must not add the code it was asked for.
    QCOMPARE(pool.find(code(1)), CodePool::no_id);
    QCOMPARE(pool.size(), 0);

    const CodePool::Id first = pool.intern(code(1));
    const CodePool::Id second = pool.intern(code(2));
    QVERIFY(first != second);
    // Equal text built apart is the same code.
    QString again = code(1);
    // Makes sure the text has its own storage, so that a match can only come from comparing the
    // characters.
    again.detach();
    QCOMPARE(pool.intern(again), first);
    QCOMPARE(pool.find(again), first);
    QCOMPARE(pool.code(second), code(2));
    QCOMPARE(pool.size(), 2);
    // Looking up does not add; the empty text is a code like any other.
    QCOMPARE(pool.find(code(3)), CodePool::no_id);
    QCOMPARE(pool.size(), 2);
    // A null QString goes in and an empty, non-null one is looked up. Qt compares the two as
    // equal, so the pool must give them one number.
    const CodePool::Id empty = pool.intern(QString());
    QCOMPARE(pool.find(QStringLiteral("")), empty);
    QCOMPARE(pool.size(), 3);
}

void TestCodePool::setsShareThePoolButNotTheirMembers()
{
    CodePool pool;
    CodeSet accepted(pool);
    CodeSet other(pool);
    // Goes in first so that the pool has a code that accepted lacks. The pool numbers are then 0
    // for code 5, 1 for code 3 and 2 for code 1.
    other.insert(code(5));
    accepted.insert(code(3));
    accepted.insert(code(1));
    accepted.insert(code(3));
    QCOMPARE(accepted.size(), 2);
    QVERIFY(accepted.contains(code(1)));
    // Two ways of being absent: code 5 is in the pool but only in the other set, while code 9 is
    // unknown to the pool.
    QVERIFY(!accepted.contains(code(5)));
    QVERIFY(!accepted.contains(code(9)));
    // Code 1 is already a member, so adding it by its number reports that nothing was added.
    QVERIFY(!accepted.insert_id(pool.find(code(1))));

    QVERIFY(accepted.remove(code(3)));
    QVERIFY(!accepted.remove(code(3)));
    QVERIFY(!accepted.remove(code(9)));
    QVERIFY(!accepted.contains(code(3)));
    QCOMPARE(accepted.size(), 1);
    // Back in after removal, in the place its code first took in the pool.
    accepted.insert(code(3));
    // Iteration follows the pool numbers, not the order of insertion: code 3 (number 1) comes
    // before code 1 (number 2), although it was put back last.
    QCOMPARE(codes_of(accepted), QStringList({code(3), code(1)}));
    QCOMPARE(accepted.to_list(), codes_of(accepted));
    QCOMPARE(codes_of(other), QStringList{code(5)});
}

void TestCodePool::timesShowTheSecondAccepted_data()
{
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("shown");
    // Midnight is zero milliseconds into the day, so a store that took zero for "no time" would
    // lose it.
    QTest::addRow("midnight is a time, not a missing one") << QTime(0, 0, 0) << "00:00:00";
    QTest::addRow("last second of the day") << QTime(23, 59, 59, 999) << "23:59:59";
    QTest::addRow("milliseconds dropped, not rounded") << QTime(12, 30, 5, 700) << "12:30:05";
}

void TestCodePool::timesShowTheSecondAccepted()
{
    QFETCH(QTime, time);
    QFETCH(QString, shown);
    CodePool pool;
    CodeTimes times(pool);
    times.insert(code(1), time);
    QVERIFY(times.contains(code(1)));
    // The fallback differs from the expected text of every row, so a lost time cannot pass
    // unnoticed.
    QCOMPARE(times.value(code(1), QStringLiteral("неизвестно")), shown);
    QCOMPARE(times.size(), 1);
    // The text form reads back the same.
    times.insert(code(2), shown);
    QCOMPARE(times.value(code(2)), shown);

    // A code seen but never accepted has no time.
    pool.intern(code(3));
    // Code 3 has a number in the pool but no time, and code 4 has not even a number. Both must
    // give the fallback, which is an empty text when none is passed.
    QVERIFY(!times.contains(code(3)));
    QCOMPARE(times.value(code(3), QStringLiteral("неизвестно")), QStringLiteral("неизвестно"));
    QCOMPARE(times.value(code(4)), QString());

    // A second acceptance moves the time without counting the code twice.
    times.insert(code(1), QTime(8, 0, 1));
    QCOMPARE(times.value(code(1)), QStringLiteral("08:00:01"));
    QCOMPARE(times.size(), 2);
    QVERIFY(times.remove(code(1)));
    QVERIFY(!times.remove(code(1)));
    QVERIFY(!times.contains(code(1)));
    // Only code 2 is left; the second, failed removal must not lower the size again.
    QCOMPARE(times.size(), 1);
}

void TestCodePool::listKeepsFirstSeenOrderOnce()
{
    CodePool pool;
    CodeSet accepted(pool);
    CodeList seen(pool);
    // Codes the pool learnt first elsewhere still list in the order seen.
    accepted.insert(code(7));
    QVERIFY(seen.append(code(2)));
    QVERIFY(seen.append(code(7)));
    QVERIFY(!seen.append(code(2)));
    QVERIFY(seen.append(QStringLiteral("bad")));
    QVERIFY(!seen.append(code(7)));
    const QStringList expected{code(2), code(7), QStringLiteral("bad")};
    QCOMPARE(seen.to_list(), expected);
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen.at(1), code(7));
    QStringList iterated;
    for (const QString &c : seen)
        iterated.append(c);
    QCOMPARE(iterated, expected);
    QVERIFY(seen.contains(QStringLiteral("bad")));
    QVERIFY(!seen.contains(code(3)));
}

void TestCodePool::clearStartsTheNextBatchEmpty()
{
    CodePool pool;
    CodeSet accepted(pool);
    CodeTimes times(pool);
    CodeList seen(pool);
    // Fills the numbers 0 to 299 in all three containers, so that there is something to leave
    // behind if a clear is incomplete.
    for (int n = 0; n < 300; ++n) {
        seen.append(code(n));
        accepted.insert(code(n));
        times.insert(code(n), QTime(10, 0, 0));
    }

    // The order the window empties them at Stop: the pool last.
    accepted.clear();
    times.clear();
    seen.clear();
    pool.clear();
    QVERIFY(accepted.isEmpty() && times.isEmpty() && seen.isEmpty());
    QCOMPARE(pool.size(), 0);
    QCOMPARE(pool.find(code(0)), CodePool::no_id);

    // The next batch's codes take the old numbers; nothing of the last batch
    // shows through them.
    seen.append(code(1000));
    // Number 0 belonged to code 0 in the last batch. A membership or time left at that number
    // would now show up as belonging to code 1000, which the next checks rule out.
    QCOMPARE(pool.find(code(1000)), CodePool::Id(0));
    QVERIFY(!accepted.contains(code(1000)));
    QVERIFY(!times.contains(code(1000)));
    QVERIFY(!accepted.contains(code(0)));
    QVERIFY(!seen.contains(code(0)));
    // Code 0 comes back as a new code, behind code 1000 in the pool, and must appear in accepted
    // only.
    accepted.insert(code(0));
    QCOMPARE(accepted.to_list(), QStringList{code(0)});
    QCOMPARE(seen.to_list(), QStringList{code(1000)});
    QCOMPARE(codes_of(accepted), QStringList{code(0)});
}

void TestCodePool::manyCodesStayFindableAndInPlace()
{
    constexpr int count = 200000;
    CodePool pool;
    CodeSet accepted(pool);
    CodeTimes times(pool);
    CodeList seen(pool);
    // Code 0 must be in the pool before its text can be asked for. The loop appends it again,
    // which adds nothing, so the sizes below still equal count.
    seen.append(code(0));
    // Texts handed out stay where they are while the pool grows.
    const QString &first = pool.code(0);
    const QString *const first_at = &first;

    for (int n = 0; n < count; ++n) {
        seen.append(code(n));
        if (n % 3 != 0) {
            accepted.insert(code(n));
            // The seconds wrap after a day: code 86401 gets 00:00:01 again.
            times.insert(code(n), QTime::fromMSecsSinceStartOfDay((n % 86400) * 1000));
        }
    }
    QCOMPARE(&pool.code(0), first_at);
    QCOMPARE(first, code(0));
    QCOMPARE(pool.size(), count);
    QCOMPARE(seen.size(), count);
    // The codes left out are the multiples of 3 from 0, (200000 + 2) / 3 = 66667 of them, so
    // 133333 remain.
    QCOMPARE(accepted.size(), count - (count + 2) / 3);
    QCOMPARE(times.size(), accepted.size());

    for (int n = 0; n < count; ++n) {
        // Codes were first added in rising order, so code n must have number n in the pool and
        // place n in the list. Only a mismatch is reported, with the code it concerns.
        if (pool.find(code(n)) != CodePool::Id(n) || seen.at(n) != code(n))
            QFAIL(qPrintable(QStringLiteral("code %1 not where it was added").arg(n)));
        if (accepted.contains(code(n)) != (n % 3 != 0))
            QFAIL(qPrintable(QStringLiteral("code %1 wrongly in or out of the set").arg(n)));
    }
    // The last code, 199999, is no multiple of 3 and so has a time: 199999 % 86400 = 27199
    // seconds, shown as 07:33:19.
    QCOMPARE(times.value(code(count - 1)),
             QTime::fromMSecsSinceStartOfDay(((count - 1) % 86400) * 1000).toString("hh:mm:ss"));
    QCOMPARE(pool.find(code(count)), CodePool::no_id);

    int listed = 0;
    int previous = 0;
    for (const QString &c : accepted) {
        const int n = int(pool.find(c));
        // Numbers must rise strictly, so a code visited twice fails as well. The first visit has
        // nothing before it to be compared with.
        if (n % 3 == 0 || (listed > 0 && n <= previous))
            QFAIL(qPrintable(QStringLiteral("set visits %1 out of order or wrongly").arg(c)));
        previous = n;
        ++listed;
    }
    QCOMPARE(listed, accepted.size());
}

void TestCodePool::countsFollowAddsAndRemovals_data()
{
    // Steps: "+X" adds one X, "-X" removes one (the bool: whether it had one).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<bool>>("removed");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<int>("count");
    QTest::addRow("never added") << QStringList{"+A"} << QList<bool>{} << "B" << 0;
    QTest::addRow("removing the absent changes nothing")
        << QStringList{"-A", "+A"} << QList<bool>{false} << "A" << 1;
    QTest::addRow("one of two occurrences removed: still there")
        << QStringList{"+A", "+A", "-A"} << QList<bool>{true} << "A" << 1;
    QTest::addRow("last occurrence removed: gone, and no further removal")
        << QStringList{"+A", "-A", "-A"} << QList<bool>{true, false} << "A" << 0;
    QTest::addRow("back after it was gone") << QStringList{"+A", "-A", "+A"} << QList<bool>{true} << "A" << 1;
    // A bare sign leaves nothing after mid(1), so these steps add and remove the empty text.
    QTest::addRow("the empty text counts") << QStringList{"+", "+", "-"} << QList<bool>{true} << "" << 1;
}

void TestCodePool::countsFollowAddsAndRemovals()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<bool>, removed);
    QFETCH(QString, asked);
    QFETCH(int, count);
    CodeCounts counts;
    QList<bool> results;
    for (const QString &step : steps) {
        // Only removals leave a result, so the removed column has one entry for each "-" step, in
        // order.
        if (step.startsWith('+'))
            counts.add(step.mid(1));
        else
            results.append(counts.remove(step.mid(1)));
    }
    QCOMPARE(results, removed);
    QCOMPARE(counts.count(asked), quint32(count));
    QCOMPARE(counts.contains(asked), count > 0);
    // Adding after the clear must give exactly 1; a count that survived the clear would make it
    // larger.
    counts.clear();
    QVERIFY(!counts.contains(asked));
    counts.add(asked);
    QCOMPARE(counts.count(asked), 1u);
}

TESSARIN_TEST_MAIN(TestCodePool)
#include "tst_codepool.moc"
