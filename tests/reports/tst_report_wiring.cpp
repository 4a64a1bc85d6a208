// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QTableWidget>
#include <QtTest>

#include "TestEnvironment.h"
#include "app/MainWindow.h"
#include "app/Prompter.h"
#include "storage/BackupManager.h"
#include "storage/BatchCounter.h"

namespace {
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
};

void TestReportWiring::serializationReports_data()
{
    QTest::addColumn<int>("daysBack"); // age of the batch counter's date
    QTest::addColumn<QString>("suffix");

    QTest::addRow("ordinary batch") << 0 << QString();
    QTest::addRow("batch number of the day before")
        << 1 << "_" + QDate::currentDate().addDays(-1).toString("ddMMyyyy");
}

void TestReportWiring::serializationReports()
{
    QFETCH(int, daysBack);
    QFETCH(QString, suffix);

    SilentPrompter prompter;
    MainWindow window(&prompter);
    window.batch_counter->last_date = QDate::currentDate().addDays(-daysBack).toString("yyyyMMdd");
    const auto result = window._create_serialization_reports(kCsvOnly, 3, {"c1", " "});
    QCOMPARE(result, std::make_pair(true, QStringLiteral("Созданы отчеты сериализации: CSV")));
    QCOMPARE(lastEvent(window), QStringLiteral("Создан CSV отчет сериализации: 1 кодов"));
    const QString daily = BackupManager(window._get_reports_folder()).get_current_date_folder();
    const QString name = "serialization_batch_0003_" + QDate::currentDate().toString("ddMMyyyy") + suffix + ".csv";
    QVERIFY2(QFileInfo::exists(daily + "/" + name), qPrintable(QDir(daily).entryList().join(' ')));
    QVERIFY(QFile::remove(daily + "/" + name));
}

TESSARIN_TEST_MAIN(TestReportWiring)
#include "tst_report_wiring.moc"
