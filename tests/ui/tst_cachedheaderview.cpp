// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QTableWidget>
#include <QtTest>
#include <functional>

#include "ui/CachedHeaderView.h"

// The header measures its captions once, yet follows every change that
// changes their size: a stale measure would cut a caption or leave a gap.
class TestCachedHeaderView : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void followsCaptionsFontAndStyle()
    {
        // The same table twice, one with the plain header a table makes.
        QTableWidget table(0, 2);
        QTableWidget plain(0, 2);
        auto *header = new CachedHeaderView(Qt::Horizontal, &table);
        table.setHorizontalHeader(header);
        for (QTableWidget *each : {&table, &plain}) {
            each->setHorizontalHeaderLabels({QStringLiteral("Время"), QStringLiteral("Код")});
            each->show();
            QVERIFY(QTest::qWaitForWindowExposed(each));
        }
        const auto both = [&](const std::function<void(QTableWidget &)> &change) {
            change(table);
            change(plain);
            QApplication::processEvents();
        };
        const auto same_as_plain = [&] {
            const QSize mine = header->sizeHint();
            const QSize theirs = plain.horizontalHeader()->sizeHint();
            if (mine == theirs)
                return true;
            qWarning("%dx%d, plain %dx%d", mine.width(), mine.height(), theirs.width(), theirs.height());
            return false;
        };
        QVERIFY(same_as_plain());
        // Rows come and go without changing the captions' measures.
        const QSize before = header->sizeHint();
        both([](QTableWidget &t) {
            for (int row = 0; row < 50; ++row)
                t.insertRow(row);
        });
        QCOMPARE(header->sizeHint(), before);

        both([](QTableWidget &t) {
            t.setHorizontalHeaderItem(1, new QTableWidgetItem(QStringLiteral("Код маркировки\nи его статус")));
        });
        QVERIFY(header->sizeHint().height() > before.height());
        QVERIFY(same_as_plain());

        both([](QTableWidget &t) {
            QFont big = t.horizontalHeader()->font();
            big.setPointSize(big.pointSize() * 3);
            t.horizontalHeader()->setFont(big);
        });
        QVERIFY(same_as_plain());

        both([](QTableWidget &t) { t.setStyleSheet(QStringLiteral("QHeaderView::section { padding: 20px; }")); });
        QVERIFY(same_as_plain());

        both([](QTableWidget &t) {
            t.insertColumn(2);
            t.setHorizontalHeaderItem(2, new QTableWidgetItem(QStringLiteral("Статус")));
        });
        QVERIFY(same_as_plain());
    }
};

QTEST_MAIN(TestCachedHeaderView)
#include "tst_cachedheaderview.moc"
