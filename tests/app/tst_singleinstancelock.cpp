// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QProcess>
#include <QtTest>
#ifdef Q_OS_UNIX
#  include <unistd.h>
#endif

#include "ConsoleCapture.h"
#include "TestEnvironment.h"
#include "app/SingleInstanceLock.h"

namespace {

qint64 finished_pid()
{
    QProcess proc;
#ifdef Q_OS_WIN
    proc.start("cmd.exe", {"/c", "exit"});
#else
    proc.start("true", {});
#endif
    proc.waitForStarted();
    const qint64 pid = proc.processId();
    proc.waitForFinished();
    return pid ? pid : 999999;
}

QString write_lock(const QByteArray &bytes)
{
    return TestEnvironment::writeFile(SingleInstanceLock::lock_path(), bytes);
}

QByteArray read_lock()
{
    QFile file(SingleInstanceLock::lock_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestSingleInstanceLock : public QObject
{
    Q_OBJECT
    // A process that lives for the whole test: the parent (CTest or a shell)
    // on POSIX; on Windows, where a program under Wine has no Windows parent,
    // a command shell of our own that waits for input.
    QProcess live_child;
    qint64 live_pid = 0;
    // A live process of a program with this program's file name: a second
    // station.
    QProcess station_child;
    qint64 station_pid = 0;

private Q_SLOTS:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        live_child.start("cmd.exe", {});
        QVERIFY2(live_child.waitForStarted(10000), qPrintable(live_child.errorString()));
        live_pid = live_child.processId();
#else
        live_pid = qint64(getppid());
#endif
        const QString copy = TestEnvironment::freshDir(QStringLiteral("station")) + QLatin1Char('/')
            + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
#ifdef Q_OS_WIN
        // Under Wine a copy of a built-in program may not start: the rows
        // with a live station are then left out (the Linux stage has them).
        QFile::copy(QProcessEnvironment::systemEnvironment().value("COMSPEC", "C:/windows/system32/cmd.exe"), copy);
        station_child.start(copy, {});
        if (station_child.waitForStarted(10000) && station_child.waitForFinished(500) == false)
            station_pid = station_child.processId();
        else
            qWarning("no live copy of a program under this test's name: %s", qPrintable(station_child.errorString()));
#else
        QVERIFY(QFile::copy("/bin/sleep", copy));
        station_child.start(copy, {"60"});
        QVERIFY2(station_child.waitForStarted(10000), qPrintable(station_child.errorString()));
        station_pid = station_child.processId();
#endif
    }
    void cleanupTestCase()
    {
        live_child.kill();
        live_child.waitForFinished();
        station_child.kill();
        station_child.waitForFinished();
    }
    void init() { QFile::remove(SingleInstanceLock::lock_path()); }
    void lockLivesInTempDir();
    void outcomes_data();
    void outcomes();
    void releaseRemovesFile();
};

void TestSingleInstanceLock::lockLivesInTempDir()
{
    QCOMPARE(SingleInstanceLock::lock_path(), qEnvironmentVariable("TMPDIR") + "/tessarin_1.lock");
}

void TestSingleInstanceLock::outcomes_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("acquired");
    QTest::addColumn<QString>("firstLine");

    const QByteArray live = QByteArray::number(live_pid);
    const QByteArray stale = QByteArray::number(finished_pid());
    // The station shows the path in the system's own form.
    const QString shown_path = QDir::toNativeSeparators(SingleInstanceLock::lock_path());
    QTest::addRow("no file") << QByteArray() << true << "Файл блокировки создан: " + shown_path;
    const QByteArray station = QByteArray::number(station_pid);
    if (station_pid != 0) {
        QTest::addRow("live station") << station << false << "Приложение уже запущено!";
        QTest::addRow("live station with line end") << station + "\r\n" << false << "Приложение уже запущено!";
    }
    // After a power cut the PID belongs to whatever program got it since.
    QTest::addRow("live pid of another program")
        << live << true << "Удаляем старый файл блокировки (PID " + QString::fromLatin1(live) + " не является станцией)";
    QTest::addRow("stale pid") << stale << true << "Удаляем старый файл блокировки (PID " + QString::fromLatin1(stale) + " не существует)";
    QTest::addRow("empty") << QByteArray("") << true << "Файл блокировки поврежден, удаляем: ";
    QTest::addRow("not a number") << QByteArray("abc") << true << "Файл блокировки поврежден, удаляем: ";
    const QByteArray own = QByteArray::number(QCoreApplication::applicationPid());
    QTest::addRow("this process's own pid") << own << true << "Удаляем старый файл блокировки (PID " + QString::fromLatin1(own) + " не существует)";
    QTest::addRow("process group zero") << QByteArray("0") << true << "Удаляем старый файл блокировки (PID 0 не существует)";
}

void TestSingleInstanceLock::outcomes()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, acquired);
    QFETCH(QString, firstLine);
    if (QByteArray(QTest::currentDataTag()) != "no file")
        QCOMPARE(write_lock(content), QString());

    ConsoleCapture console;
    SingleInstanceLock lock;
    QCOMPARE(lock.acquire(), acquired);
    const QStringList lines = console.lines();
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.first().startsWith(firstLine), qPrintable(lines.first()));
    if (acquired) {
        // Only the digits of our own PID, no line end.
        QCOMPARE(read_lock(), QByteArray::number(QCoreApplication::applicationPid()));
        QCOMPARE(lines.last(), "Файл блокировки создан: " + QDir::toNativeSeparators(SingleInstanceLock::lock_path()));
    } else {
        QCOMPARE(lines.size(), 1);
        QCOMPARE(read_lock(), content); // the running station's file is left alone
    }
}

void TestSingleInstanceLock::releaseRemovesFile()
{
    SingleInstanceLock lock;
    QVERIFY(lock.acquire());
    ConsoleCapture console;
    lock.release();
    QVERIFY(!QFile::exists(SingleInstanceLock::lock_path()));
    QCOMPARE(console.lines(), QStringList{"Файл блокировки удален"});
    lock.release(); // a missing file is no error
}

TESSARIN_TEST_MAIN(TestSingleInstanceLock)
#include "tst_singleinstancelock.moc"
