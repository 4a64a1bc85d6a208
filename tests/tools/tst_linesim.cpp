// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSet>
#include <QTcpSocket>
#include <QtTest>
#include <cerrno>

#ifdef TESSARIN_HAVE_MODBUS
#include <modbus/modbus.h>
#endif

#include "TestEnvironment.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// What the simulator printed, its lines ending in "\n" as the checks expect:
// a Windows program's standard output ends them in CR LF.
QString text_of(const QByteArray &bytes)
{
    QString text = QString::fromUtf8(bytes);
#ifdef Q_OS_WIN
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
#endif
    return text;
}

// The line simulator as scripts use it: started with free ports, read through
// the lines it prints, stopped with SIGTERM.
class Simulator
{
public:
    // A failed QVERIFY returns from the test at once, without reaching stop(). The destructor then
    // ends the process and waits for it, so that neither its ports nor a running QProcess are left
    // behind.
    ~Simulator()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Puts its own defaults first and the caller's arguments after them. A test that needs another
    // connect delay passes the option again and relies on the later one winning. Returns false if
    // the program does not start, does not become ready or prints no usable ports; failure() then
    // tells which.
    bool start(const QStringList &arguments, bool with_scanner = false)
    {
        QStringList all{"--camera-port", "0", "--relay-port", "0", "--connect-delay", "0"};
        if (!with_scanner)
            all << "--no-scanner";
#ifdef Q_OS_WIN
        // Stopped by Ctrl+C through this test's console (see stop()), in a
        // process group of its own so that the event reaches it alone.
        process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
            // Clearing CREATE_NO_WINDOW keeps the child on this test's console. The new group
            // takes the child's process ID as its own, and that is the ID stop() signals.
            arguments->flags = (arguments->flags & ~DWORD(CREATE_NO_WINDOW)) | CREATE_NEW_PROCESS_GROUP;
        });
#endif
        process.start(TestEnvironment::binary("linesim"), all + arguments);
        if (!process.waitForStarted(10000))
            return false;
        if (!wait_for_output("linesim ready\n"))
            return false;
        camera_port = capture(R"(camera listening on [0-9.]+:(\d+))").toInt();
        relay_port = capture(R"(relay listening on [0-9.]+:(\d+))").toInt();
        // Stays empty if no device line was printed. That is not a failure here, since most tests
        // run without the scanner.
        scanner_device = capture(R"(scanner device (\S+))");
        return camera_port > 0 && relay_port > 0;
    }

    // Searches everything printed since the start, not just new text, so a line that came earlier
    // satisfies the wait at once. Returns false after the timeout or when the process ends without
    // printing the text.
    bool wait_for_output(const QString &text, int timeout_ms = 10000)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (!output.contains(text) && !deadline.hasExpired()) {
            // A process that has ended prints nothing more, so waiting out the timeout would be
            // pointless. The read after the loop still collects its last lines.
            if (process.state() == QProcess::NotRunning)
                break;
            process.waitForReadyRead(50);
            output += text_of(process.readAllStandardOutput());
        }
        output += text_of(process.readAllStandardOutput());
        return output.contains(text);
    }

    // SIGTERM, as a script or Ctrl-C would end it; returns whether it ended
    // cleanly and fills the summary.
    bool stop()
    {
#ifdef Q_OS_WIN
        // Windows has no SIGTERM for a program without a window: Ctrl+C it is.
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, DWORD(process.processId())))
            return false;
#else
        process.terminate();
#endif
        if (!process.waitForFinished(10000))
            return false;
        // The summary is looked for only after the process has finished and its remaining output
        // has been read; before that it could be absent or cut short.
        output += text_of(process.readAllStandardOutput());
        read_summary();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // Turns each "name: value" line after the heading into an entry, so "messages_sent: 4" is
    // stored as "messages_sent" with the value "4". The heading has no space after its colon and
    // is passed over. Without a heading the map stays as it was.
    void read_summary()
    {
        const int at = output.indexOf("summary:\n");
        if (at < 0)
            return;
        for (const QString &line : output.mid(at).split('\n', Qt::SkipEmptyParts)) {
            const int colon = line.indexOf(": ");
            if (colon > 0)
                summary.insert(line.left(colon), line.mid(colon + 2));
        }
    }

    // Gives group 1 of the first match in the output so far, or an empty string when nothing
    // matches; a port read that way becomes 0.
    QString capture(const QString &pattern) const
    {
        return QRegularExpression(pattern).match(output).captured(1);
    }

    // Why a start() failed: the program that could not be run, or its state or
    // exit status with everything it printed on both channels.
    QString failure()
    {
        // Reading drains both channels into the fields, which is why this method cannot be const.
        output += text_of(process.readAllStandardOutput());
        errors += text_of(process.readAllStandardError());
        QString state;
        // This has to be tested first: a program that never started is also not running, and would
        // otherwise be described by an exit status it does not have.
        if (process.error() == QProcess::FailedToStart)
            state = QStringLiteral("did not start: ") + process.errorString();
        else if (process.state() != QProcess::NotRunning)
            state = QStringLiteral("is running but not ready");
        else if (process.exitStatus() == QProcess::CrashExit)
            state = QStringLiteral("died: ") + process.errorString();
        else
            state = QStringLiteral("exited with status %1").arg(process.exitCode());
        // The three texts are filled in by one arg() call, so a "%1" inside the simulator's own
        // output is left as it is.
        return QStringLiteral("linesim %1\n--- standard output:\n%2--- standard error:\n%3").arg(state, output, errors);
    }

    QProcess process;
    // Grows over the whole run and is not cleared by the methods here; waits, captures and the
    // summary all search it.
    QString output;
    // Filled by failure() alone, so it is empty while a run goes well.
    QString errors;
    // Empty until stop() or read_summary() has run, so counters can be checked only after the
    // simulator has ended.
    QMap<QString, QString> summary;
    int camera_port = 0;
    int relay_port = 0;
    QString scanner_device;
};

// Connects as the station's camera reader does and collects what arrives until
// the wanted number of terminators has been seen.
QByteArray read_camera(int port, const QByteArray &terminator, int messages)
{
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", quint16(port));
    // An empty result makes the caller's check on the number of messages fail, so no separate
    // error is reported.
    if (!socket.waitForConnected(5000))
        return QByteArray();
    QByteArray data;
    QDeadlineTimer deadline(10000);
    // Ends at the wanted number of terminators or after ten seconds, whichever comes first. The
    // last read may bring more than was asked for, and nothing is cut off, so callers can notice
    // surplus messages.
    while (data.count(terminator) < messages && !deadline.hasExpired()) {
        socket.waitForReadyRead(50);
        data += socket.readAll();
    }
    return data;
}

// Keeps only messages whose terminator has arrived. With "~" and "|", the data "a~b|c|" gives [a,
// b] and [c], while "a~b|c" gives just [a, b], because the piece after the last terminator is
// either empty or unfinished.
QList<QStringList> split_messages(const QByteArray &data, const QString &separator, const QString &terminator)
{
    QList<QStringList> messages;
    const QStringList framed = QString::fromUtf8(data).split(terminator);
    for (int i = 0; i + 1 < framed.size(); ++i)
        messages << framed.at(i).split(separator);
    return messages;
}

} // namespace

class TestLineSimulator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A skip in initTestCase() makes Qt Test skip every test of the class.
    void initTestCase()
    {
        if (!QFile::exists(TestEnvironment::binary("linesim")))
            QSKIP("the line simulator is not built (no libmodbus)");
    }

    // Each row names the separator and terminator that must come out of a settings file, command
    // line options, both or neither. A null settings text means that no file is passed at all.
    void camera_framing_data()
    {
        QTest::addColumn<QString>("settings_text");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("terminator");

        QTest::addRow("defaults of a new station") << QString() << QStringList() << "~" << "|";
        // The doubled backslashes pass the four characters \r\n as they would be typed in a
        // script; the simulator has to turn them into a real CR LF.
        QTest::addRow("several characters, CR LF")
            << QString() << QStringList{"--separator", "<>", "--terminator", "\\r\\n"} << "<>" << "\r\n";
        QTest::addRow("from settings.ini")
            << "[TCP_Camera]\r\nenabled = True\r\nseparator = ##\r\nterminator = $$\r\n\r\n"
            << QStringList() << "##" << "$$";
        // A file without the two keys gives ";" and "@", not the "~" and "|" that apply when no
        // file is given.
        QTest::addRow("settings.ini without the keys")
            << "[TCP_Camera]\nenabled = True\n" << QStringList() << ";" << "@";
        // Each key is overridden on its own: the separator comes from the option, the terminator
        // still from the file.
        QTest::addRow("option over settings.ini")
            << "[TCP_Camera]\nseparator = ##\nterminator = $$\n" << QStringList{"--separator", "/"} << "/" << "$$";
        QTest::addRow("GS1 element strings") << QString() << QStringList{"--gs1"} << "~" << "|";
    }

    // Sends four messages of three codes and splits them with the row's framing. A wrong separator
    // or terminator shows up as a wrong number of messages or codes, or as a wrong code length.
    void camera_framing()
    {
        QFETCH(QString, settings_text);
        QFETCH(QStringList, arguments);
        QFETCH(QString, separator);
        QFETCH(QString, terminator);

        if (!settings_text.isNull()) {
            const QString path = TestEnvironment::freshDir("framing") + "/settings.ini";
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(settings_text.toUtf8());
            // Closing flushes the text to disk before the simulator is started and reads it.
            file.close();
            arguments << "--settings" << path;
        }
        const QString product = "04600000000123";
        Simulator simulator;
        QVERIFY2(simulator.start(arguments + QStringList{"--codes-per-message", "3", "--count", "4", "--code-length",
                                                         "30", "--product-number", product, "--defect-share", "0",
                                                         "--rate", "200"}),
                 qPrintable(simulator.failure()));

        const QByteArray data = read_camera(simulator.camera_port, terminator.toUtf8(), 4);
        QVERIFY(simulator.wait_for_output("sending stopped"));
        QVERIFY(data.endsWith(terminator.toUtf8()));
        const QList<QStringList> messages = split_messages(data, separator, terminator);
        QCOMPARE(messages.size(), 4);
        QSet<QString> seen;
        for (const QStringList &codes : messages) {
            QCOMPARE(codes.size(), 3);
            for (const QString &code : codes) {
                QCOMPARE(code.size(), 30);
                QVERIFY2(code.startsWith("01" + product), qPrintable(code));
                if (arguments.contains("--gs1")) {
                    // "21", a serial of 30 - 25 characters, the separator, "93" and four.
                    QCOMPARE(code.mid(16, 2), QString("21"));
                    // "01" and the product number take 16 characters, "21" two and the serial
                    // five, so the separator stands at index 23. With "93" and four more
                    // characters the code comes to 30.
                    QCOMPARE(code.mid(23, 3), QString(QChar(0x1d)) + "93");
                }
                // The set outlives the message loop, so a code must be new in the whole run and
                // not just within its message.
                QVERIFY2(!seen.contains(code), qPrintable(code));
                seen.insert(code);
            }
        }
        QVERIFY(simulator.stop());
        QCOMPARE(simulator.summary.value("messages_sent"), "4");
        QCOMPARE(simulator.summary.value("codes_sent"), "12");
        QCOMPARE(simulator.summary.value("defects_sent"), "0");
    }

    // Rate 0 sends without pause; without the terminator the codes run on as
    // one message. Either way every message is whole and counted.
    void flood_data()
    {
        QTest::addColumn<bool>("terminated");
        QTest::addRow("terminated") << true;
        QTest::addRow("unterminated") << false;
    }

    void flood()
    {
        QFETCH(bool, terminated);
        const int messages = 20000;
        QStringList arguments{"--rate", "0", "--count", QString::number(messages), "--defect-share", "0", "--quiet"};
        if (!terminated)
            arguments << "--unterminated";
        Simulator simulator;
        QVERIFY2(simulator.start(arguments), qPrintable(simulator.failure()));
        QVERIFY(simulator.output.contains(terminated ? "terminator \"|\", flooding" : "no terminator, flooding"));

        // Reads by byte count and not through read_camera(), which would have no terminator to
        // wait for in the unterminated row.
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", quint16(simulator.camera_port));
        QVERIFY(socket.waitForConnected(5000));
        // One code of 38 characters per message, plus the terminator if there is one: 20000
        // messages make 780000 bytes with it and 760000 without.
        const qsizetype expected = qsizetype(messages) * (38 + (terminated ? 1 : 0));
        QByteArray data;
        QDeadlineTimer deadline(20000);
        while (data.size() < expected && !deadline.hasExpired()) {
            socket.waitForReadyRead(50);
            data += socket.readAll();
        }
        // The loop stops at the expected size or beyond it, so the exact comparison catches
        // surplus bytes as well as missing ones.
        QCOMPARE(data.size(), expected);
        QVERIFY(simulator.wait_for_output("sending stopped: 20000 messages sent"));
        if (terminated) {
            const QList<QStringList> framed = split_messages(data, "~", "|");
            QCOMPARE(framed.size(), messages);
            QSet<QString> seen;
            for (const QStringList &codes : framed)
                seen.insert(codes.first());
            QCOMPARE(seen.size(), messages);
        } else {
            QVERIFY(!data.contains('|'));
        }
        QVERIFY(simulator.stop());
        QCOMPARE(simulator.summary.value("messages_sent"), QString::number(messages));
    }

    void defects_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"noread", "length", "jtin", "duplicate", "count"})
            QTest::addRow("%s", kind) << kind;
    }

    // Every message of a run with a defect share of 1 carries exactly the one
    // defect asked for, and everything else about it stays right.
    void defects()
    {
        QFETCH(QString, kind);
        const QString product = "04000000000000";
        const int length = 25;
        Simulator simulator;
        QVERIFY2(simulator.start({"--codes-per-message", "2", "--count", "6", "--code-length", QString::number(length),
                                  "--defect-share", "1", "--defects", kind, "--noread-text", "NoRead", "--separator",
                                  ";", "--terminator", "@", "--rate", "200"}),
                 qPrintable(simulator.failure()));
        const QList<QStringList> messages =
            split_messages(read_camera(simulator.camera_port, "@", 6), ";", "@");
        QCOMPARE(messages.size(), 6);

        // Kept across messages, so that a code repeated from an earlier message counts as a
        // duplicate too. The counters inside the loop start again for each message.
        QSet<QString> seen;
        for (const QStringList &codes : messages) {
            const QString text = codes.join(";");
            int noread = 0, wrong_length = 0, wrong_product = 0, repeated = 0;
            for (const QString &code : codes) {
                // The no-read text has to be set aside first. It is six characters long and holds
                // no product number, so it would otherwise count as a wrong length and a wrong
                // product as well.
                if (code == "NoRead") {
                    ++noread;
                    continue;
                }
                QVERIFY2(code.startsWith("01"), qPrintable(text));
                wrong_length += code.size() != length;
                wrong_product += code.mid(2, 14) != product;
                repeated += seen.contains(code);
                seen.insert(code);
            }
            // The count defect adds a third code to a message of two; the other kinds must leave
            // the number alone. The checks below then require one fault of the chosen kind and
            // none of the others.
            const int expected_count = kind == "count" ? 3 : 2;
            QVERIFY2(codes.size() == expected_count, qPrintable(text));
            QVERIFY2(noread == (kind == "noread" ? 1 : 0), qPrintable(text));
            QVERIFY2(wrong_length == (kind == "length" ? 1 : 0), qPrintable(text));
            QVERIFY2(wrong_product == (kind == "jtin" ? 1 : 0), qPrintable(text));
            QVERIFY2(repeated == (kind == "duplicate" ? 1 : 0), qPrintable(text));
        }
        QVERIFY(simulator.stop());
        QCOMPARE(simulator.summary.value("defects_sent"), "6");
        QCOMPARE(simulator.summary.value("defects_" + kind), "6");
    }

    // With one code per message a repeat can only come from an earlier
    // message; the very first message has nothing to repeat and goes out clean.
    void duplicates_repeat_earlier_codes()
    {
        Simulator simulator;
        QVERIFY2(simulator.start({"--count", "20", "--defect-share", "0.5", "--defects", "duplicate", "--seed", "3",
                                 "--rate", "500"}), qPrintable(simulator.failure()));
        const QList<QStringList> messages = split_messages(read_camera(simulator.camera_port, "|", 20), "~", "|");
        QCOMPARE(messages.size(), 20);
        QSet<QString> seen;
        int repeats = 0;
        for (int i = 0; i < messages.size(); ++i) {
            QCOMPARE(messages[i].size(), 1);
            const QString code = messages[i].first();
            if (seen.contains(code)) {
                QVERIFY(i > 0);
                ++repeats;
            }
            seen.insert(code);
        }
        QVERIFY(repeats > 0);
        QVERIFY(simulator.stop());
        // The repeats seen on the wire must equal the simulator's own count, so it neither hides a
        // duplicate nor claims one it did not send.
        QCOMPARE(simulator.summary.value("defects_duplicate").toInt(), repeats);
    }

    // A 17-character code has a one-character serial: 36 codes in all. The
    // camera stops rather than send a code twice.
    void stops_before_serials_repeat()
    {
        Simulator simulator;
        QVERIFY2(simulator.start({"--code-length", "17", "--defect-share", "0", "--rate", "1000"}), qPrintable(simulator.failure()));
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", quint16(simulator.camera_port));
        QVERIFY(socket.waitForConnected(5000));
        QVERIFY(simulator.wait_for_output("camera: sending stopped: every serial"));
        QByteArray data;
        // Ends once 200 ms pass without new data. The camera has already reported that it stopped,
        // so such a pause means that everything has arrived.
        while (socket.waitForReadyRead(200))
            data += socket.readAll();
        data += socket.readAll();
        const QList<QStringList> messages = split_messages(data, "~", "|");
        QSet<QString> codes;
        for (const QStringList &message : messages)
            codes.insert(message.first());
        // A lower bound that shows most of the 36 possible codes were used; the camera need not
        // find the very last ones before it gives up.
        QVERIFY(messages.size() >= 30);
        QCOMPARE(codes.size(), messages.size());
        QVERIFY(simulator.stop());
        QCOMPARE(simulator.summary.value("messages_sent").toInt(), messages.size());
    }

    // The station's connection test connects and closes at once, just before
    // its reader connects: a message sent into that short connection would be
    // lost and still counted.
    void short_connection_gets_nothing()
    {
        Simulator simulator;
        QVERIFY2(simulator.start({"--connect-delay", "300", "--count", "3", "--rate", "200"}), qPrintable(simulator.failure()));
        {
            QTcpSocket probe;
            probe.connectToHost("127.0.0.1", quint16(simulator.camera_port));
            QVERIFY(probe.waitForConnected(5000));
            // Watches for 100 ms, well inside the 300 ms delay, so data arriving here would mean
            // that the delay was not kept.
            QVERIFY(!probe.waitForReadyRead(100));
            probe.disconnectFromHost();
        }
        // All three messages must reach the second connection. One spent on the probe would leave
        // too few, and this read would run into its deadline.
        const QByteArray data = read_camera(simulator.camera_port, "|", 3);
        QCOMPARE(data.count('|'), 3);
        QVERIFY(simulator.stop());
        QCOMPARE(simulator.summary.value("messages_sent"), "3");
    }

    void seed_replays_the_stream()
    {
        // Starts a fresh simulator for each seed, and its destructor ends the process on return.
        // If the start fails, the failure text is returned in place of the stream.
        auto run = [](const QString &seed) {
            Simulator simulator;
            if (!simulator.start({"--count", "8", "--codes-per-message", "2", "--defect-share", "0.5", "--seed", seed,
                                  "--rate", "500"}))
                return simulator.failure().toUtf8();
            return read_camera(simulator.camera_port, "|", 8);
        };
        const QByteArray first = run("7");
        // Checked before the comparison, since two runs that both failed could return equal text
        // and pass as a replay. The message shows that text.
        QVERIFY2(first.count('|') == 8, first.constData());
        QCOMPARE(run("7"), first);
        QVERIFY(run("8") != first);
    }

#ifdef TESSARIN_HAVE_MODBUS
    void relay_answers_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("expected_errno"); // 0: the request succeeds

        QTest::addRow("normal") << "normal" << 0;
        // libmodbus sets this errno when the relay answers with the exception for an illegal data
        // address.
        QTest::addRow("exception") << "exception" << int(EMBXILADD);
        // With no answer at all, the request ends when the client's response timeout runs out.
        QTest::addRow("silent") << "silent" << int(ETIMEDOUT);
    }

    // The station's own calls: its connection test reads register 0 on a
    // connection of its own, then the run writes a register and a coil.
    // Whatever the relay answers, every write is logged and counted.
    void relay_answers()
    {
        QFETCH(QString, mode);
        QFETCH(int, expected_errno);
        const QString log_path = TestEnvironment::freshDir("relay_" + mode) + "/writes.log";
        Simulator simulator;
        QVERIFY2(simulator.start({"--relay-mode", mode, "--write-log", log_path}), qPrintable(simulator.failure()));

        // Makes a client for unit 1 that waits 300 ms for an answer, so the silent row fails
        // quickly. The caller owns the client and must close and free it.
        auto connect_client = [&simulator] {
            modbus_t *client = modbus_new_tcp("127.0.0.1", simulator.relay_port);
            modbus_set_slave(client, 1);
            modbus_set_response_timeout(client, 0, 300000);
            return client;
        };
        // The request runs while the argument is evaluated, so errno is read right after it. It
        // means something only when the call returned -1, hence the 0 otherwise.
        auto result_errno = [](int rc) { return rc == -1 ? errno : 0; };

        modbus_t *test = connect_client();
        QCOMPARE(modbus_connect(test), 0);
        uint16_t register_value = 0;
        QCOMPARE(result_errno(modbus_read_registers(test, 0, 1, &register_value)), expected_errno);
        modbus_close(test);
        modbus_free(test);

        modbus_t *run = connect_client();
        QCOMPARE(modbus_connect(run), 0);
        QCOMPARE(result_errno(modbus_write_register(run, 1002, 1)), expected_errno);
        // After an exception answer the connection is still good for the next.
        QCOMPARE(result_errno(modbus_write_bit(run, 1018, TRUE)), expected_errno);
        modbus_close(run);
        modbus_free(run);

        // In the silent row the client gives up without an answer, so the printed line is the sign
        // that the second write was handled before the simulator is stopped.
        QVERIFY(simulator.wait_for_output("fc5 1018 = 65280"));
        QVERIFY(simulator.stop());
        QFile log(log_path);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        // Two lines for three requests: the register read of the connection test is not logged.
        QCOMPARE(lines.size(), 2);
        const QRegularExpression layout(R"(^(\d+) (\d+) (\d+) (\d+)$)");
        const QRegularExpressionMatch first = layout.match(lines[0]);
        const QRegularExpressionMatch second = layout.match(lines[1]);
        QVERIFY2(first.hasMatch() && second.hasMatch(), qPrintable(lines.join(" | ")));
        QCOMPARE(first.captured(2) + " " + first.captured(3) + " " + first.captured(4), "6 1002 1");
        // Modbus sends "on" for a single coil as 0xFF00, which is 65280 in the log, while the
        // register write above keeps its plain value 1.
        QCOMPARE(second.captured(2) + " " + second.captured(3) + " " + second.captured(4), "5 1018 65280");
        // The leading field may be equal for both writes but must not go backwards.
        QVERIFY(first.captured(1).toLongLong() <= second.captured(1).toLongLong());
        QCOMPARE(simulator.summary.value("relay_writes"), "2");
        QCOMPARE(simulator.summary.value("writes_1002_fc6"), "1");
        QCOMPARE(simulator.summary.value("writes_1018_fc5"), "1");
    }
#endif

    // Lines typed on the simulator's standard input reach whoever has the
    // scanner's device open, as CR LF lines; a line typed before the station
    // opened the port waits for it.
    void scanner_passes_standard_input()
    {
#ifndef Q_OS_UNIX
        QSKIP("the scanner needs a pseudo-terminal");
#endif
        Simulator simulator;
        QVERIFY2(simulator.start({}, true), qPrintable(simulator.failure()));
        QVERIFY(!simulator.scanner_device.isEmpty());

        simulator.process.write("EARLY-1\n");
        QVERIFY(simulator.wait_for_output("scanner: sent EARLY-1"));

        QSerialPort port;
        port.setPortName(simulator.scanner_device);
        port.setBaudRate(115200);
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        // Blanks around a line are dropped and those inside it are kept, so the second line
        // arrives without its outer spaces.
        simulator.process.write(QString("0104600000000123ABC\n  Код с пробелами  \n").toUtf8());
        QVERIFY(simulator.wait_for_output("scanner: sent Код с пробелами"));

        // Compared as UTF-8 bytes, in which each Cyrillic letter takes two, so the size the loop
        // waits for is a byte count. The early line must come first.
        const QByteArray expected = "EARLY-1\r\n0104600000000123ABC\r\n" + QString("Код с пробелами").toUtf8() + "\r\n";
        QByteArray received;
        QDeadlineTimer deadline(10000);
        while (received.size() < expected.size() && !deadline.hasExpired()) {
            port.waitForReadyRead(50);
            received += port.readAll();
        }
        QCOMPARE(received, expected);
        port.close();
        QVERIFY(simulator.stop());
        QCOMPARE(simulator.summary.value("scanner_lines_sent"), "3");
    }

    // The process ends by itself here, so the output and summary are read directly and stop(),
    // which signals a running process, is not used. No reader ever connects, so the count must be
    // 0.
    void duration_ends_the_run()
    {
        Simulator simulator;
        QVERIFY2(simulator.start({"--duration", "0.3"}), qPrintable(simulator.failure()));
        QVERIFY(simulator.process.waitForFinished(10000));
        QCOMPARE(simulator.process.exitCode(), 0);
        simulator.output += text_of(simulator.process.readAllStandardOutput());
        simulator.read_summary();
        QCOMPARE(simulator.summary.value("messages_sent"), "0");
    }

    // Each row gives arguments that must be refused and a part of the error text that names the
    // reason.
    void refuses_bad_options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");

        QTest::addRow("no codes") << QStringList{"--codes-per-message", "0"} << "codes per message";
        // "01" and the 14-digit product number fill 16 characters, so 17 is the shortest length
        // that leaves room for a serial.
        QTest::addRow("code too short for a product number")
            << QStringList{"--code-length", "16"} << "code length must be at least 17";
        // The GS1 layout has 25 fixed characters, so a length of 25 would leave no serial.
        QTest::addRow("GS1 code too short")
            << QStringList{"--gs1", "--code-length", "25"} << "GS1 codes must be at least 26";
        QTest::addRow("product number of 13")
            << QStringList{"--product-number", "0400000000000"} << "product number must be 14";
        QTest::addRow("share above 1") << QStringList{"--defect-share", "1.5"} << "defect share";
        QTest::addRow("unknown defect") << QStringList{"--defects", "length,smudge"} << "unknown defect kind: smudge";
        QTest::addRow("unknown relay mode") << QStringList{"--relay-mode", "slow"} << "unknown relay mode";
        QTest::addRow("negative rate") << QStringList{"--rate", "-1"} << "bad rate";
        QTest::addRow("separator that codes can form")
            << QStringList{"--separator", "~0"} << "separator must not hold letters or digits";
        // A separator that contains the terminator would end the message in the middle of the
        // separator.
        QTest::addRow("terminator inside the separator")
            << QStringList{"--separator", ";|", "--terminator", "|"} << "must not contain the terminator";
        QTest::addRow("missing settings.ini")
            << QStringList{"--settings", "/nonexistent/settings.ini"} << "cannot read /nonexistent/settings.ini";
    }

    // Uses a bare QProcess, because Simulator::start() waits for a ready line that a refused
    // command never prints. Bad options end with status 2, unlike the 1 for a port that cannot be
    // opened.
    void refuses_bad_options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QProcess process;
        process.start(TestEnvironment::binary("linesim"), arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        const QString error = text_of(process.readAllStandardError());
        QVERIFY2(error.contains(message), qPrintable(error));
    }

    void refuses_a_taken_port()
    {
        Simulator first;
        QVERIFY2(first.start({}), qPrintable(first.failure()));
        QProcess second;
        second.start(TestEnvironment::binary("linesim"),
                     {"--no-scanner", "--camera-port", "0", "--relay-port", QString::number(first.relay_port)});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(text_of(second.readAllStandardError()).contains("relay: cannot listen"));
    }
};

TESSARIN_TEST_MAIN(TestLineSimulator)
#include "tst_linesim.moc"
