// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QProcess>
#include <QtTest>

#include "TestEnvironment.h"

#ifdef Q_OS_WIN
#  include <windows.h>
#endif
#ifdef Q_OS_LINUX
#  include <sys/resource.h>
#  include <unistd.h>
#endif

namespace {
// Standard output is in text mode on Windows: a line ends in CR LF there.
#ifdef Q_OS_WIN
const QString line_end = QStringLiteral("\r\n");
#else
const QString line_end = QStringLiteral("\n");
#endif
} // namespace

// Runs the real station binary in an empty application directory.
class TestStation : public QObject
{
    Q_OBJECT
private:
    QString _app;
    QString _tmp;

    // On Windows the station is asked to quit by its autopilot `quit_ms`
    // after its window is shown: QProcess::terminate() there closes a
    // process's windows, and an offscreen window is no window of the system.
    // Returns why the station did not start, empty when it did.
    QString start(QProcess &proc, int quit_ms = 500)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TESSARIN_APP_DIR", _app);
        env.insert("TMPDIR", _tmp);
#ifdef Q_OS_WIN
        env.insert("TMP", QDir::toNativeSeparators(_tmp));
        env.insert("TEMP", QDir::toNativeSeparators(_tmp));
        env.insert("TESSARIN_AUTOPILOT", "quit=" + QString::number(quit_ms));
#else
        Q_UNUSED(quit_ms);
#endif
        env.insert("QT_QPA_PLATFORM", "offscreen");
        proc.setProcessEnvironment(env);
        proc.start(TestEnvironment::binary("tessarin"), {});
        return proc.waitForStarted() ? QString() : QStringLiteral("the station did not start: ") + proc.errorString();
    }

    // Runs the station until it has printed `ready_line` (by then it is
    // building its window and SIGTERM ends it like closing the window), then
    // closes it and returns its console lines.
    QStringList run_until_shown_then_close(const QString &ready_line)
    {
        QProcess proc;
        if (const QString failed = start(proc); !failed.isEmpty())
            return {"<" + failed + ">"};
        QByteArray output;
        QDeadlineTimer deadline(30000);
        while (!QString::fromUtf8(output).contains(ready_line) && !deadline.hasExpired()) {
            proc.waitForReadyRead(100);
            output += proc.readAllStandardOutput();
        }
#ifndef Q_OS_WIN
        proc.terminate();
#endif
        if (!proc.waitForFinished(20000))
            return {"<did not end>"};
        output += proc.readAllStandardOutput();
        QStringList lines = QString::fromUtf8(output).split(line_end, Qt::SkipEmptyParts);
        lines.removeIf([](const QString &line) { return line.startsWith("autopilot: "); });
        if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0)
            return QStringList{"<exit " + QString::number(proc.exitCode()) + ">"} + lines;
        return lines;
    }

private Q_SLOTS:
    void firstAndSecondStart();
    void secondInstanceIsRefused();
    void consoleCtrlCEndsTheStation();
    void stationThreadsRunAhead();
};

void TestStation::firstAndSecondStart()
{
    _app = TestEnvironment::freshDir("station-app");
    _tmp = TestEnvironment::freshDir("station-tmp");
    const QString lock = _tmp + "/tessarin_1.lock";
    const QString lock_shown = QDir::toNativeSeparators(lock);

    const QStringList first = run_until_shown_then_close("Создание папки: Архив");
    QCOMPARE(first, (QStringList{
                        "Файл блокировки создан: " + lock_shown,
                        "Создание файла настроек...",
                        "Файл настроек успешно создан",
                        "Создание файла счетчика партий...",
                        "Файл счетчика партий успешно создан",
                        "Создание папки: Задания",
                        "Создание папки: Отчеты",
                        "Создание папки: Архив",
                        "Файл блокировки удален",
                    }));
    QVERIFY(!QFile::exists(lock));
    QVERIFY(QFileInfo(_app + "/settings.ini").isFile());
    QVERIFY(QFileInfo(_app + "/batch_counter.ini").isFile());
    for (const char *folder : {"Задания", "Отчеты", "Архив"})
        QVERIFY(QFileInfo(_app + "/" + QString::fromUtf8(folder)).isDir());

    QFile settings(_app + "/settings.ini");
    QVERIFY(settings.open(QIODevice::ReadOnly));
    const QByteArray settingsBytes = settings.readAll();
    settings.close();

    // Second start: nothing is created again, the settings stay byte for byte;
    // one deleted folder comes back alone.
    QVERIFY(QDir(_app + "/Отчеты").removeRecursively());
    const QStringList second = run_until_shown_then_close("Создание папки: Отчеты");
    QCOMPARE(second, (QStringList{
                         "Файл блокировки создан: " + lock_shown,
                         "Файл настроек уже существует",
                         "Файл счетчика партий уже существует",
                         "Создание папки: Отчеты",
                         "Файл блокировки удален",
                     }));
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QCOMPARE(settings.readAll(), settingsBytes);
}

void TestStation::secondInstanceIsRefused()
{
    _app = TestEnvironment::freshDir("station-app2");
    _tmp = TestEnvironment::freshDir("station-tmp2");
    QProcess first;
    QCOMPARE(start(first, 15000), QString());
    QByteArray output;
    QDeadlineTimer deadline(30000);
    while (!output.contains("Создание папки: Архив") && !deadline.hasExpired()) {
        first.waitForReadyRead(100);
        output += first.readAllStandardOutput();
    }

    QProcess second;
    QCOMPARE(start(second), QString());
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()), "Приложение уже запущено!" + line_end);
    QVERIFY(QFile::exists(_tmp + "/tessarin_1.lock"));

#ifndef Q_OS_WIN
    first.terminate();
#endif
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(!QFile::exists(_tmp + "/tessarin_1.lock"));
}

// Ctrl+C (as Ctrl+Break and the closing of the console) ends the station on
// Windows as SIGTERM does on Linux: the event loop ends and the lock goes.
// Ctrl+C it is, since Wine 8 sends no Ctrl+Break to a process group.
void TestStation::consoleCtrlCEndsTheStation()
{
#ifndef Q_OS_WIN
    QSKIP("console control events are Windows'; SIGTERM is the first test's way to end the station");
#else
    _app = TestEnvironment::freshDir("station-app3");
    _tmp = TestEnvironment::freshDir("station-tmp3");
    // The event goes to the processes of a console: the station shares this
    // test's, in a process group of its own so that the event reaches the
    // station only.
    QVERIFY2(GetConsoleWindow(), "the test needs a console (under Wine: TESSARIN_WINE_CONSOLE=1 scripts/wine-run)");
    QProcess proc;
    proc.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        arguments->flags = (arguments->flags & ~DWORD(CREATE_NO_WINDOW)) | CREATE_NEW_PROCESS_GROUP;
    });
    QCOMPARE(start(proc, 60000), QString());
    QByteArray output;
    QDeadlineTimer deadline(30000);
    while (!output.contains("Создание папки: Архив") && !deadline.hasExpired()) {
        proc.waitForReadyRead(100);
        output += proc.readAllStandardOutput();
    }
    QVERIFY(QFile::exists(_tmp + "/tessarin_1.lock"));
    QVERIFY2(GenerateConsoleCtrlEvent(CTRL_C_EVENT, DWORD(proc.processId())),
             qPrintable(qt_error_string(int(GetLastError()))));
    // Well before the autopilot's own quit.
    QVERIFY(proc.waitForFinished(20000));
    output += proc.readAllStandardOutput();
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 0);
    QVERIFY2(output.endsWith(QStringLiteral("Файл блокировки удален\r\n").toUtf8()), output.right(200).constData());
    QVERIFY(!QFile::exists(_tmp + "/tessarin_1.lock"));
#endif
}

TESSARIN_TEST_MAIN(TestStation)
#include "tst_station.moc"

// The station's threads ask for a lower nice value than an ordinary process
// beside them, where the system grants it (root, or a nice limit that allows
// it); elsewhere they keep the nice value they were started with.
void TestStation::stationThreadsRunAhead()
{
#ifndef Q_OS_LINUX
    QSKIP("thread nice values are read from /proc");
#else
    _app = TestEnvironment::freshDir("station-app4");
    _tmp = TestEnvironment::freshDir("station-tmp4");
    QProcess station;
    QCOMPARE(start(station), QString());
    QByteArray output;
    QDeadlineTimer deadline(30000);
    while (!output.contains("Создание папки: Архив") && !deadline.hasExpired()) {
        station.waitForReadyRead(100);
        output += station.readAllStandardOutput();
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NICE, &limit);
    const int own = ::getpriority(PRIO_PROCESS, 0);
    // RLIMIT_NICE lets a process go down to a nice value of 20 minus it.
    const bool granted = ::geteuid() == 0 || limit.rlim_cur >= 25;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(station.processId());
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVERIFY(!threads.isEmpty());
    for (const QString &tid : threads) {
        QFile stat(tasks + "/" + tid + "/stat");
        QVERIFY(stat.open(QIODevice::ReadOnly));
        // The fields after the command name, which ends with the last ')':
        // the nice value is field 19 of the line, the 17th after the name.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        QVERIFY(fields.size() > 16);
        const int nice = fields.at(16).toInt();
        if (granted)
            QVERIFY2(nice <= -5, qPrintable(QStringLiteral("thread %1: nice %2").arg(tid).arg(nice)));
        else
            QCOMPARE(nice, own);
    }
    station.terminate();
    QVERIFY(station.waitForFinished(30000));
    QCOMPARE(station.exitCode(), 0);
#endif
}
