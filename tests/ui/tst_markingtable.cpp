// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QBrush>
#include <QHeaderView>
#include <QtTest>

#include "TestEnvironment.h"
#include "app/MainWindow.h"
#include "ui/MarkingTable.h"
#include "ScriptedPrompter.h"

class TestMarkingTable : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void longBatchScrollsToItsLastRow();
};

// A day-long batch fills the table with hundreds of thousands of rows: the
// window still scrolls to the newest and shows it as it shows the first.
void TestMarkingTable::longBatchScrollsToItsLastRow()
{
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    window.resize(800, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    MarkingTable &table = *window.marking_table;

    constexpr int rows = 300000;
    for (int i = 0; i < rows; ++i) {
        const bool valid = i % 50 != 0;
        window._add_marking_to_table(QStringLiteral("0104000000000000215ABCDEF%1").arg(i, 8, 10, QLatin1Char('0')),
                                     QStringLiteral("Камера"), valid,
                                     valid ? QString() : QStringLiteral("длина %1 вместо 38").arg(30 + i % 7));
        if (i % 10000 == 0)
            QCoreApplication::processEvents();
    }
    QCOMPARE(table.rowCount(), rows);

    // The throttle draws the last change within its period and scrolls there.
    const QModelIndex last = table.model()->index(rows - 1, 1);
    QTRY_VERIFY(table.viewport()->rect().contains(table.visualRect(last).center()));
    const QPoint bottom(table.viewport()->width() / 2, table.viewport()->height() - 2);
    QCOMPARE(table.indexAt(bottom).row(), rows - 1);
    QCOMPARE(last.data().toString(), QStringLiteral("0104000000000000215ABCDEF00299999"));
    QCOMPARE(table.model()->index(rows - 1, 2).data().toString(), QStringLiteral("OK (Камера)"));
    QCOMPARE(table.model()->index(rows - 50, 2).data().toString(),
             QStringLiteral("Не ОК (Камера) - длина %1 вместо 38").arg(30 + (rows - 50) % 7));
    QCOMPARE(table.model()->index(rows - 50, 0).data(Qt::BackgroundRole).value<QBrush>().color(),
             QColor(255, 182, 193));
    // Status texts are kept once, however many rows show them.
    QVERIFY(table.rows().status_text_count() <= 8);

    // Scrolling back to the top shows the first row again.
    table.scrollToTop();
    QCOMPARE(table.indexAt(QPoint(bottom.x(), 2)).row(), 0);

    table.rows().clear();
    QCOMPARE(table.model()->rowCount(), 0);
}

TESSARIN_TEST_MAIN(TestMarkingTable)
#include "tst_markingtable.moc"
