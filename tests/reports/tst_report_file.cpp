// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include "TestEnvironment.h"
#include "reports/ReportFile.h"

namespace {
// Checks that the final name of a report shows only whole content while ReportFile::write works.
// The first test fills the report through a callback that reads the final path halfway, over the
// four combinations of an older file and a failing fill. The second makes the disk itself refuse
// the bytes. Both then compare the returned pair, the bytes under the final name and the folder's
// listing, and readAll's "<missing>" marker tells an absent file from an empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString writeFile(const QString &path, const QByteArray &content)
{
    return TestEnvironment::writeFile(path, content);
}
} // namespace

class TestReportFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest pairs this slot with the test of the same name and runs that test once for each row.
    void finalNameSeesOnlyWholeFiles_data();
    void finalNameSeesOnlyWholeFiles();
    void failedFlushIsAFailedReport();
};

void TestReportFile::finalNameSeesOnlyWholeFiles_data()
{
    QTest::addColumn<bool>("olderFile");
    QTest::addColumn<bool>("fillFails");

    QTest::addRow("new file written") << false << false;
    QTest::addRow("older file replaced") << true << false;
    QTest::addRow("failed write leaves no file") << false << true;
    QTest::addRow("failed rewrite keeps the older file") << true << true;
}

void TestReportFile::finalNameSeesOnlyWholeFiles()
{
    QFETCH(bool, olderFile);
    QFETCH(bool, fillFails);

    const QString folder = TestEnvironment::freshDir(QStringLiteral("file"));
    const QString path = folder + QStringLiteral("/report.csv");
    const QByteArray older = "older report\r\n";
    if (olderFile)
        QCOMPARE(writeFile(path, older), QString());
    const QByteArray expectedMeanwhile = olderFile ? older : QByteArray("<missing>");

    QByteArray seenMidway;
    const auto result = ReportFile::write(path, [&](QIODevice &device) {
        device.write("first half,");
        device.waitForBytesWritten(0);
        // Only stored here: QCOMPARE leaves with a bare return, which a lambda returning QString
        // cannot do, so the comparison waits until write has come back.
        seenMidway = readAll(path);
        // The callback's text is the failure reason and must come back as result.second; an empty
        // string means success.
        if (fillFails)
            return QStringLiteral("disk full");
        device.write("second half\r\n");
        return QString();
    });

    QCOMPARE(seenMidway, expectedMeanwhile);
    QCOMPARE(result.first, !fillFails);
    QCOMPARE(result.second, fillFails ? QStringLiteral("disk full") : QString());
    QCOMPARE(readAll(path), fillFails ? expectedMeanwhile : QByteArray("first half,second half\r\n"));
    // No temporary file is left beside the report.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (olderFile || !fillFails) ? QStringList{"report.csv"} : QStringList{});
}

void TestReportFile::failedFlushIsAFailedReport()
{
#ifndef Q_OS_LINUX
    QSKIP("needs /dev/full");
#else
    // A disk that fails the flush (full, here): the content never reaches
    // the disk, so the report is not written, and an older one stays.
    const QString folder = TestEnvironment::freshDir(QStringLiteral("flush"));
    const QString path = folder + QStringLiteral("/report.csv");
    QCOMPARE(writeFile(path, "older report\r\n"), QString());
    // Writing goes through the report's path plus ".tmp", so this link leads the bytes to a device
    // that answers every write with "no space left".
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), path + QStringLiteral(".tmp")));
    const auto result = ReportFile::write(path, QByteArray("Код маркировки\r\ncode\r\n"));
    QVERIFY(!result.first);
    QVERIFY2(!result.second.isEmpty(), "the failure names its reason");
    QCOMPARE(readAll(path), QByteArray("older report\r\n"));
    // QDir::System makes the listing show a link to a device too, so a leftover ".tmp" would be
    // seen.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
             QStringList{"report.csv"});
#endif
}

TESSARIN_TEST_MAIN(TestReportFile)
#include "tst_report_file.moc"
