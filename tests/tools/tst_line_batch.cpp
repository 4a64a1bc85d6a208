// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include "ChildProcess.h"
#include "TestEnvironment.h"

// One short batch of the real station binary against the line simulator:
// camera, relay and scanner on loopback, СТАРТ and СТОП pressed through the
// autopilot on the station's standard input.
namespace {

using Child = ChildProcess;

// Builds the station's settings file for one run. Each arg() fills the lowest marker still left,
// so the calls must keep this order: the camera port goes to %1, the relay port to %2, and the
// last call fills %3 and %4 together. Because that call works in one pass, a percent sign in the
// scanner path cannot be taken for a marker.
QString settings_text(int camera_port, int relay_port, const QString &scanner, const QString &app)
{
    // The station's own layout. Auto-check is off and the line stop too: a
    // learned defect or a line-stop pause would make the outcome depend on
    // the random stream.
    return QStringLiteral("[TCP_Camera]\nenabled = True\nip = 127.0.0.1\nport = %1\nseparator = ~\nterminator = |\n\n"
                          "[COM_Scanner]\nenabled = True\nport = %3\nbaudrate = 115200\n\n"
                          "[Network_Relay]\nenabled = True\nip = 127.0.0.1\nport = %2\n"
                          "rejector_enabled = True\nrejector_delay = 0\nrejector_duration = 20\n"
                          "siren_enabled = False\nsiren_delay = 0\nsiren_duration = 50\n"
                          "sorter_enabled = False\nsorter_count = 10\nsorter_delay = 0\n"
                          "stopline_enabled = False\nstopline_bad_count = 5\nstopline_delay = 0\n\n"
                          "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\n"
                          "jtin_value = 04000000000000\nauto_check = False\nnoread_enabled = True\n"
                          "noread_value = NoRead\nbarcode_count_enabled = True\nbarcode_count_value = 1\n"
                          "duplicates_check = True\n\n"
                          "[Folders]\ntasks = %4/Задания\nreports = %4/Отчеты\narchive = %4/Архив\n\n"
                          "[Report]\ntxt = False\ncsv = True\njson = True\nxlsx = False\n\n")
        .arg(camera_port)
        .arg(relay_port)
        .arg(scanner, app);
}

// One line of the simulator's write log without its leading field. Function 6 writes a register
// and function 5 a coil, as Modbus numbers them.
struct Write
{
    int function;
    int address;
    int value;
};

// Reads the whole log anew on each call, so it can be polled while the simulator is still writing.
// A log that cannot be opened counts as no writes yet, not as an error.
QList<Write> read_write_log(const QString &path)
{
    QList<Write> writes;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return writes;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        // The empty piece after the last newline splits into one part and is skipped here, as is a
        // line caught with fields still missing.
        if (parts.size() == 4)
            writes.append({parts[1].toInt(), parts[2].toInt(), parts[3].toInt()});
    }
    return writes;
}

} // namespace

class TestLineBatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void batch_against_the_simulator();
};

void TestLineBatch::batch_against_the_simulator()
{
#ifndef Q_OS_UNIX
    QSKIP("the simulated scanner and the autopilot's standard input need POSIX");
#endif
    if (!QFile::exists(TestEnvironment::binary("linesim")))
        QSKIP("the line simulator is not built (no libmodbus)");

    // Settings, scanner link, write log, counter and reports all live under this directory. The
    // checks below expect exactly one report for batch 1 and a counter that moves to 2, so nothing
    // may be left over from an earlier run.
    const QString app = TestEnvironment::freshDir("line-batch-app");
    const QString write_log = app + "/writes.log";
    const int messages = 40;

    Child simulator;
    // The simulator has to start before the station, because port 0 lets the system choose and the
    // chosen ports must go into the station's settings. The fixed seed keeps the mix of good and
    // bad messages the same from run to run.
    simulator.process.start(TestEnvironment::binary("linesim"),
                            {"--camera-port", "0", "--relay-port", "0", "--rate", "40", "--count",
                             QString::number(messages), "--defect-share", "0.25", "--defects",
                             "noread,length,jtin,duplicate,count", "--seed", "7", "--write-log", write_log,
                             "--scanner-link", app + "/scanner"});
    QVERIFY2(simulator.wait_for("linesim ready\n"), qPrintable(simulator.failure()));
    const int camera_port =
        QRegularExpression(R"(camera listening on [0-9.]+:(\d+))").match(simulator.output).captured(1).toInt();
    const int relay_port =
        QRegularExpression(R"(relay listening on [0-9.]+:(\d+))").match(simulator.output).captured(1).toInt();
    // A pattern that found nothing gives an empty capture, which toInt() turns into 0, so this
    // also catches a listening line that was not printed.
    QVERIFY(camera_port > 0 && relay_port > 0);

    {
        // The inner scope closes the file, and so flushes it, before the station is started.
        QFile settings(app + "/settings.ini");
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write(settings_text(camera_port, relay_port, app + "/scanner", app).toUtf8());
    }

    Child station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TESSARIN_APP_DIR", app);
    env.insert("TESSARIN_AUTOPILOT", "stdin");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The simulator's scanner is a pseudo-terminal, which no platform lists.
    env.insert("TESSARIN_EXTRA_SERIAL_PORTS", app + "/scanner");
    station.process.setProcessEnvironment(env);
    // With merged channels, text the station writes to standard error is also found by the waits
    // below.
    station.process.setProcessChannelMode(QProcess::MergedChannels);
    station.process.start(TestEnvironment::binary("tessarin"), {});
    QVERIFY2(station.process.waitForStarted(10000), qPrintable(station.failure()));

    station.process.write("start\n");
    QVERIFY2(station.wait_for("autopilot: pressed btn_start"), qPrintable(station.failure()));
    // A first processed code shows that the batch is really running before the scanner line is
    // typed. That line goes to the simulator, which passes it on through the scanner device, so
    // both ends are waited for.
    QVERIFY2(station.wait_for("Обработан код:"), qPrintable(station.output));
    simulator.process.write("0104000000000000SCANNER-LINE-00000001\n");
    QVERIFY(simulator.wait_for("scanner: sent 0104000000000000SCANNER-LINE-00000001"));
    QVERIFY2(station.wait_for("Данные от сканера в режиме ИНФО: 0104000000000000SCANNER-LINE-00000001"),
             qPrintable(station.output));
    // From here on the simulator's output holds a line for every message sent, which the parsing
    // below depends on.
    QVERIFY(simulator.wait_for("camera: sending stopped"));

    // What the camera sent, read back from the simulator's own lines.
    QSet<QString> good_codes;
    QString last_good;
    int defects = 0;
    // Group 1 is the bracketed defect name and is empty for a good message: "camera: sent [length]
    // X" is a defect, "camera: sent X" is a good code. The multiline option lets ^ and $ match at
    // each printed line.
    const QRegularExpression sent_line(R"(^camera: sent( \[\w+\])? (.*)$)", QRegularExpression::MultilineOption);
    for (auto it = sent_line.globalMatch(simulator.output); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (match.captured(1).isEmpty()) {
            good_codes.insert(match.captured(2));
            last_good = match.captured(2);
        } else {
            ++defects;
        }
    }
    // The good codes are a set, so the sum reaches 40 only if no two good messages carried the
    // same code and no sent line was missed.
    QCOMPARE(good_codes.size() + defects, messages);
    QVERIFY2(defects > 0, "the seed gives a stream with defects");

    // Everything sent is handled before СТОП: the last good code has been
    // judged and every bad item has fired the rejector.
    QVERIFY2(station.wait_for("Обработан код: " + last_good + ","), qPrintable(station.output));
    // Counts the writes that switch the rejector on. A write of another value to the same register
    // is not a pulse of its own.
    const auto rejector_pulses = [&write_log] {
        int on = 0;
        for (const Write &write : read_write_log(write_log))
            on += write.function == 6 && write.address == 1002 && write.value == 1;
        return on;
    };
    // The macro calls the lambda again until the count matches. A surplus pulse that comes later
    // is caught by the same comparison after the batch has ended.
    QTRY_COMPARE_WITH_TIMEOUT(rejector_pulses(), defects, 20000);

    station.process.write("stop\n");
    QVERIFY2(station.wait_for("autopilot: pressed btn_stop"), qPrintable(station.output));
    station.process.write("quit\n");
    // The reports, the counter and the write log are examined only after the station has exited,
    // when it can no longer change them.
    QVERIFY(station.process.waitForFinished(20000));
    QCOMPARE(station.process.exitCode(), 0);

    simulator.process.terminate();
    QVERIFY(simulator.process.waitForFinished(10000));
    // Picks up what was printed after the last wait, so that the check for dropped scanner lines
    // covers the whole run.
    simulator.output += QString::fromUtf8(simulator.process.readAllStandardOutput());
    QVERIFY2(!simulator.output.contains("scanner: dropped"), qPrintable(simulator.output));

    // The reports of batch 1 in today's daily folder, read by Python's own
    // csv and json modules.
    const QString stamp = QDate::currentDate().toString("ddMMyyyy");
    const QStringList csv_files = TestEnvironment::findFiles(app + "/Отчеты", "serialization_batch_0001_" + stamp + ".csv");
    QCOMPARE(csv_files.size(), 1);
    const QString json_file = QFileInfo(csv_files.first()).path() + "/serialization_batch_0001_" + stamp + ".json";
    QByteArray out, err;
    // A failed assert ends Python with a non-zero status. The script requires the CSV heading,
    // equal code lists in both formats and a total that leaves out the heading row, then prints
    // the codes for the checks below.
    QCOMPARE(TestEnvironment::runPython(
                 "import csv, json, sys\n"
                 "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8', newline='')))\n"
                 "assert rows[0] == ['Код маркировки'], rows[0]\n"
                 "doc = json.load(open(sys.argv[2], encoding='utf-8'))\n"
                 "assert doc['batch_number'] == 1 and doc['total_codes'] == len(rows) - 1, doc\n"
                 "assert sorted(doc['codes']) == sorted(r[0] for r in rows[1:])\n"
                 "print('\\n'.join(r[0] for r in rows[1:]))\n",
                 {csv_files.first(), json_file}, &out, &err),
             0);
    const QStringList reported = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    const QSet<QString> reported_set(reported.begin(), reported.end());
    // Equal sizes mean that no code was reported twice, although the stream includes duplicate
    // defects.
    QCOMPARE(reported.size(), reported_set.size());
    for (const QString &code : std::as_const(good_codes))
        QVERIFY2(reported_set.contains(code), qPrintable(code));
    // A code only queried with the hand scanner belongs to the batch's codes.
    QVERIFY(reported_set.contains("0104000000000000SCANNER-LINE-00000001"));

    // The reports were written, so the batch number advanced and the day's
    // journal is gone.
    QFile counter(app + "/batch_counter.ini");
    QVERIFY(counter.open(QIODevice::ReadOnly));
    QVERIFY2(counter.readAll().contains("number = 2"), "batch number advanced to 2");
    QVERIFY(TestEnvironment::findFiles(app + "/Отчеты", "backup_*").isEmpty());

    // The relay saw the four start coils, one rejector pulse per bad item and
    // the four stop coils.
    const QList<Write> writes = read_write_log(write_log);
    // Eight is the four start coils plus the four stop coils, and it keeps the indexing below in
    // range.
    QVERIFY(writes.size() >= 8);
    const QList<int> coils{1018, 1034, 1050, 1066};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(writes[i].function, 5);
        QCOMPARE(writes[i].address, coils[i]);
    }
    QCOMPARE(rejector_pulses(), defects);
    int stop_coils_at = -1;
    // Slides a window of four over the writes, starting past the start coils and keeping the last
    // match. A match at index 4 would mean that nothing was written between start and stop, which
    // is why the check below asks for more than 4.
    for (int i = 4; i + 3 < writes.size(); ++i) {
        bool all = true;
        for (int k = 0; k < 4; ++k)
            all = all && writes[i + k].function == 5 && writes[i + k].address == coils[k];
        if (all)
            stop_coils_at = i;
    }
    QVERIFY2(stop_coils_at > 4, "the stop coils follow the batch's writes");
}

TESSARIN_TEST_MAIN(TestLineBatch)
#include "tst_line_batch.moc"
