// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QtTest>
#include <limits>

#include "ConsoleCapture.h"
#include "TestEnvironment.h"
#include "settings/BatchCounter.h"

namespace {

// The tests rely on a BatchCounter built without arguments using this same file: they write here
// before building one and read here afterwards.
QString counter_path()
{
    return TestEnvironment::appDir() + "/batch_counter.ini";
}

QString write_counter(const QByteArray &bytes)
{
    return TestEnvironment::writeFile(counter_path(), bytes);
}

// A file that cannot be opened gives an empty array, so a missing counter file shows up as a
// failed comparison in the calling test.
QByteArray read_counter()
{
    QFile file(counter_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives the date in the form the counter file stores, for example 20200101 for the first of
// January 2020, so it can be pasted into file contents and compared with last_date.
QByteArray today()
{
    return QDate::currentDate().toString("yyyyMMdd").toLatin1();
}

} // namespace

// The tests share one counter file on the disk. Most of them write its bytes, build a
// BatchCounter, which loads in its constructor, and then check the number in memory, the bytes in
// the file and the lines on the console separately, because the three can differ.
class TestBatchCounter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init before every test function and every data row, so no row sees the number
    // an earlier one left behind.
    void init() { QFile::remove(counter_path()); }
    void missingFileIsCreated();
    void loading_data();
    void loading();
    void advanceSameDay_data();
    void advanceSameDay();
    void newDayRestartsAtOneAndKeepsFileUntilAdvance();
    void formatting_data();
    void formatting();
    void unwritableFileKeepsMemory();
};

// Building the counter is enough to create the file; no advance is needed. The comparison fixes
// the layout as well: CR LF line ends, blanks around the equals sign and an empty line after the
// section.
void TestBatchCounter::missingFileIsCreated()
{
    BatchCounter counter;
    QCOMPARE(counter.get_batch_number(), 1);
    QCOMPARE(read_counter(), "[Batch]\r\ndate = " + today() + "\r\nnumber = 1\r\n\r\n");
}

// The rows fall into three groups: a number of today that is used as it stands, a stale or
// incomplete entry that quietly gives 1, and an unreadable one that gives 1 and also prints an
// error line.
void TestBatchCounter::loading_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("number");
    QTest::addColumn<bool>("errorLine");
    QTest::addRow("today") << "[Batch]\ndate = " + today() + "\nnumber = 7\n" << qint64(7) << false;
    QTest::addRow("key case and blanks") << "[Batch]\n DATE=" + today() + "\nNumber:   12 \n" << qint64(12) << false;
    QTest::addRow("other sections ignored") << "[Other]\nx = 1\n[Batch]\ndate = " + today() + "\nnumber = 3\n" << qint64(3) << false;
    QTest::addRow("earlier day") << QByteArray("[Batch]\ndate = 20200101\nnumber = 7\n") << qint64(1) << false;
    // Without a date the stored 7 cannot be tied to today, so it is dropped just as an earlier
    // day's number is, and no error is reported.
    QTest::addRow("no date") << QByteArray("[Batch]\nnumber = 7\n") << qint64(1) << false;
    QTest::addRow("no number") << "[Batch]\ndate = " + today() + "\n" << qint64(1) << false;
    // Zero and negative numbers are taken as stored. Only text that is no 64-bit integer counts as
    // bad.
    QTest::addRow("zero used") << "[Batch]\ndate = " + today() + "\nnumber = 0\n" << qint64(0) << false;
    QTest::addRow("negative used") << "[Batch]\ndate = " + today() + "\nnumber = -3\n" << qint64(-3) << false;
    QTest::addRow("bad number") << "[Batch]\ndate = " + today() + "\nnumber = seven\n" << qint64(1) << true;
    QTest::addRow("not INI") << QByteArray("number = 7\n") << qint64(1) << true;
    QTest::addRow("invalid UTF-8") << QByteArray("[Batch]\ndate = \xff\n") << qint64(1) << true;
    // Both ends of what 64 bits hold, and one past each.
    const QByteArray head = "[Batch]\ndate = " + today() + "\nnumber = ";
    // 2147483648 is one more than a signed 32-bit integer can hold, so this row fails if the
    // number passes through an int on its way.
    QTest::addRow("past 32 bits") << head + "2147483648\n" << qint64(2147483648LL) << false;
    QTest::addRow("largest") << head + "9223372036854775807\n" << std::numeric_limits<qint64>::max() << false;
    QTest::addRow("past the largest") << head + "9223372036854775808\n" << qint64(1) << true;
    QTest::addRow("smallest") << head + "-9223372036854775808\n" << std::numeric_limits<qint64>::min() << false;
    QTest::addRow("past the smallest") << head + "-9223372036854775809\n" << qint64(1) << true;
}

// The console capture has to exist before the counter does, since loading, and with it any error
// line, happens in the constructor.
void TestBatchCounter::loading()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, number);
    QFETCH(bool, errorLine);
    QCOMPARE(write_counter(bytes), QString());
    ConsoleCapture console;
    BatchCounter counter;
    QCOMPARE(counter.get_batch_number(), number);
    // The date in memory is today's in every row, including those whose file holds an old date, no
    // date or unreadable bytes. That is why the next advance counts on from the loaded number.
    QCOMPARE(counter.last_date.value_or(QString()), QString::fromLatin1(today()));
    const QStringList lines = console.lines();
    QCOMPARE(lines.size(), errorLine ? 1 : 0);
    if (errorLine)
        QVERIFY(lines.first().startsWith("Ошибка загрузки счетчика: "));
    // Loading never rewrites an existing file.
    QCOMPARE(read_counter(), bytes);
}

// Each row gives the stored number, the number expected in the file after one advance, its padded
// form and the console lines. Numbers are kept as bytes so that the file text is compared exactly.
void TestBatchCounter::advanceSameDay_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("advanced");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("console");
    QTest::addRow("ordinary") << QByteArray("7") << QByteArray("8") << "0008" << QStringList();
    // 2147483647 is the largest signed 32-bit value, so adding one shows that the sum is made in
    // 64 bits.
    QTest::addRow("past 32 bits") << QByteArray("2147483647") << QByteArray("2147483648") << "2147483648"
                                  << QStringList();
    QTest::addRow("from the smallest") << QByteArray("-9223372036854775808") << QByteArray("-9223372036854775807")
                                       << "-9223372036854775807" << QStringList();
    // One more than the largest 64-bit value would overflow, so the advance starts again at 1,
    // stores that and says so on the console.
    QTest::addRow("from the largest")
        << QByteArray("9223372036854775807") << QByteArray("1") << "0001"
        << QStringList{"Номер партии достиг наибольшего значения 9223372036854775807, нумерация начата с 1"};
}

void TestBatchCounter::advanceSameDay()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, advanced);
    QFETCH(QString, shown);
    QFETCH(QStringList, console);
    QCOMPARE(write_counter("[Batch]\ndate = " + today() + "\nnumber = " + stored + "\n"), QString());
    BatchCounter counter;
    // Capturing starts after the load, so the lines compared below come from the advance alone.
    ConsoleCapture capture;
    counter.increment_batch();
    QCOMPARE(counter.format_batch_number(), shown);
    // The stored bytes had bare LF line ends. The advance rewrites the whole file in the CR LF
    // layout.
    QCOMPARE(read_counter(), "[Batch]\r\ndate = " + today() + "\r\nnumber = " + advanced + "\r\n\r\n");
    QCOMPARE(capture.lines(), console);
    // What was written is read back the same.
    QCOMPARE(BatchCounter().format_batch_number(), shown);
}

// Loading a file of an earlier day sets the memory to 1 but leaves the old bytes in place until
// the next advance. A station that is started and closed without an advance thus changes nothing
// on the disk.
void TestBatchCounter::newDayRestartsAtOneAndKeepsFileUntilAdvance()
{
    const QByteArray old = "[Batch]\r\ndate = 20200101\r\nnumber = 7\r\n\r\n";
    QCOMPARE(write_counter(old), QString());
    BatchCounter counter;
    QCOMPARE(counter.format_batch_number(), QString("0001"));
    QCOMPARE(read_counter(), old);
    counter.increment_batch();
    // The load already counted as the new day's start at 1 and set today's date, so this advance
    // is an ordinary step from 1 to 2.
    QCOMPARE(counter.get_batch_number(), 2);
    QCOMPARE(read_counter(), "[Batch]\r\ndate = " + today() + "\r\nnumber = 2\r\n\r\n");

    // A station running across midnight restarts at 1 at its next advance.
    counter.last_date = QStringLiteral("20200101");
    // With an old date in memory the advance ignores the 5 and gives 1, not 6. This differs from
    // the case above, where loading had already moved the date on and the advance gave 2.
    counter.batch_number = 5;
    counter.increment_batch();
    QCOMPARE(counter.get_batch_number(), 1);
}

// Numbers are padded with zeros to four characters, and longer ones are never cut. The minus sign
// takes one of the four places, so -5 becomes "-005" and not "-0005".
void TestBatchCounter::formatting_data()
{
    QTest::addColumn<qint64>("number");
    QTest::addColumn<QString>("text");
    QTest::addRow("1") << qint64(1) << "0001";
    QTest::addRow("42") << qint64(42) << "0042";
    QTest::addRow("9999") << qint64(9999) << "9999";
    QTest::addRow("12345") << qint64(12345) << "12345";
    QTest::addRow("0") << qint64(0) << "0000";
    QTest::addRow("-5") << qint64(-5) << "-005";
    QTest::addRow("largest") << std::numeric_limits<qint64>::max() << "9223372036854775807";
}

void TestBatchCounter::formatting()
{
    QFETCH(qint64, number);
    QFETCH(QString, text);
    BatchCounter counter;
    // The number is set directly in memory, so formatting is checked apart from loading and
    // advancing.
    counter.batch_number = number;
    QCOMPARE(counter.format_batch_number(), text);
}

// A failed save must not hold the count back: the number moves from 4 to 5 in memory, and the
// failure is reported in one console line.
void TestBatchCounter::unwritableFileKeepsMemory()
{
    QCOMPARE(write_counter("[Batch]\ndate = " + today() + "\nnumber = 4\n"), QString());
    BatchCounter counter;
    // The path is changed only after construction, so the 4 is loaded from the normal file and
    // only the save meets the folder.
    counter.counter_file = TestEnvironment::freshDir("counter-dir"); // a folder cannot be replaced
    ConsoleCapture console;
    counter.increment_batch();
    QCOMPARE(counter.get_batch_number(), 5);
    QCOMPARE(console.lines().size(), 1);
    QVERIFY(console.lines().first().startsWith("Ошибка сохранения счетчика: "));
}

TESSARIN_TEST_MAIN(TestBatchCounter)
#include "tst_batchcounter.moc"
