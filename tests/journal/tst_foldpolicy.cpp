// SPDX-License-Identifier: MIT
#include <QtTest>

#include "TestEnvironment.h"
#include "journal/FoldPolicy.h"

// When the document is written anew, on a simulated clock.
class TestFoldPolicy : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void due_times_data()
    {
        QTest::addColumn<QList<qint64>>("changes"); // times of changes, 100 bytes each
        QTest::addColumn<qint64>("document");       // bytes
        QTest::addColumn<qint64>("asked_at");
        QTest::addColumn<qint64>("due_in");         // -1: not due (nothing, or not within the budget)
        QTest::addRow("nothing changed") << QList<qint64>{} << qint64(1000) << qint64(0) << qint64(-1);
        QTest::addRow("line quiet after a change") << QList<qint64>{0} << qint64(1000) << qint64(0)
                                                   << FoldPolicy::kQuietMs;
        QTest::addRow("quiet time over") << QList<qint64>{0} << qint64(1000) << FoldPolicy::kQuietMs << qint64(0);
        // A change every 100 ms: never quiet, so the bound on the delay decides.
        QTest::addRow("changes keep coming") << QList<qint64>{0, 100, 200, 300, 400, 500, 600} << qint64(1000)
                                             << qint64(600) << FoldPolicy::kBoundMs - 600;
        // Past the free allowance a fold must be paid for by the side log.
        QTest::addRow("document beyond the budget") << QList<qint64>{0} << FoldPolicy::kFreeBytes + 1000
                                                    << qint64(10000) << qint64(-1);
    }

    void due_times()
    {
        QFETCH(QList<qint64>, changes);
        QFETCH(qint64, document);
        QFETCH(qint64, asked_at);
        QFETCH(qint64, due_in);
        FoldPolicy policy;
        for (const qint64 at : changes)
            policy.changed(at, 100);
        QCOMPARE(policy.due_in(asked_at, document), due_in);
    }

    void folds_write_a_bounded_multiple_of_the_side_log()
    {
        // A slow line's long batch: a change of 70 bytes every half second,
        // the document growing by 45 bytes with each. Folding whenever one is
        // due keeps the bytes of all folds within the budget, far below what
        // a fold after every change would write.
        FoldPolicy policy;
        qint64 document = 200;
        qint64 folded = 0;
        qint64 every_change = 0;
        for (int i = 0; i < 50000; ++i) {
            const qint64 now = qint64(i) * 500;
            policy.changed(now, 70);
            document += 45;
            every_change += document;
            if (policy.due_in(now + FoldPolicy::kQuietMs, document) == 0) {
                policy.folding(document);
                folded += document;
            }
        }
        QVERIFY(folded <= FoldPolicy::kFreeBytes + FoldPolicy::kBytesPerLogByte * policy.log_bytes());
        QVERIFY2(folded < 10 * document, qPrintable(QString::number(double(folded) / document)));
        QVERIFY(every_change > 1000 * folded);
        // The side log since the last fold stays within about the document.
        QVERIFY(policy.unfolded_bytes() <= document * 2);
    }
};

TESSARIN_TEST_MAIN(TestFoldPolicy)
#include "tst_foldpolicy.moc"
