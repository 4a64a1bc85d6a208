// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include "TestEnvironment.h"
#include "app/Capabilities.h"
#include "base/DailyFolder.h"
#include "reports/AggregationReports.h"
#include "reports/ReportNames.h"
#include "reports/SerializationReports.h"
#include "reports/WrittenReports.h"

// Whether what a Stop cut short left on the disk is the batch's complete
// reports: written by the station's own writers, then spoilt one way or
// another.
class TestWrittenReports : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs a slot with its row supplier by the _data suffix, so this name and the next
    // must be changed together.
    void complete_only_when_every_file_holds_exactly_the_batch_data();
    void complete_only_when_every_file_holds_exactly_the_batch();
};

// Each row names one spoiling and the verdict expected after it. The spoil text is compared
// literally in the test's if chain, and text that matches no branch spoils nothing, so a new row
// needs a branch spelt the same way.
void TestWrittenReports::complete_only_when_every_file_holds_exactly_the_batch_data()
{
    QTest::addColumn<QString>("spoil");
    QTest::addColumn<bool>("complete");
    QTest::addRow("as written") << "" << true;
    QTest::addRow("as written, XLSX too") << "with xlsx" << true;
    QTest::addRow("a code more in the journal") << "journal has more" << false;
    QTest::addRow("a code fewer in the journal") << "journal has fewer" << false;
    QTest::addRow("a box code moved in the journal") << "box moved" << false;
    QTest::addRow("an asked-for format missing") << "remove csv" << false;
    QTest::addRow("a box report missing") << "remove box json" << false;
    QTest::addRow("a report cut short") << "truncate txt" << false;
    QTest::addRow("a report of another number") << "json of batch 8" << false;
    QTest::addRow("an earlier attempt's file beside") << "xlsx of fewer codes" << false;
}

// The reports are written from the full batch first. Then either the batch in memory or one file
// on the disk is changed, so the comparison is tried from both sides.
void TestWrittenReports::complete_only_when_every_file_holds_exactly_the_batch()
{
    QFETCH(QString, spoil);
    QFETCH(bool, complete);
    const QString base = TestEnvironment::freshDir(QStringLiteral("written"));
    const QDate today = QDate::currentDate();
    const QString folder = DailyFolder::path_for(base, today);
    QVERIFY(QDir().mkpath(folder));

    WrittenReports::Batch batch;
    batch.batch_number = 7;
    batch.written_on = batch.number_date = today;
    // The comma and the quote need escaping in CSV, and the quote and the 0x1D control character
    // need it in JSON. The third code is joined from two literals because the hex escape would
    // otherwise swallow the digits and letters after it. "c4" belongs to no box, so a loose code
    // must not make the batch incomplete.
    batch.codes = QStringList{"c,1", "c\"2", QStringLiteral("c3\x1d") + "91EE", "c4"};
    batch.boxes.set("A", {"c,1", "c\"2"});
    batch.boxes.set("B", {QStringLiteral("c3\x1d") + "91EE"});

    if (spoil == "with xlsx" && !XLSX_AVAILABLE)
        QSKIP("no XLSX writer in this build");
    // XLSX is asked for in one row only. In the row that later adds an XLSX file, the formats
    // therefore still say that none was wanted.
    SettingsMap formats{{"txt", true}, {"csv", true}, {"json", true}, {"xlsx", spoil == "with xlsx"}};
    SerializationReports serialization(base, [](const QString &) {});
    serialization.number_date = today;
    QVERIFY(serialization._create_serialization_reports(formats, 7, batch.codes).first);
    AggregationReports aggregation(batch.boxes, base, [](const QString &) {});
    aggregation.number_date = today;
    QVERIFY(aggregation.create_reports(formats, 7).first);

    const QString name = ReportNames::serialization_base_name(7, today, today);
    const QString box_name = ReportNames::aggregation_base_name(7, today, today) + "_aggregation";
    // The three journal rows change only the batch, after the writers have finished, so the files
    // still hold the four original codes and two original boxes.
    if (spoil == "journal has more")
        batch.codes.append("c5");
    else if (spoil == "journal has fewer")
        batch.codes.removeLast();
    else if (spoil == "box moved")
        batch.boxes.set("A", {"c,1"});
    else if (spoil == "remove csv")
        QVERIFY(QFile::remove(folder + "/" + name + ".csv"));
    else if (spoil == "remove box json")
        QVERIFY(QFile::remove(folder + "/" + box_name + ".json"));
    else if (spoil == "truncate txt")
        QVERIFY(QFile::resize(folder + "/" + name + ".txt", 10));
    else if (spoil == "json of batch 8")
        QCOMPARE(TestEnvironment::writeFile(folder + "/" + name + ".json",
                                            SerializationReports::json_content(8, 0, batch.codes)),
                 QString());
    else if (spoil == "xlsx of fewer codes") {
        if (!XLSX_AVAILABLE)
            QSKIP("no XLSX writer in this build");
        // mid(1) drops "c,1", so the workbook holds three codes of four under the batch's own base
        // name. A file in a format nobody asked for must still spoil the verdict when its content
        // disagrees.
        QVERIFY(serialization._create_serialization_xlsx_report(folder, name, batch.codes.mid(1)));
    }
    QCOMPARE(WrittenReports::complete(base, formats, XLSX_AVAILABLE, batch), complete);
}

TESSARIN_TEST_MAIN(TestWrittenReports)
#include "tst_written_reports.moc"
