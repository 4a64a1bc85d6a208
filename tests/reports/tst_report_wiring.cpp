// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QTableWidget>
#include <QtTest>

#include "TestEnvironment.h"
#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "journal/BackupManager.h"
#include "settings/BatchCounter.h"
#include "ui/Prompter.h"

namespace {
// Drives the report operations through a whole MainWindow and checks the returned message, the
// last line of the event log and the files in the daily folder. SilentPrompter stands in for the
// dialogs, so no test waits for a user: questions are answered with no and path choices come back
// empty. The tests set the batch counter's date before they ask for reports, because the file name
// depends on it.
class SilentPrompter : public Prompter
{
public:
    void warning(QWidget *, const QString &, const QString &) override {}
    void critical(QWidget *, const QString &, const QString &) override {}
    void information(QWidget *, const QString &, const QString &) override {}
    bool question(QWidget *, const QString &, const QString &) override { return false; }
    QString open_file_name(QWidget *, const QString &, const QString &, const QString &) override { return {}; }
    QString existing_directory(QWidget *, const QString &, const QString &) override { return {}; }
};

// Reads the text in column 1 of the bottom row, where the newest event is expected. An empty table
// gives an empty string, since item(-1, 1) would be a null pointer.
QString lastEvent(const MainWindow &window)
{
    const int rows = window.events_table->rowCount();
    return rows ? window.events_table->item(rows - 1, 1)->text() : QString();
}

const SettingsMap kCsvOnly{{"txt", false}, {"csv", true}, {"json", false}, {"xlsx", false}};
} // namespace

// The window's report operations reach the daily folder of its reports folder
// and its event log, and name a batch by the day its number belongs to.
class TestReportWiring : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void serializationReports_data();
    void serializationReports();
    void defaultSettingsWriteBothCsvFilesSideBySide();
};

void TestReportWiring::serializationReports_data()
{
    QTest::addColumn<int>("daysBack"); // age of the batch counter's date
    QTest::addColumn<QString>("suffix");

    QTest::addRow("ordinary batch") << 0 << QString();
    // A batch number dated yesterday adds that day after the writing day: written on 01022025 with
    // a number of 31012025, the name ends in _01022025_31012025.
    QTest::addRow("batch number of the day before")
        << 1 << "_" + QDate::currentDate().addDays(-1).toString("ddMMyyyy");
}

void TestReportWiring::serializationReports()
{
    QFETCH(int, daysBack);
    QFETCH(QString, suffix);

    SilentPrompter prompter;
    MainWindow window(&prompter);
    // The counter keeps its date as yyyyMMdd text, unlike the ddMMyyyy of file names. With
    // daysBack 0 it is today and the name gets no suffix.
    window.batch_counter->last_date = QDate::currentDate().addDays(-daysBack).toString("yyyyMMdd");
    // The blank second code is dropped, so the event counts 1 code although two are passed.
    const auto result = window._create_serialization_reports(kCsvOnly, 3, {"c1", " "});
    QCOMPARE(result, std::make_pair(true, QStringLiteral("Созданы отчеты сериализации: CSV")));
    QCOMPARE(lastEvent(window), QStringLiteral("Создан CSV отчет сериализации: 1 кодов"));
    const QString daily = BackupManager(window._get_reports_folder()).get_current_date_folder();
    const QString name = "serialization_batch_0003_" + QDate::currentDate().toString("ddMMyyyy") + suffix + ".csv";
    QVERIFY2(QFileInfo::exists(daily + "/" + name), qPrintable(QDir(daily).entryList().join(' ')));
    // The daily folder is a real one that other tests use too, so the row takes its own file away
    // again.
    QVERIFY(QFile::remove(daily + "/" + name));
}

void TestReportWiring::defaultSettingsWriteBothCsvFilesSideBySide()
{
    SilentPrompter prompter;
    MainWindow window(&prompter);
    const QString daily = BackupManager(window._get_reports_folder()).get_current_date_folder();
    // Emptied first, because the exact listing further down would otherwise include files of
    // earlier runs or tests.
    QDir(daily).removeRecursively();
    const SettingsMap reportMap = window._load_report_settings();

    QVERIFY(window._create_serialization_reports(reportMap, 5, {"c1", "c2"}).first);
    // Fills the mapping directly, without an aggregation run: one parent "A" with two children
    // gives the two lines A~c1~ and A~c2~.
    window.aggregation_manager->aggregation_mapping.set("A", {"c1", "c2"});
    const auto result = window.aggregation_manager->create_reports(reportMap, 5);
    QCOMPARE(result, std::make_pair(true, QStringLiteral("Созданы отчеты агрегации: CSV")));
    QCOMPARE(lastEvent(window), QStringLiteral("Создан CSV отчет агрегации"));

    const QString today = QDate::currentDate().toString("ddMMyyyy");
    // Sorted by name, so the aggregation file comes first; both kinds of report share one folder
    // without replacing each other.
    QCOMPARE(QDir(daily).entryList(QDir::Files, QDir::Name),
             (QStringList{"aggregation_batch_0005_" + today + "_aggregation.csv",
                          "serialization_batch_0005_" + today + ".csv"}));
    QFile tilde(daily + "/aggregation_batch_0005_" + today + "_aggregation.csv");
    QVERIFY(tilde.open(QIODevice::ReadOnly));
    QCOMPARE(tilde.readAll(), QByteArray("A~c1~\nA~c2~\n"));

    const QDate yesterday = QDate::currentDate().addDays(-1);
    // Moves the number's date back a day for the same batch 5. The second date goes before the
    // "_aggregation" ending, and the file written above keeps its own name.
    window.batch_counter->last_date = yesterday.toString("yyyyMMdd");
    QVERIFY(window.aggregation_manager->create_reports(reportMap, 5).first);
    QVERIFY(QFileInfo::exists(daily + "/aggregation_batch_0005_" + today + "_" + yesterday.toString("ddMMyyyy")
                              + "_aggregation.csv"));
}

TESSARIN_TEST_MAIN(TestReportWiring)
#include "tst_report_wiring.moc"
