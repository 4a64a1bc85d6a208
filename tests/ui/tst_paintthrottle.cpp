// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTableWidget>
#include <QtTest>

#include "ui/PaintThrottle.h"

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// A shown table, as the window's marking table is, with its paints counted.
struct Table
{
    Table()
    {
        table.resize(400, 300);
        table.show();
    }
    QString settle()
    {
        if (!QTest::qWaitForWindowExposed(&table))
            return QStringLiteral("the table was never shown");
        QTest::qWait(2 * PaintThrottle::period_ms);
        counter.paints = 0;
        return QString();
    }
    void add_row(int n)
    {
        const int row = table.rowCount();
        table.insertRow(row);
        table.setItem(row, 0, new QTableWidgetItem(QString::number(n)));
    }
    bool at_bottom() const
    {
        const QScrollBar *bar = table.verticalScrollBar();
        return bar->maximum() > 0 && bar->value() == bar->maximum();
    }
    QTableWidget table{0, 1};
    PaintCounter counter{table.viewport()};
};

// The same table drawn through a throttle that scrolls it to its last row,
// as the window's tables are; `shown` counts the times it was drawn anew.
struct ThrottledTable : Table
{
    int shown = 0;
    PaintThrottle throttle{&table, [this] {
                               ++shown;
                               table.scrollToBottom();
                           }};
};

} // namespace

class TestPaintThrottle : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A stream of rows, one per event-loop pass as codes arrive: the rows are
    // in the table at once, the table is drawn about once per period, and it
    // ends scrolled to the last row.
    void streamIsDrawnOncePerPeriod()
    {
        // Without the throttle every pass draws the table: the counter sees it.
        Table plain;
        QCOMPARE(plain.settle(), QString());
        for (int n = 0; n < 100; ++n) {
            plain.add_row(n);
            plain.table.scrollToBottom();
            QCoreApplication::processEvents();
        }
        QVERIFY2(plain.counter.paints >= 50, qPrintable(QString::number(plain.counter.paints)));

        ThrottledTable table;
        QCOMPARE(table.settle(), QString());
        QElapsedTimer clock;
        clock.start();
        for (int n = 0; n < 300; ++n) {
            table.add_row(n);
            table.throttle.changed();
            QCoreApplication::processEvents();
            if (n % 30 == 0)
                QTest::qWait(5);
        }
        const qint64 periods = clock.elapsed() / PaintThrottle::period_ms + 1;
        QCOMPARE(table.table.rowCount(), 300);
        QCOMPARE(table.table.item(299, 0)->text(), QStringLiteral("299"));
        QVERIFY2(table.counter.paints <= periods + 1,
                 qPrintable(QStringLiteral("%1 paints in %2 periods").arg(table.counter.paints).arg(periods)));
        QVERIFY(table.shown <= periods + 1);
        // The last rows are drawn within a period of the stream's end.
        QTRY_VERIFY_WITH_TIMEOUT(table.at_bottom() && table.table.updatesEnabled(), 4 * PaintThrottle::period_ms);
        QTRY_VERIFY(table.counter.paints > 0);
    }

    // A lone change after a quiet period is shown at once, not a period late;
    // show_now shows what a stream left pending.
    void loneChangeShowsAtOnce()
    {
        ThrottledTable table;
        QCOMPARE(table.settle(), QString());
        for (int n = 0; n < 40; ++n)
            table.add_row(n);
        table.throttle.changed();
        QCOMPARE(table.shown, 1);
        QVERIFY(table.at_bottom());
        QVERIFY(table.table.updatesEnabled());

        table.add_row(40);
        table.throttle.changed();
        QCOMPARE(table.shown, 1);
        table.throttle.show_now();
        QCOMPARE(table.shown, 2);
        QVERIFY(table.table.updatesEnabled());
        QVERIFY(table.at_bottom());

        QTest::qWait(3 * PaintThrottle::period_ms);
        table.add_row(41);
        table.throttle.changed();
        QCOMPARE(table.shown, 3);
        QVERIFY(table.at_bottom());
    }
};

QTEST_MAIN(TestPaintThrottle)
#include "tst_paintthrottle.moc"
