// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDate>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <random>

#include "TestEnvironment.h"
#include "journal/BackupManager.h"

// The real station against the line simulator, killed without warning again
// and again in the middle of a fast batch. Whatever it said it accepted before
// a kill must come back at the next start, and the reports at the end must
// hold every accepted code exactly once.
//
// The kill moments come from a seed that is printed at the start; set
// TESSARIN_SOAK_SEED to replay a run, TESSARIN_SOAK_KILLS to change how many.
namespace {

struct Station
{
    QProcess process;
    QString output;

    void read() { output += QString::fromUtf8(process.readAllStandardOutput()); }

    bool wait_for(const QString &text, int timeout_ms)
    {
        QDeadlineTimer deadline(timeout_ms);
        read();
        while (!output.contains(text) && !deadline.hasExpired() && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(20);
            read();
        }
        return output.contains(text);
    }

    // Keeps reading for the given time, so that what the station prints is
    // taken in up to the moment of the kill.
    void run_for(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(int(qBound<qint64>(qint64(1), deadline.remainingTime(), qint64(20))));
            read();
        }
    }

    void kill()
    {
        process.kill();
        process.waitForFinished(10000);
        read();
    }

    ~Station()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

QString settings_text(int camera_port, int relay_port, const QString &app)
{
    // Auto-check and the line stop are off: the outcome must not depend on a
    // learned defect or on a pause drawn from the random stream.
    return QStringLiteral("[TCP_Camera]\nenabled = True\nip = 127.0.0.1\nport = %1\nseparator = ~\nterminator = |\n\n"
                          "[COM_Scanner]\nenabled = False\n\n"
                          "[Network_Relay]\nenabled = True\nip = 127.0.0.1\nport = %2\n"
                          "rejector_enabled = True\nrejector_delay = 0\nrejector_duration = 20\n"
                          "siren_enabled = False\nsorter_enabled = False\nsorter_count = 10\n"
                          "stopline_enabled = False\n\n"
                          "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\n"
                          "jtin_value = 04000000000000\nauto_check = False\nnoread_enabled = True\n"
                          "noread_value = NoRead\nbarcode_count_enabled = True\nbarcode_count_value = 1\n"
                          "duplicates_check = True\n\n"
                          "[Folders]\ntasks = %3/Задания\nreports = %3/Отчеты\narchive = %3/Архив\n\n"
                          "[Report]\ntxt = False\ncsv = True\njson = True\nxlsx = False\n\n")
        .arg(camera_port)
        .arg(relay_port)
        .arg(app);
}

// Codes the station printed as accepted, in order.
QStringList accepted_codes(const QString &output)
{
    static const QRegularExpression line(QStringLiteral("^Обработан код: (\\S+), валидность: да, ошибки: нет$"),
                                         QRegularExpression::MultilineOption);
    QStringList codes;
    for (auto it = line.globalMatch(output); it.hasNext();)
        codes << it.next().captured(1);
    return codes;
}

int env_int(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

} // namespace

class TestCrashSoak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killed_station_loses_and_repeats_no_code();
};

void TestCrashSoak::killed_station_loses_and_repeats_no_code()
{
#ifndef Q_OS_UNIX
    QSKIP("SIGKILL and the autopilot's standard input need POSIX");
#endif
    if (!QFile::exists(TestEnvironment::binary("linesim")))
        QSKIP("the line simulator is not built (no libmodbus)");

    const int kills = env_int("TESSARIN_SOAK_KILLS", 50);
    const quint32 seed = quint32(env_int("TESSARIN_SOAK_SEED", int(QDateTime::currentMSecsSinceEpoch() % 1000000)));
    qInfo("crash soak: seed %u, %d kills (replay with TESSARIN_SOAK_SEED=%u)", seed, kills, seed);
    std::mt19937 random(seed);

    const QString app = TestEnvironment::freshDir("crash-soak-app");
    const QString simulator_log = app + "/linesim.log";

    // The simulator writes to a file: a pipe that nobody drains while the
    // station is waited on would stall the camera.
    QProcess simulator;
    simulator.setStandardOutputFile(simulator_log);
    simulator.setStandardErrorFile(app + "/linesim.err");
    simulator.start(TestEnvironment::binary("linesim"),
                    {"--camera-port", "0", "--relay-port", "0", "--rate", "250", "--connect-delay", "0",
                     "--defect-share", "0.1", "--defects", "noread,length,jtin,duplicate,count", "--seed",
                     QString::number(seed), "--no-scanner"});
    QVERIFY2(simulator.waitForStarted(10000), qPrintable("linesim did not start: " + simulator.errorString()));
    const auto read_file = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const auto simulator_output = [&] { return read_file(simulator_log); };
    const auto simulator_failure = [&] {
        const QString state = simulator.state() != QProcess::NotRunning
                                  ? QStringLiteral("is running but not ready")
                                  : QStringLiteral("exited with status %1").arg(simulator.exitCode());
        return QStringLiteral("linesim %1\n--- output:\n%2--- standard error:\n%3")
            .arg(state, simulator_output(), read_file(app + "/linesim.err"));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(simulator_output().contains("linesim ready\n"), qPrintable(simulator_failure()), 20000);
    const QString ready = simulator_output();
    const int camera_port =
        QRegularExpression(R"(camera listening on [0-9.]+:(\d+))").match(ready).captured(1).toInt();
    const int relay_port = QRegularExpression(R"(relay listening on [0-9.]+:(\d+))").match(ready).captured(1).toInt();
    QVERIFY(camera_port > 0 && relay_port > 0);
    {
        QFile settings(app + "/settings.ini");
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write(settings_text(camera_port, relay_port, app).toUtf8());
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TESSARIN_APP_DIR", app);
    env.insert("TESSARIN_AUTOPILOT", "stdin");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const auto launch = [&env](Station &station) {
        station.process.setProcessEnvironment(env);
        station.process.setProcessChannelMode(QProcess::MergedChannels);
        station.process.start(TestEnvironment::binary("tessarin"), {});
        // Start is pressed as soon as the window takes commands; a recovered
        // batch simply goes on.
        station.process.write("start\n");
        return station.process.waitForStarted(10000);
    };

    QStringList all_accepted;           // every acceptance the console showed, over all runs
    QSet<QString> accepted;             // the same as a set
    int kills_in_startup = 0;
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> startup_delay(0, 600);
    std::uniform_int_distribution<int> batch_delay(0, 1500);

    for (int round = 1; round <= kills; ++round) {
        Station station;
        QVERIFY2(launch(station), qPrintable("the station did not start: " + station.process.errorString()));
        // Most kills fall while codes flow; some fall in the start-up itself
        // (recovery reading the journal, Start continuing it).
        if (percent(random) < 15) {
            ++kills_in_startup;
            station.run_for(startup_delay(random));
        } else {
            QVERIFY2(station.wait_for("autopilot: pressed btn_start", 30000), qPrintable(station.output));
            station.run_for(batch_delay(random));
        }
        station.kill();

        const QStringList now_accepted = accepted_codes(station.output);
        for (const QString &code : now_accepted) {
            // A second acceptance means the duplicate check did not know the
            // code: an earlier acceptance was not recovered.
            QVERIFY2(!accepted.contains(code),
                     qPrintable(QStringLiteral("round %1 (seed %2): %3 accepted twice").arg(round).arg(seed).arg(code)));
            accepted.insert(code);
            all_accepted << code;
        }

        // What the next start will recover, read the way the station reads it.
        if (accepted.isEmpty())
            continue;
        BackupManager backup(app + "/Отчеты");
        const std::optional<QString> journal = backup.find_backup_file();
        QVERIFY2(journal, qPrintable(QStringLiteral("round %1 (seed %2): no journal").arg(round).arg(seed)));
        const BackupManager::Result loaded = backup.load_backup_file(*journal);
        QVERIFY2(loaded.first, qPrintable(loaded.second));
        const QSet<QString> recovered(backup.codes_buffer.begin(), backup.codes_buffer.end());
        QCOMPARE(recovered.size(), backup.codes_buffer.size());
        for (const QString &code : std::as_const(all_accepted)) {
            QVERIFY2(recovered.contains(code),
                     qPrintable(QStringLiteral("round %1 (seed %2): %3 accepted but not recovered")
                                    .arg(round)
                                    .arg(seed)
                                    .arg(code)));
        }
    }
    qInfo("crash soak: %d kills (%d in start-up), %lld codes accepted before them", kills, kills_in_startup,
          qint64(accepted.size()));
    QVERIFY2(accepted.size() > kills, "codes flowed between the kills");

    // A last run that is not killed: it recovers, takes a few more codes and
    // ends the batch with СТОП.
    Station last;
    QVERIFY2(launch(last), qPrintable("the station did not start: " + last.process.errorString()));
    QVERIFY2(last.wait_for("autopilot: pressed btn_start", 30000), qPrintable(last.output));
    QVERIFY2(last.wait_for(", валидность: да,", 30000), qPrintable(last.output));
    last.process.write("stop\n");
    QVERIFY2(last.wait_for("autopilot: pressed btn_stop", 60000), qPrintable(last.output));
    last.process.write("quit\n");
    QVERIFY(last.process.waitForFinished(30000));
    last.read();
    QCOMPARE(last.process.exitCode(), 0);
    for (const QString &code : accepted_codes(last.output)) {
        QVERIFY2(!accepted.contains(code), qPrintable(code + " accepted twice"));
        accepted.insert(code);
    }

    simulator.terminate();
    QVERIFY(simulator.waitForFinished(10000));

    // Every code the camera ever sent. The serialization report also lists
    // the bad codes the station judged, but none that never came.
    QSet<QString> sent;
    const QRegularExpression sent_line(R"(^camera: sent (\[\w+\] )?(.*)$)", QRegularExpression::MultilineOption);
    for (auto it = sent_line.globalMatch(simulator_output()); it.hasNext();) {
        for (const QString &code : it.next().captured(2).split('~'))
            sent.insert(code.trimmed());
    }

    const QString stamp = QDate::currentDate().toString("ddMMyyyy");
    const QStringList csv_files = TestEnvironment::findFiles(app + "/Отчеты", "serialization_batch_0001_" + stamp + ".csv");
    QCOMPARE(csv_files.size(), 1);
    const QString json_file = QFileInfo(csv_files.first()).path() + "/serialization_batch_0001_" + stamp + ".json";
    QByteArray out, err;
    QCOMPARE(TestEnvironment::runPython(
                 "import csv, json, sys\n"
                 "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8', newline='')))\n"
                 "assert rows[0] == ['Код маркировки'], rows[0]\n"
                 "doc = json.load(open(sys.argv[2], encoding='utf-8'))\n"
                 "codes = [r[0] for r in rows[1:]]\n"
                 "assert doc['total_codes'] == len(codes), doc['total_codes']\n"
                 "assert sorted(doc['codes']) == sorted(codes)\n"
                 "print('\\n'.join(codes))\n",
                 {csv_files.first(), json_file}, &out, &err),
             0);
    const QStringList reported = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    QHash<QString, int> times;
    for (const QString &code : reported)
        ++times[code];
    for (const QString &code : std::as_const(accepted))
        QVERIFY2(times.value(code) == 1,
                 qPrintable(QStringLiteral("%1 is in the reports %2 times (seed %3)").arg(code).arg(times.value(code)).arg(seed)));
    for (auto it = times.cbegin(); it != times.cend(); ++it) {
        QVERIFY2(it.value() == 1, qPrintable(it.key() + " reported more than once"));
        QVERIFY2(sent.contains(it.key()), qPrintable(it.key() + " reported but never sent"));
    }
    qInfo("crash soak: %lld codes reported, %lld seen accepted on the console", qint64(reported.size()),
          qint64(accepted.size()));
}

TESSARIN_TEST_MAIN(TestCrashSoak)
#include "tst_crash_soak.moc"
