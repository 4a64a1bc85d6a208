// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cerrno>

#include "StuckListener.h"
#include "ModbusServerThread.h"
#include "PseudoTerminal.h"
#include "TestEnvironment.h"
#include "devices/ConnectionTester.h"
#include "devices/DeviceConnectionChecker.h"
#include "devices/HostLookup.h"

using Result = ConnectionTester::Result;
// The answer mode is a column of relay_test_data(), and test data columns are stored and fetched
// by meta-type, so the enum has to be declared as one.
Q_DECLARE_METATYPE(ModbusServerThread::Mode)

namespace {
// The connection test reports the system's error number: a Windows Sockets
// code there, an errno value elsewhere.
#ifdef Q_OS_WIN
constexpr int REFUSED = WSAECONNREFUSED;
constexpr int TIMED_OUT = WSAETIMEDOUT;
#else
constexpr int REFUSED = ECONNREFUSED;
constexpr int TIMED_OUT = ETIMEDOUT;
#endif

// Gives a port that refuses connections. listen() without a port number lets the system pick a
// free one, and the probe stops listening when it is destroyed on return. Nothing reserves the
// number afterwards, so fetch it shortly before use.
int closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// Stands in for the platform's list of serial ports, so that the expected messages do not depend
// on the machine. The lambda keeps its own copy of the names and may outlive the argument.
ConnectionTester::PortLister ports(const QStringList &names)
{
    return [names] { return names; };
}
} // namespace

class TestConnectionTester : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Covers the three ways a camera test can end without a time-out: connected, refused with the
    // system's error number in the message, and no usable host.
    void camera_test()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        // The kernel completes the handshake for a listening socket, so this succeeds although
        // nothing has accepted the connection yet.
        QCOMPARE(ConnectionTester::test_tcp_connection("127.0.0.1", server.serverPort()),
                 Result(true, "Успешное подключение"));
        // The test connection is closed at once.
        QVERIFY(server.waitForNewConnection(1000));
        QTcpSocket *seen = server.nextPendingConnection();
        // The server's socket learns of the close only through the event loop, hence a polling
        // check instead of a plain comparison.
        QTRY_COMPARE(seen->state(), QAbstractSocket::UnconnectedState);

        QCOMPARE(ConnectionTester::test_tcp_connection("127.0.0.1", closed_port()),
                 Result(false, QStringLiteral("Ошибка подключения: %1").arg(REFUSED)));

        const Result unresolvable = ConnectionTester::test_tcp_connection("", 5000);
        QVERIFY(!unresolvable.first);
        // The prefix is 8 characters long, so a size above 8 means that some reason follows it.
        // The reason's wording is left open.
        QVERIFY2(unresolvable.second.startsWith("Ошибка: ") && unresolvable.second.size() > 8,
                 qPrintable(unresolvable.second));
    }

    // The last argument of the call is the time-out in seconds. The message must carry the same
    // error number a system time-out would give, though the wait is cut short by the tester's own
    // limit.
    void camera_test_times_out()
    {
        StuckListener stuck;
        QCOMPARE(stuck.error(), QString());
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(ConnectionTester::test_tcp_connection("127.0.0.1", stuck.port(), 1),
                 Result(false, QStringLiteral("Ошибка подключения: %1").arg(TIMED_OUT)));
        // At least 900 ms shows that the time-out was waited out, with 100 ms allowed for timer
        // inaccuracy; under 2000 ms shows that it was not waited out twice.
        QVERIFY2(timer.elapsed() >= 900 && timer.elapsed() < 2000, QByteArray::number(timer.elapsed()));
    }

    // The pseudo-terminal's path is known only once scanner_test() has opened it, so the rows
    // write <pty> and <link> and the test fills them in. A message that is just "Ошибка: " is a
    // prefix; the others must match exactly.
    void scanner_test_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");

        QTest::addRow("port not among the listed ones")
            << "COM10" << QStringList{"COM1", "COM3"} << false
            << "Порт COM10 не найден. Доступные порты: COM1, COM3";
        // With nothing listed the message simply ends after the colon and the blank.
        QTest::addRow("no ports at all")
            << "COM10" << QStringList{} << false << "Порт COM10 не найден. Доступные порты: ";
        // A device that can be opened but that the platform does not list
        // is not taken: the operator must see the port missing from the list.
        QTest::addRow("unlisted pseudo-terminal")
            << "<pty>" << QStringList{"COM1"} << false << "Порт <pty> не найден. Доступные порты: COM1";
        QTest::addRow("unlisted link to a pseudo-terminal")
            << "<link>" << QStringList{} << false << "Порт <link> не найден. Доступные порты: ";
        QTest::addRow("listed pseudo-terminal")
            << "<pty>" << QStringList{"<pty>"} << true << "Порт успешно открыт";
        // The link is listed under its own path, not its target's: the name the operator chose is
        // the one looked for, and the open then follows the link.
        QTest::addRow("listed link to a pseudo-terminal")
            << "<link>" << QStringList{"COM1", "<link>"} << true << "Порт успешно открыт";
        // The row's name is part of the data: scanner_test() passes baud rate 0 only when the name
        // contains "baud rate 0". Renamed, the row would run at 9600 and open the port
        // successfully.
        QTest::addRow("baud rate 0 is refused")
            << "<pty>" << QStringList{"<pty>"} << false << "Ошибка: ";
        // Being listed gets this name past the search, so the failure has to come from opening it.
        QTest::addRow("listed but cannot be opened")
            << "/dev/no-such-port" << QStringList{"/dev/no-such-port"} << false << "Ошибка: ";
    }

    void scanner_test()
    {
        QFETCH(QString, port);
        QFETCH(QStringList, listed);
        QFETCH(bool, success);
        QFETCH(QString, message);

#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
        PseudoTerminal pty;
        QVERIFY2(pty.ok(), qPrintable(pty.error()));
        const QString dir = TestEnvironment::freshDir(QStringLiteral("scanner"));
        const QString link = dir + "/ttyVirtual0";
        QVERIFY(QFile::link(pty.path(), link));
        // Takes its argument by value and returns the changed copy; text without a placeholder
        // comes back as it was. Port, message and listed names all go through it, so they agree on
        // the same real paths.
        const auto place = [&](QString s) { return s.replace("<pty>", pty.path()).replace("<link>", link); };
        port = place(port);
        message = place(message);
        for (QString &name : listed)
            name = place(name);

        const int baudrate = QByteArray(QTest::currentDataTag()).contains("baud rate 0") ? 0 : 9600;

        const Result result = ConnectionTester::test_com_connection(port, baudrate, 3, ports(listed));
        QCOMPARE(result.first, success);
        // Both conditions are needed: "Порт COM10 не найден. Доступные порты: " also ends with a
        // colon and a blank but must match exactly. Only the "Ошибка" rows leave the rest to the
        // system's wording, which must not be empty.
        if (message.endsWith(": ") && message.startsWith("Ошибка")) {
            QVERIFY2(result.second.startsWith(message) && result.second.size() > message.size(),
                     qPrintable(result.second));
        } else {
            QCOMPARE(result.second, message);
        }
        // The test never keeps the port.
        QVERIFY(!pty.slave_open());
    }

    // Every row expects success: once the connection stands, an exception or silence only changes
    // the message.
    void relay_test_data()
    {
        QTest::addColumn<ModbusServerThread::Mode>("mode");
        QTest::addColumn<QString>("message");
        QTest::addRow("answers") << ModbusServerThread::Mode::Answers << "Modbus устройство ответило корректно";
        QTest::addRow("exception response") << ModbusServerThread::Mode::AnswersWithException
                                            << "Подключение установлено, но ошибка чтения регистра";
        QTest::addRow("never answers") << ModbusServerThread::Mode::Silent
                                       << "Подключение установлено, но устройство не ответило на запрос";
    }

    void relay_test()
    {
        QFETCH(ModbusServerThread::Mode, mode);
        QFETCH(QString, message);
        ModbusServerThread server(mode);
        QCOMPARE(server.error(), QString());
        QCOMPARE(ConnectionTester::test_modbus_connection("127.0.0.1", server.port(), 1),
                 Result(true, message));
        // The server may count the request slightly after the client has returned, above all in
        // the mode that never answers, so the count is polled.
        QTRY_COMPARE(server.requests(), 1);
    }

    void relay_test_address_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<int>("port"); // -1: the server's; -2: the server's plus 65536
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::addRow("host name") << "localhost" << -1 << true << "Modbus устройство ответило корректно";
        // The .invalid top-level domain is reserved and never resolves, so this row does not
        // depend on the network.
        QTest::addRow("name that does not resolve")
            << "relay.invalid" << -1 << false << "Не удалось установить подключение";
        // The system's address parsers commonly read 127.1 as 127.0.0.1. The tester must reject it
        // by name instead of connecting.
        QTest::addRow("short address form")
            << "127.1" << -1 << false << "Ошибка: некорректный IP-адрес \"127.1\"";
        QTest::addRow("port beyond 16 bits") << "127.0.0.1" << -2 << false << "Ошибка: некорректный порт <port>";
        QTest::addRow("port 65536") << "127.0.0.1" << 65536 << false << "Ошибка: некорректный порт 65536";
        // Uses a host name to show that the port's range is checked for names as well as for
        // numeric addresses.
        QTest::addRow("negative port") << "localhost" << -502 << false << "Ошибка: некорректный порт -502";
    }

    void relay_test_address()
    {
        QFETCH(QString, ip);
        QFETCH(int, port);
        QFETCH(bool, success);
        QFETCH(QString, message);
        // Only a row that has to connect needs the name to resolve; the negative port row also
        // says "localhost" but runs everywhere.
        if (success && !TestEnvironment::localhostResolves())
            QSKIP("\"localhost\" does not resolve on this machine (no entry in /etc/hosts)");
        // Runs for the refused rows too. With a server port of 40000, -2 gives 105536, whose low
        // 16 bits are 40000 again, so a port cut short would reach this server and be counted.
        ModbusServerThread server(ModbusServerThread::Mode::Answers);
        if (port == -1)
            port = server.port();
        else if (port == -2)
            port = server.port() + 65536; // the server's own port once cut to 16 bits
        message.replace("<port>", QString::number(port));
        QCOMPARE(ConnectionTester::test_modbus_connection(ip, port, 1), Result(success, message));
        if (success) {
            QTRY_COMPARE(server.requests(), 1);
        } else {
            // Gives a stray request time to arrive before the count is taken as zero.
            QTest::qWait(100);
            QCOMPARE(server.requests(), 0);
        }
    }

    // The variable holds names separated by semicolons and is read at each call: the last check no
    // longer finds a name once the variable is gone.
    void extra_ports_from_the_environment()
    {
        qputenv(ConnectionTester::extra_ports_variable, "/tmp/simulated-scanner;/dev/pts/77");
        const QStringList listed = ConnectionTester::list_serial_ports();
        // Unset before the checks, because a failing QVERIFY leaves the function at once and the
        // variable would remain for the tests that follow.
        qunsetenv(ConnectionTester::extra_ports_variable);
        QVERIFY(listed.contains("/tmp/simulated-scanner"));
        QVERIFY(listed.contains("/dev/pts/77"));
        QVERIFY(!ConnectionTester::list_serial_ports().contains("/dev/pts/77"));
    }

    // A name server that never answers: each test gives up within its time-out
    // with the failure it reports for a name that does not resolve.
    void name_server_never_answers()
    {
        // Shared with the lookups' threads, which outlive this test.
        auto release = std::make_shared<QSemaphore>();
        // Each lookup blocks here until it gets a permit, which plays the silent name server. The
        // lambda holds the semaphore by shared pointer, so a late thread still finds it.
        HostLookup::set_resolver([release](const QString &, int, int) {
            release->acquire();
            return HostLookup::Result{};
        });
        QElapsedTimer took;
        took.start();
        const Result camera = ConnectionTester::test_tcp_connection("camera.example", 2002, 1);
        const qint64 camera_ms = took.restart();
        const Result relay = ConnectionTester::test_modbus_connection("relay.example", 502, 1);
        const qint64 relay_ms = took.elapsed();
        // The blocking resolver is taken out and the threads are let go before the first check, so
        // that a failure cannot leave either behind. Two permits match the two lookups, one each
        // for camera and relay.
        HostLookup::set_resolver({});
        release->release(2);

        QCOMPARE(camera, Result(false, "Ошибка: " + HostLookup::timeout_text()));
        QCOMPARE(relay, Result(false, "Не удалось установить подключение"));
        QVERIFY2(camera_ms >= 900 && camera_ms < 2000, QByteArray::number(camera_ms));
        QVERIFY2(relay_ms >= 900 && relay_ms < 2000, QByteArray::number(relay_ms));
    }

    // The counterpart of relay_test(): without a connection the result is a failure, whereas a
    // connected relay that misbehaves still passes.
    void relay_test_without_connection()
    {
        QCOMPARE(ConnectionTester::test_modbus_connection("127.0.0.1", closed_port()),
                 Result(false, "Не удалось установить подключение"));
    }

    // The whole device check, as ТЕСТ and Start run it.
    void device_check_lines()
    {
        QTcpServer camera;
        QVERIFY(camera.listen(QHostAddress::LocalHost));
#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
        PseudoTerminal pty;
        QVERIFY2(pty.ok(), qPrintable(pty.error()));
        ModbusServerThread relay(ModbusServerThread::Mode::AnswersWithException);
        QCOMPARE(relay.error(), QString());
        const int refused = closed_port();
        const QString cam = QString::number(camera.serverPort());
        const QString rel = QString::number(relay.port());

        // One run of the checker: the settings it gets, the exact lines it must report in order,
        // and its overall result.
        struct Case
        {
            const char *name;
            SettingsMap devices;
            QStringList lines;
            bool result;
        };
        const SettingsMap camera_ok{{"enabled", true}, {"ip", "127.0.0.1"}, {"port", camera.serverPort()}};
        const SettingsMap scanner_ok{{"enabled", true}, {"port", pty.path()}, {"baudrate", 9600}};
        const SettingsMap relay_ok{{"enabled", true}, {"ip", "127.0.0.1"}, {"port", relay.port()}};
        // In the first row the disabled camera points at a refused port, so trying it would show,
        // and a scanner without "enabled" counts as disabled. The second lists the devices in
        // reverse, yet they are tested camera, scanner, relay. In the fourth, port 0 counts as not
        // given, and a device with incomplete settings gets one line and no attempt.
        const QList<Case> cases{
            {"all disabled or absent",
             {{"tcp_camera", SettingsMap{{"enabled", false}, {"ip", "127.0.0.1"}, {"port", refused}}},
              {"com_scanner", SettingsMap{{"port", "COM1"}}}},
             {"Проверка подключений завершена"},
             true},
            {"all three in order, relay warns but passes",
             {{"network_relay", relay_ok}, {"com_scanner", scanner_ok}, {"tcp_camera", camera_ok}},
             {"Проверка камеры 127.0.0.1:" + cam + "...", "Камера: УСПЕХ - Успешное подключение",
              "Проверка сканера " + pty.path() + "...", "Сканер: УСПЕХ - Порт успешно открыт",
              "Проверка реле 127.0.0.1:" + rel + "...",
              "Реле: УСПЕХ - Подключение установлено, но ошибка чтения регистра",
              "Проверка подключений завершена"},
             true},
            {"camera refused, scanner still tested",
             {{"tcp_camera", SettingsMap{{"enabled", true}, {"ip", "127.0.0.1"}, {"port", refused}}},
              {"com_scanner", scanner_ok}},
             {QStringLiteral("Проверка камеры 127.0.0.1:%1...").arg(refused),
              QStringLiteral("Камера: ОШИБКА - Ошибка подключения: %1").arg(REFUSED),
              "Проверка сканера " + pty.path() + "...", "Сканер: УСПЕХ - Порт успешно открыт",
              "Проверка подключений завершена"},
             false},
            {"missing addresses and ports",
             {{"tcp_camera", SettingsMap{{"enabled", true}, {"ip", "127.0.0.1"}, {"port", 0}}},
              {"com_scanner", SettingsMap{{"enabled", true}, {"baudrate", 9600}}},
              {"network_relay", SettingsMap{{"enabled", true}, {"port", relay.port()}}}},
             {"Камера: не указан IP или порт", "Сканер: не указан COM порт", "Реле: не указан IP или порт",
              "Проверка подключений завершена"},
             false},
            {"scanner port not listed",
             {{"com_scanner", SettingsMap{{"enabled", true}, {"port", "COM10"}, {"baudrate", 9600}}}},
             {"Проверка сканера COM10...",
              "Сканер: ОШИБКА - Порт COM10 не найден. Доступные порты: COM1, COM3, " + pty.path(),
              "Проверка подключений завершена"},
             false},
        };

        for (const Case &c : cases) {
            QStringList lines;
            DeviceConnectionChecker checker([&](const QString &line) { lines.append(line); },
                                            ports({"COM1", "COM3", pty.path()}));
            QVERIFY2(checker._test_device_connections(c.devices) == c.result, c.name);
            QVERIFY2(lines == c.lines, qPrintable(QString::fromLatin1(c.name) + ": " + lines.join(" / ")));

            // Start asks quietly: the same result and not a single line.
            lines.clear();
            // Run on the same checker and settings, so that only the second argument can account
            // for the missing lines.
            QVERIFY2(checker._test_device_connections(c.devices, false) == c.result, c.name);
            QVERIFY2(lines.isEmpty(), c.name);
        }
    }
};

// Q_OBJECT is used inside a .cpp, so the generated moc code has to be included here, after the
// class.
TESSARIN_TEST_MAIN(TestConnectionTester)
#include "tst_connection_tester.moc"
