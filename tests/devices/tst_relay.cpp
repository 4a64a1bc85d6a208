// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QHash>
#include <QSet>
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTcpServer>
#include <QDeadlineTimer>
#include <QThread>
#include <QtTest>

#include <algorithm>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#else
#  include <sys/socket.h>
#endif

#include "ConsoleCapture.h"
#include "ModbusTestServer.h"
#include "TestEnvironment.h"
#include "app/MainWindow.h"
#include "devices/RelayActuators.h"
#include "devices/RelayWorker.h"
#include "devices/TimerResolution.h"
#include "ModbusServerThread.h"
#include "RelayFixture.h"

namespace {
QStringList events(const MainWindow &window)
{
    QStringList texts;
    for (int row = 0; row < window.events_table->rowCount(); ++row)
        texts << window.events_table->item(row, 1)->text();
    return texts;
}

QList<int> addresses(const QList<ModbusTestServer::Write> &writes)
{
    QList<int> result;
    for (const auto &write : writes)
        result << write.address;
    return result;
}

// A second's tolerance unless a test sets its own: a loaded test machine may
// wake the relay's thread tens of milliseconds late, which must not drop the
// pulses of tests about something else.
void use_relay(MainWindow &window, int port, const SettingsMap &extra = {})
{
    window.relay_settings = {{"enabled", true}, {"ip", "127.0.0.1"}, {"port", port}, {"late_tolerance", 1000}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        window.relay_settings.insert(it.key(), it.value());
}

// A listener that took connections and never answered goes away: its
// connections end with a reset, so that no closed one holds the port for the
// server that comes back on it.
void close_with_reset(QTcpServer &server)
{
    while (QTcpSocket *accepted = server.nextPendingConnection()) {
        const linger reset{1, 0};
        ::setsockopt(int(accepted->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char *>(&reset), sizeof reset);
        accepted->abort();
    }
}

using Kind = RelayWorker::Kind;
using Status = RelayWorker::Status;

// A command for the worker, due `due_ms` from `now`.
struct Planned
{
    Kind kind;
    int address;
    int due_ms;
    int link = 0;             // index (1-based) of the pulse's first in the plan
    bool first_went_out = false;
};

QString status_name(Status status)
{
    switch (status) {
    case Status::Acknowledged: return "sent";
    case Status::ErrorResponse: return "exception";
    case Status::Failed: return "failed";
    case Status::Late: return "late";
    case Status::Unacknowledged: return "unacknowledged";
    case Status::GivenUp: return "given up";
    case Status::Dropped: return "dropped";
    }
    return "?";
}
} // namespace

Q_DECLARE_METATYPE(QList<Planned>)

class TestRelay : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commandsReachTheRelay();
    void failures_data();
    void failures();
    void disabledOrBadAddress_data();
    void disabledOrBadAddress();
    void hostNamesAndPortRange_data();
    void hostNamesAndPortRange();
    void actuatorTiming_data();
    void actuatorTiming();
    void overlappingRejectionsAreNotMerged();
    void sirenNeedsTheMasterSwitch();
    void sorterAlternatesAndRestartsWithRegister();
    void sorterWithoutRelayStillCycles();
    void lineStopPausesAndSendsRegister();
    void commandsAfterDisconnectAreDropped();
    void deadRelayNeverHoldsTheWindow_data();
    void deadRelayNeverHoldsTheWindow();
    void relayBackTakesTheNextCommand();
    void reconnectKeepsCommandsNotYetDue();
    void reconnectSendsNothingOnTheWindowThread();
    void stopDropsWhatFallsDueAfterIt();
    void lateCommands_data();
    void lateCommands();
    void coilGroupTriesEveryCoil();
    void outageSendsNothingLate();
    void aPulseEndsAndItsPackIsNamedWhenItMayHavePassed_data();
    void aPulseEndsAndItsPackIsNamedWhenItMayHavePassed();
    void timerResolutionOnWindows();

private:
    std::unique_ptr<ModbusTestServer> start_server(
        ModbusTestServer::Mode mode = ModbusTestServer::Mode::Normal)
    {
        auto server = std::make_unique<ModbusTestServer>(mode);
        if (!server->start()) {
            _server_error = server->error();
            return nullptr;
        }
        return server;
    }
    // Why the last start_server() gave no server.
    QString _server_error;
};

void TestRelay::commandsReachTheRelay()
{
    auto server = start_server();
    QVERIFY2(server, qPrintable(_server_error));
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, server->port());

    ConsoleCapture console;
    QVERIFY(relay._connect_relay_on_start() != nullptr);
    QCOMPARE(events(window).last(), QStringLiteral("Реле подключено: 127.0.0.1:%1").arg(server->port()));
    QVERIFY(relay._send_relay_command(1002));
    QVERIFY(relay._send_relay_command(1066, 1, QStringLiteral("coil")));
    QVERIFY(!relay._send_relay_command(1003, 1, QStringLiteral("bit")));
    QVERIFY(server->wait_for_writes(2));

    const auto writes = server->writes();
    QCOMPARE(writes.size(), 2);
    QCOMPARE(writes[0].unit, 1);
    QCOMPARE(writes[0].function, 6);
    QCOMPARE(writes[0].address, 1002);
    QCOMPARE(writes[0].value, 1);
    QCOMPARE(writes[1].unit, 1);
    QCOMPARE(writes[1].function, 5);
    QCOMPARE(writes[1].address, 1066);
    QCOMPARE(writes[1].value, 0xFF00);
    QCOMPARE(console.lines(),
             QStringList({QStringLiteral("Команда отправлена на адрес 1002 (тип: register)"),
                          QStringLiteral("Команда отправлена на адрес 1066 (тип: coil)"),
                          QStringLiteral("Неизвестный тип команды: bit")}));

    relay._disconnect_relay_on_stop();
    QCOMPARE(events(window).last(), QStringLiteral("Подключение к реле закрыто"));
    QVERIFY(!relay.relay_client);
}

void TestRelay::failures_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QString>("console_line");
    QTest::addColumn<int>("max_ms");

    QTest::addRow("exception response") << "exception" << true
        << "Ошибка отправки команды на адрес 1002 (тип: register): исключение Modbus 2 (Illegal data address)" << 1000;
    const QString timed_out = QStringLiteral("Connection timed out");
    const QString refused = QStringLiteral("Connection refused");
    // Under Wine a refused connect shows at once, as on Linux. (A real Windows
    // retries it for about two seconds, longer than the relay waits for a
    // connect, and the line there says it timed out.)
    const int refused_ms = 200;
    QTest::addRow("never answers") << "silent" << true
        << "Ошибка отправки команды на реле: " + timed_out << 1000;
    QTest::addRow("closed port") << "closed" << false
        << "Ошибка отправки команды на реле: " + refused << refused_ms;
}

void TestRelay::failures()
{
    QFETCH(QString, peer);
    QFETCH(bool, connects);
    QFETCH(QString, console_line);
    QFETCH(int, max_ms);

    std::unique_ptr<ModbusTestServer> server;
    QTcpServer silent; // accepts through the kernel's backlog, never answers
    int port = 0;
    if (peer == QLatin1String("exception")) {
        server = start_server(ModbusTestServer::Mode::Exception);
        QVERIFY2(server, qPrintable(_server_error));
        port = server->port();
    } else if (peer == QLatin1String("silent")) {
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        port = silent.serverPort();
    } else {
        port = ModbusTestServer::free_port();
    }

    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, port);
    QCOMPARE(relay._connect_relay_on_start() != nullptr, connects);
    QVERIFY(relay.relay_client); // an unconnected client stays for later attempts
    if (!connects)
        QCOMPARE(events(window).last(), QStringLiteral("Не удалось подключиться к реле: 127.0.0.1:%1").arg(port));

    ConsoleCapture console;
    for (int attempt = 0; attempt < 2; ++attempt) {
        QElapsedTimer took;
        took.start();
        QVERIFY(!relay._send_relay_command(1002));
        QVERIFY2(took.elapsed() < max_ms, qPrintable(QString::number(took.elapsed())));
    }
    QCOMPARE(console.lines(), QStringList({console_line, console_line}));
}

void TestRelay::disabledOrBadAddress_data()
{
    QTest::addColumn<SettingsMap>("settings");
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("on_console");

    QTest::addRow("empty map") << SettingsMap{} << "Реле отключено в настройках" << false;
    QTest::addRow("disabled") << SettingsMap{{"enabled", false}, {"ip", "127.0.0.1"}}
                              << "Реле отключено в настройках" << false;
    QTest::addRow("bad ip") << SettingsMap{{"enabled", true}, {"ip", "192.168.1"}, {"port", 502}}
                            << "Ошибка подключения к реле: некорректный IP-адрес \"192.168.1\"" << true;
    QTest::addRow("bad port") << SettingsMap{{"enabled", true}, {"ip", "127.0.0.1"}, {"port", 70000}}
                              << "Ошибка подключения к реле: некорректный порт 70000" << true;
}

void TestRelay::disabledOrBadAddress()
{
    QFETCH(SettingsMap, settings);
    QFETCH(QString, event);
    QFETCH(bool, on_console);

    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    window.relay_settings = settings;
    ConsoleCapture console;
    QVERIFY(!relay._connect_relay_on_start());
    QVERIFY(!relay.relay_client);
    QCOMPARE(events(window).last(), event);
    // Without a client every command fails silently.
    QVERIFY(!relay._send_relay_command(1002));
    QCOMPARE(console.lines(), on_console ? QStringList{event} : QStringList{});
}

void TestRelay::hostNamesAndPortRange_data()
{
    QTest::addColumn<QString>("ip");
    // The port: the server's, or the server's plus 65536 (the same port once
    // cut to 16 bits), or a fixed one when the server's is not used.
    QTest::addColumn<QString>("port_kind");
    QTest::addColumn<int>("fixed_port");
    QTest::addColumn<QString>("outcome"); // "connected", "unreachable" or "refused"

    QTest::addRow("host name") << "localhost" << "server" << 0 << "connected";
    QTest::addRow("host name with blanks") << " localhost " << "server" << 0 << "connected";
    QTest::addRow("name that does not resolve") << "relay.invalid" << "server" << 0 << "unreachable";
    QTest::addRow("short address form") << "127.1" << "server" << 0 << "refused";
    QTest::addRow("port beyond 16 bits") << "127.0.0.1" << "server+65536" << 0 << "refused";
    QTest::addRow("port 0") << "127.0.0.1" << "fixed" << 0 << "refused";
    QTest::addRow("negative port") << "localhost" << "fixed" << -502 << "refused";
    QTest::addRow("port 65536") << "127.0.0.1" << "fixed" << 65536 << "refused";
}

void TestRelay::hostNamesAndPortRange()
{
    QFETCH(QString, ip);
    QFETCH(QString, port_kind);
    QFETCH(int, fixed_port);
    QFETCH(QString, outcome);
    if (outcome == QLatin1String("connected") && !TestEnvironment::localhostResolves())
        QSKIP("\"localhost\" does not resolve on this machine (no entry in /etc/hosts)");

    auto server = start_server();
    QVERIFY(server);
    const int port = port_kind == QLatin1String("server")         ? server->port()
                     : port_kind == QLatin1String("server+65536") ? server->port() + 65536
                                                                  : fixed_port;
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    window.relay_settings = {{"enabled", true}, {"ip", ip}, {"port", port}};
    ConsoleCapture console;
    const bool connected = relay._connect_relay_on_start() != nullptr;
    QCOMPARE(connected, outcome == QLatin1String("connected"));
    const QString where = ip + QLatin1Char(':') + QString::number(port);

    if (outcome == QLatin1String("connected")) {
        QCOMPARE(events(window).last(), "Реле подключено: " + where);
        QVERIFY(relay._send_relay_command(1002));
        QVERIFY(server->wait_for_writes(1));
        QCOMPARE(addresses(server->writes()), QList<int>{1002});
    } else if (outcome == QLatin1String("unreachable")) {
        // Like a relay that does not answer: the client stays, and each
        // command fails at once without looking the name up again.
        QCOMPARE(events(window).last(), "Не удалось подключиться к реле: " + where);
        QVERIFY(relay.relay_client);
        QElapsedTimer took;
        took.start();
        QVERIFY(!relay._send_relay_command(1002));
        QVERIFY(!relay._send_relay_command(1003));
        QVERIFY2(took.elapsed() < 100, qPrintable(QString::number(took.elapsed())));
        const QStringList lines = console.lines();
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith(QStringLiteral("Ошибка отправки команды на реле: узел \"relay.invalid\" не найден")),
                 qPrintable(lines[0]));
    } else {
        const QString reason = port_kind == QLatin1String("server")
                                   ? QStringLiteral("некорректный IP-адрес \"%1\"").arg(ip)
                                   : QStringLiteral("некорректный порт %1").arg(port);
        QCOMPARE(events(window).last(), "Ошибка подключения к реле: " + reason);
        QVERIFY(!relay.relay_client);
    }
    // Nothing was ever written to a port that was not configured.
    if (outcome != QLatin1String("connected")) {
        QTest::qWait(50);
        QVERIFY(server->writes().isEmpty());
    }
}

void TestRelay::actuatorTiming_data()
{
    QTest::addColumn<QString>("actuator");
    QTest::addColumn<int>("delay");
    QTest::addColumn<int>("duration");
    QTest::addColumn<int>("first_address");
    QTest::addColumn<int>("second_address");

    QTest::addRow("rejector 100+50") << "rejector" << 100 << 50 << 1002 << 1018;
    QTest::addRow("rejector 0+0, register first") << "rejector" << 0 << 0 << 1002 << 1018;
    QTest::addRow("siren 60+120") << "siren" << 60 << 120 << 1003 << 1034;
    QTest::addRow("sorter 120, a group of one") << "sorter" << 120 << 0 << 1004 << 0;
}

void TestRelay::actuatorTiming()
{
    QFETCH(QString, actuator);
    QFETCH(int, delay);
    QFETCH(int, duration);
    QFETCH(int, first_address);
    QFETCH(int, second_address);

    auto server = start_server();
    QVERIFY2(server, qPrintable(_server_error));
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, server->port(),
              {{"rejector_enabled", true}, {"rejector_delay", delay}, {"rejector_duration", duration},
               {"siren_enabled", true}, {"siren_delay", delay}, {"siren_duration", duration},
               {"sorter_enabled", true}, {"sorter_count", 1}, {"sorter_delay", delay}});
    QVERIFY(relay._connect_relay_on_start());
    const int expected_writes = second_address ? 2 : 1; // the sorter writes once per group

    const double t0 = ModbusTestServer::now_s();
    if (actuator == QLatin1String("rejector"))
        relay._activate_rejector();
    else if (actuator == QLatin1String("siren"))
        relay._activate_siren();
    else
        relay._handle_sorter();
    // Scheduled: the caller does not wait for the relay.
    QCOMPARE(relay.pending_commands(), expected_writes);

    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), expected_writes, 5000);
    const auto writes = server->writes();
    QCOMPARE(addresses(writes), expected_writes == 2 ? QList<int>({first_address, second_address})
                                                     : QList<int>({first_address}));
    QCOMPARE(writes[0].function, 6);
    // Late is tolerated generously (a busy test machine); early never is.
    const double tolerance_ms = 150;
    const double first_ms = (writes[0].time_s - t0) * 1000;
    QVERIFY2(first_ms >= delay - 1 && first_ms < delay + tolerance_ms, qPrintable(QString::number(first_ms)));
    if (expected_writes == 2) {
        QCOMPARE(writes[1].function, 5);
        const double second_ms = (writes[1].time_s - t0) * 1000;
        QVERIFY2(second_ms >= delay + duration - 1 && second_ms < delay + duration + tolerance_ms,
                 qPrintable(QString::number(second_ms)));
    }
}

void TestRelay::overlappingRejectionsAreNotMerged()
{
    auto server = start_server();
    QVERIFY2(server, qPrintable(_server_error));
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    // Long enough that the three rejections are all raised before the first
    // pulse ends, also sanitized, under Wine or on a loaded machine.
    const int duration = 500;
    use_relay(window, server->port(),
              {{"rejector_enabled", true}, {"rejector_delay", 20}, {"rejector_duration", duration}});
    QVERIFY(relay._connect_relay_on_start());

    for (int i = 0; i < 3; ++i) {
        relay._activate_rejector();
        QTest::qWait(3);
    }
    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 6, 5000);
    QCOMPARE(addresses(server->writes()), QList<int>({1002, 1002, 1002, 1018, 1018, 1018}));
}

void TestRelay::sirenNeedsTheMasterSwitch()
{
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    window.relay_settings = {{"enabled", false}, {"siren_enabled", true}, {"rejector_enabled", true}};
    relay._activate_siren();
    QCOMPARE(relay.pending_commands(), 0);
    // The rejector does not look at the master switch; its commands drop out
    // later for want of a client.
    relay._activate_rejector();
    QCOMPARE(relay.pending_commands(), 2);
    QTRY_COMPARE(relay.pending_commands(), 0);
}

void TestRelay::sorterAlternatesAndRestartsWithRegister()
{
    auto server = start_server();
    QVERIFY2(server, qPrintable(_server_error));
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, server->port(), {{"sorter_enabled", true}, {"sorter_count", 3}, {"sorter_delay", 0}});
    QVERIFY(relay._connect_relay_on_start());

    for (int code = 1; code <= 12; ++code) {
        relay._handle_sorter();
        QCOMPARE(window.sorter_counter, code % 3);
    }
    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 4, 5000);
    QCOMPARE(addresses(server->writes()), QList<int>({1004, 1050, 1004, 1050}));
    QCOMPARE(server->writes()[1].function, 5);
    QCOMPARE(server->writes()[2].function, 6);

    // One more group leaves the coil next; a stop and a new start go back to
    // the register, as run control resets the sorter state.
    for (int code = 0; code < 3; ++code)
        relay._handle_sorter();
    QCOMPARE(window.sorter_state, 1);
    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 5, 5000);
    relay._disconnect_relay_on_stop();
    window.sorter_counter = 0;
    window.sorter_state = 0;
    QVERIFY(relay._connect_relay_on_start());
    for (int code = 0; code < 3; ++code)
        relay._handle_sorter();
    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 6, 5000);
    QCOMPARE(addresses(server->writes()).mid(4), QList<int>({1004, 1004}));
}

void TestRelay::sorterWithoutRelayStillCycles()
{
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    window.relay_settings = {{"enabled", false}, {"sorter_enabled", true}, {"sorter_count", 2},
                             {"sorter_use_xlsx", true}};
    for (int code = 1; code <= 5; ++code)
        relay._handle_sorter();
    QCOMPARE(window.sorter_counter, 1);
    QCOMPARE(window.sorter_state, 0);
    QCOMPARE(relay.pending_commands(), 0);

    window.relay_settings.insert("sorter_enabled", false);
    relay._handle_sorter();
    QCOMPARE(window.sorter_counter, 1);
}

void TestRelay::lineStopPausesAndSendsRegister()
{
    auto server = start_server();
    QVERIFY2(server, qPrintable(_server_error));
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, server->port(),
              {{"stopline_enabled", true}, {"stopline_bad_count", 3}, {"stopline_delay", 40}});
    QVERIFY(relay._connect_relay_on_start());
    window.is_running = true;

    relay._handle_stopline(false);
    relay._handle_stopline(false);
    relay._handle_stopline(true);
    QCOMPARE(window.bad_codes_counter, 0);
    relay._handle_stopline(false);
    relay._handle_stopline(false);
    QVERIFY(!window.is_paused);
    const double t0 = ModbusTestServer::now_s();
    relay._handle_stopline(false);
    QVERIFY(window.is_paused);
    QVERIFY(window.paused_by_stopline);
    QCOMPARE(window.bad_codes_counter, 0);
    QCOMPARE(events(window).last(), QStringLiteral("Линия остановлена из-за брака"));

    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 1, 5000);
    const auto write = server->writes().first();
    QCOMPARE(write.function, 6);
    QCOMPARE(write.address, 1005);
    QCOMPARE(write.value, 1);
    QVERIFY((write.time_s - t0) * 1000 >= 39);

    // The line stop does not need the relay.
    relay._disconnect_relay_on_stop();
    window.is_paused = window.paused_by_stopline = false;
    for (int i = 0; i < 3; ++i)
        relay._handle_stopline(false);
    QVERIFY(window.paused_by_stopline);
}

void TestRelay::commandsAfterDisconnectAreDropped()
{
    auto server = start_server();
    QVERIFY2(server, qPrintable(_server_error));
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, server->port(),
              {{"rejector_enabled", true}, {"rejector_delay", 0},
               {"rejector_duration", RelayActuators::stop_hold_ms + 2000}});
    QVERIFY(relay._connect_relay_on_start());

    // The pulse is longer than Stop lets a pulse under way run, so Stop's
    // own coils would end it; the dropped command leaves the queue at the
    // stop, not when it would have been due.
    ConsoleCapture console;
    relay._activate_rejector();
    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 1, 5000);
    relay._close_schedule();
    relay._disconnect_relay_on_stop();
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 0, 5000);
    QTest::qWait(100);
    QCOMPARE(addresses(server->writes()), QList<int>({1002}));
    QCOMPARE(console.lines(), QStringList({QStringLiteral("Команда отправлена на адрес 1002 (тип: register)")}));
}

void TestRelay::deadRelayNeverHoldsTheWindow_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QStringList>("console_lines");

    // The first pulse's start fails and its pack is named; its end is kept
    // and its output reported as possibly on; no later pulse begins while
    // that end is not acknowledged, and each of their packs is named.
    const auto named = [](int pack) {
        return QStringLiteral("Упаковка могла пройти без отбраковки (реле не успело): pack-%1").arg(pack);
    };
    const QString may_be_on =
        QStringLiteral("Отбраковщик: реле не подтвердило команду на адрес 1018, выход может оставаться включенным");
    const QString timed_out = QStringLiteral("Connection timed out");
    const QString exception = QStringLiteral("исключение Modbus 2 (Illegal data address)");
    const QString blocked = QStringLiteral("Ошибка отправки команды на реле: реле не подтвердило выключение выхода: ");
    QTest::addRow("answers nothing")
        << "silent"
        << QStringList{"Ошибка отправки команды на реле: " + timed_out, named(0),
                       "Ошибка отправки команды на реле: " + timed_out, may_be_on,
                       blocked + timed_out, named(1), blocked + timed_out, named(2)};
    QTest::addRow("answers with exceptions")
        << "exception"
        << QStringList{"Ошибка отправки команды на адрес 1002 (тип: register): " + exception, named(0),
                       "Ошибка отправки команды на адрес 1018 (тип: coil): " + exception, may_be_on,
                       blocked + exception, named(1), blocked + exception, named(2)};
}

void TestRelay::deadRelayNeverHoldsTheWindow()
{
    QFETCH(QString, peer);
    QFETCH(QStringList, console_lines);

    std::unique_ptr<ModbusTestServer> server;
    QTcpServer silent; // accepts through the kernel's backlog, never answers
    int port = 0;
    if (peer == QLatin1String("silent")) {
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        port = silent.serverPort();
    } else {
        server = start_server(ModbusTestServer::Mode::Exception);
        QVERIFY(server);
        port = server->port();
    }
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    // Every pulse is attempted however late: this test is about the window.
    use_relay(window, port, {{"rejector_enabled", true}, {"rejector_delay", 0}, {"rejector_duration", 0},
                             {"late_tolerance", 10000}});
    QVERIFY(relay._connect_relay_on_start());

    ConsoleCapture console;
    for (int rejection = 0; rejection < 3; ++rejection)
        relay._activate_rejector(QStringLiteral("pack-%1").arg(rejection), RelayWorker::Clock::now());
    // Every command is dealt with, each waiting for its time-out or its
    // exception, while this thread does not turn its event loop at all: the
    // window has no part in sending them. Only the kept end is left.
    QDeadlineTimer deadline(20000);
    while (relay.relay_client->queued() > 1 && !deadline.hasExpired())
        QThread::msleep(10);
    QCOMPARE(relay.relay_client->queued(), 1);
    // The outcome is printed once the window's loop turns again.
    QVERIFY(console.lines().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 1, 5000);
    QCOMPARE(console.lines(), console_lines);
}

void TestRelay::relayBackTakesTheNextCommand()
{
    // A relay that stops answering, then comes back on the same address.
    auto silent = std::make_unique<QTcpServer>();
    QVERIFY(silent->listen(QHostAddress::LocalHost, 0));
    const int port = silent->serverPort();
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, port, {{"rejector_enabled", true}, {"rejector_delay", 0}, {"rejector_duration", 0}});
    QVERIFY(relay._connect_relay_on_start());

    ConsoleCapture console;
    relay._activate_rejector();
    // The pulse's end is kept while the relay answers nothing.
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 1, 10000);
    close_with_reset(*silent);
    silent.reset();
    ModbusTestServer server;
    QVERIFY(server.start(port));

    // Back: the kept end goes first, then the next pulse.
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 0, 10000);
    relay._activate_rejector();
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 0, 10000);
    QCOMPARE(addresses(server.writes()), QList<int>({1018, 1002, 1018}));
    QCOMPARE(console.lines().filter("Команда отправлена"),
             QStringList({QStringLiteral("Команда отправлена на адрес 1018 (тип: coil)"),
                          QStringLiteral("Команда отправлена на адрес 1002 (тип: register)"),
                          QStringLiteral("Команда отправлена на адрес 1018 (тип: coil)")}));
    QVERIFY(relay.outputs_may_be_on().isEmpty());
}

void TestRelay::reconnectKeepsCommandsNotYetDue()
{
    // The settings dialog moves the relay during a run: a pulse begun on the
    // old relay ends there, at its time; a pulse not begun goes to the new.
    auto first = start_server();
    auto second = start_server();
    QVERIFY(first && second);
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, first->port(), {{"rejector_enabled", true}, {"rejector_delay", 0}, {"rejector_duration", 1000}});
    QVERIFY(relay._connect_relay_on_start());

    const double t0 = ModbusTestServer::now_s();
    relay._activate_rejector();
    QVERIFY(first->wait_for_writes(1));
    window.relay_settings.insert("rejector_delay", 1500);
    relay._activate_rejector();
    relay._disconnect_relay_on_stop();
    use_relay(window, second->port(), {{"rejector_enabled", true}});
    QVERIFY(relay._connect_relay_on_start());
    QVERIFY(first->wait_for_writes(2));
    QVERIFY(second->wait_for_writes(2));
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 0, 5000);
    QCOMPARE(addresses(first->writes()), QList<int>({1002, 1018}));
    QCOMPARE(addresses(second->writes()), QList<int>({1002, 1018}));
    QVERIFY((first->writes()[1].time_s - t0) * 1000 >= 999);
    QVERIFY((second->writes()[0].time_s - t0) * 1000 >= 1499);
}

void TestRelay::reconnectSendsNothingOnTheWindowThread()
{
    // The old relay answers nothing and three pulses are due at once: the
    // window hands them to the new connection instead of waiting out three
    // times two time-outs, and the new relay gets them (late, so only their
    // deadline decides: the generous tolerance lets them through).
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    auto second = start_server();
    QVERIFY2(second, qPrintable(_server_error));
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, silent.serverPort(),
              {{"rejector_enabled", true}, {"rejector_delay", 0}, {"rejector_duration", 0}});
    QVERIFY(relay._connect_relay_on_start());
    for (int i = 0; i < 3; ++i)
        relay._activate_rejector(QStringLiteral("code %1").arg(i), RelayWorker::Clock::now());

    QElapsedTimer took;
    took.start();
    relay._disconnect_relay_on_stop();
    use_relay(window, second->port());
    QVERIFY(relay._connect_relay_on_start());
    // At most the one write already on its way to the old relay is waited for.
    QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));
    // The pulse under way on the old relay stays there, which goes on trying
    // its end in the background; the others go to the new relay whole. The
    // queue empties as the last write leaves, a moment before the server has
    // read it, so wait on what the server received.
    const auto settled = [&] {
        const QList<int> received = addresses(second->writes());
        return received == QList<int>({1002, 1018, 1002, 1018})
            || received == QList<int>({1002, 1018, 1002, 1018, 1002, 1018});
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 0, RelayActuators::retire_bound_ms + 5000);
}

void TestRelay::stopDropsWhatFallsDueAfterIt()
{
    // A pulse still running when Stop is pressed runs to its end (within
    // Stop's hold), which Stop's 1018 joins; then the rest of Stop's coils.
    // Whatever else of the batch falls due after the press is dropped.
    auto server = start_server();
    QVERIFY(server);
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, server->port(), {{"rejector_enabled", true}, {"rejector_delay", 0}, {"rejector_duration", 1000},
                                       {"stopline_enabled", true}, {"stopline_bad_count", 1}, {"stopline_delay", 30}});
    QVERIFY(relay._connect_relay_on_start());

    relay._activate_rejector();
    QVERIFY(server->wait_for_writes(1));
    // Due in 30 ms and in 0: the press takes both back, whatever the worker
    // was about to do.
    relay._handle_stopline(false);
    relay._activate_rejector();
    relay._close_schedule();
    // The batch's own commands scheduled after the press go nowhere.
    relay._activate_rejector();
    relay._queue_relay_command(1066, 1, QStringLiteral("coil"));
    relay._queue_coil_group({1018, 1034, 1050, 1066});
    relay._disconnect_relay_on_stop();
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 0, 5000);
    QTest::qWait(100);
    const QList<int> received = addresses(server->writes());
    // The second pulse may have begun in the moment before the press; it
    // ends too. Nothing else of the batch went out.
    QVERIFY2(received == QList<int>({1002, 1018, 1034, 1050, 1066})
                 || received == QList<int>({1002, 1002, 1018, 1018, 1034, 1050, 1066}),
             qPrintable(QString::number(received.size())));
}

void TestRelay::lateCommands_data()
{
    QTest::addColumn<QList<Planned>>("plan");
    QTest::addColumn<QStringList>("outcome");
    QTest::addColumn<QList<int>>("written");

    // Tolerance 200 ms; "late" is a second overdue, "in time" 50 ms.
    QTest::addRow("rejector in time, both writes")
        << QList<Planned>{{Kind::Rejector, 1002, -50}, {Kind::RejectorEnd, 1018, -40, 1}}
        << QStringList{"sent", "sent"} << QList<int>{1002, 1018};
    QTest::addRow("rejector too late: neither write")
        << QList<Planned>{{Kind::Rejector, 1002, -1000}, {Kind::RejectorEnd, 1018, 30, 1}}
        << QStringList{"late", "dropped"} << QList<int>{};
    QTest::addRow("an end whose first went out follows however late")
        << QList<Planned>{{Kind::RejectorEnd, 1018, -5000, 0, true}}
        << QStringList{"sent"} << QList<int>{1018};
    QTest::addRow("overdue alarms sound once")
        << QList<Planned>{{Kind::Column, 1003, -1500}, {Kind::ColumnEnd, 1034, -1400, 1},
                          {Kind::Column, 1003, -1000}, {Kind::ColumnEnd, 1034, -900, 3}}
        << QStringList{"dropped", "dropped", "sent", "sent"} << QList<int>{1003, 1034};
    QTest::addRow("an overdue alarm alone still sounds")
        << QList<Planned>{{Kind::Column, 1003, -1500}, {Kind::ColumnEnd, 1034, -1400, 1}}
        << QStringList{"sent", "sent"} << QList<int>{1003, 1034};
    QTest::addRow("line stop and sorter go late")
        << QList<Planned>{{Kind::LineStop, 1005, -3000}, {Kind::Sorter, 1004, -2000}}
        << QStringList{"sent", "sent"} << QList<int>{1005, 1004};
    QList<Planned> backlog;
    QStringList backlog_outcome;
    QList<int> backlog_written;
    for (int i = 0; i < RelayWorker::most_overdue_sorter + 3; ++i) {
        const int address = i % 2 ? 1050 : 1004;
        backlog.append({Kind::Sorter, address, -3000 + i * 10});
        backlog_outcome << (i < 3 ? "given up" : "sent");
        if (i >= 3)
            backlog_written << address;
    }
    QTest::addRow("the sorter's overdue backlog is bounded, oldest first out")
        << backlog << backlog_outcome << backlog_written;
}

void TestRelay::lateCommands()
{
    QFETCH(QList<Planned>, plan);
    QFETCH(QStringList, outcome);
    QFETCH(QList<int>, written);

    auto server = start_server();
    QVERIFY2(server, qPrintable(_server_error));
    RelayWorker worker(QStringLiteral("127.0.0.1"), server->port(), [] {}, std::chrono::milliseconds(200));
    // Queued before the thread runs, so every command is judged as planned.
    const auto now = RelayWorker::Clock::now();
    quint64 id = 0;
    for (const Planned &step : plan) {
        RelayWorker::Command command;
        command.address = step.address;
        command.coil = step.address == 1018 || step.address == 1034 || step.address == 1050;
        command.due = now + std::chrono::milliseconds(step.due_ms);
        command.id = ++id;
        command.kind = step.kind;
        command.link = quint64(step.link);
        command.first_went_out = step.first_went_out;
        command.code = QStringLiteral("code %1").arg(id);
        worker.post(command);
    }
    QCOMPARE(worker.start(nullptr), RelayWorker::ConnectStatus::Connected);
    QTRY_COMPARE_WITH_TIMEOUT(worker.queued(), 0, 5000);
    worker.stop(RelayWorker::Ending::SendQueued);

    QMap<quint64, QString> by_id;
    for (const RelayWorker::Result &result : worker.take_results())
        by_id.insert(result.command.id, status_name(result.status));
    QCOMPARE(QStringList(by_id.values()), outcome);
    if (!written.isEmpty())
        QVERIFY(server->wait_for_writes(int(written.size())));
    QTest::qWait(50);
    QCOMPARE(addresses(server->writes()), written);
}

void TestRelay::coilGroupTriesEveryCoil()
{
    // A relay that takes the request and never answers: every coil of the
    // group is tried, each waiting out its time-out, within Stop's wait; each
    // output is reported once as possibly on, and once more the connection
    // ends without the relay having acknowledged it.
    ModbusServerThread silent(ModbusServerThread::Mode::Silent);
    QCOMPARE(silent.error(), QString());
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, silent.port());
    QVERIFY(relay._connect_relay_on_start());
    const int first_event = window.events_table->rowCount();
    ConsoleCapture console;
    const RelayActuators::CoilGroup group = relay._queue_coil_group({1018, 1034, 1050, 1066});
    QElapsedTimer took;
    took.start();
    QCOMPARE(relay._wait_for_coils(group, 1500), (QList<int>{1018, 1034, 1050, 1066}));
    QVERIFY2(took.elapsed() < 2000, qPrintable(QString::number(took.elapsed())));
    QVERIFY2(silent.requests() >= 4, qPrintable(QString::number(silent.requests())));
    relay._close_schedule();
    relay._disconnect_relay_on_stop();
    QCOMPARE(relay.pending_commands(), 0);
    const QString timed_out = QStringLiteral("Ошибка отправки команды на реле: Connection timed out");
    QCOMPARE(console.lines().filter(timed_out).size(), 4);
    QCOMPARE(events(window).mid(first_event),
             (QStringList{"Отбраковщик: реле не подтвердило команду на адрес 1018, выход может оставаться включенным",
                          "Светозвуковая колонна: реле не подтвердило команду на адрес 1034, выход может оставаться "
                          "включенным",
                          "Сортер: реле не подтвердило команду на адрес 1050, выход может оставаться включенным",
                          "Стоп линии: реле не подтвердило команду на адрес 1066, выход может оставаться включенным",
                          "Подключение к реле закрыто"}));
    QCOMPARE(relay.outputs_may_be_on(), (QList<int>{1018, 1034, 1050, 1066}));
}

void TestRelay::outageSendsNothingLate()
{
    // The relay stops answering for a while as bad codes keep coming (one
    // every 20 ms), then it is back. No pulse may begin later than its due
    // time plus the tolerance, at the relay or by the station's own clock;
    // every pulse given up is named once; the queue does not grow with the
    // outage.
    auto silent = std::make_unique<QTcpServer>();
    QVERIFY(silent->listen(QHostAddress::LocalHost, 0));
    const int port = silent->serverPort();
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, port, {{"rejector_enabled", true}, {"rejector_delay", 100}, {"rejector_duration", 20},
                             {"late_tolerance", 50}});
    QVERIFY(relay._connect_relay_on_start());
    const double tolerance_s = 0.050;

    ConsoleCapture console;
    QHash<QString, double> due_s; // code → due time on the test server's clock
    int most_queued = 0;
    int next = 0;
    auto reject = [&] {
        const QString code = QStringLiteral("bad-%1").arg(++next);
        const auto received = RelayWorker::Clock::now();
        due_s.insert(code, std::chrono::duration<double>(received.time_since_epoch()).count() + 0.100);
        relay._activate_rejector(code, received);
        most_queued = std::max(most_queued, relay.relay_client->queued());
    };
    auto reject_for = [&](int ms) {
        QElapsedTimer running;
        running.start();
        while (running.elapsed() < ms) {
            reject();
            QTest::qWait(20);
        }
    };

    reject_for(1500); // the relay takes requests and answers none
    // Gone: each connect is refused.
    close_with_reset(*silent);
    silent.reset();
    auto server = std::make_unique<ModbusTestServer>();
    QVERIFY2(server->start(port), qPrintable(server->error()));
    reject_for(1000); // back
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 0, 10000);

    // The silent second and a half at this rate queues about 150 commands
    // when nothing falls away; here no more than the pulses of one try of
    // the kept end (a connect and a write, two time-outs, then the pause
    // before the next try), the tolerance and the delay ever wait.
    QVERIFY2(most_queued < 120, qPrintable(QString::number(most_queued)));
    QCOMPARE(relay.late_rejector_starts(), 0);

    // Each pulse given up is named once, by its code.
    const QStringList named = console.lines().filter(QStringLiteral("Упаковка могла пройти без отбраковки"));
    QCOMPARE(int(named.size()), relay.given_up_rejector_pulses());
    QSet<QString> named_codes;
    for (const QString &line : named) {
        const QString code = line.section(QStringLiteral(": "), -1);
        QVERIFY2(due_s.contains(code) && !named_codes.contains(code), qPrintable(line));
        named_codes.insert(code);
    }
    QVERIFY(!named_codes.isEmpty());

    // What reached the relay once it was back began in time: each register
    // write matches a pulse due no earlier than the tolerance before it. The
    // margin is for the test server's own record of the write, which a busy
    // machine delays; a backlog sent on the relay's return would be late by
    // seconds.
    const double margin_s = 0.250;
    QList<double> dues = due_s.values();
    std::sort(dues.begin(), dues.end());
    int begun = 0;
    for (const ModbusTestServer::Write &write : server->writes()) {
        if (write.address != 1002)
            continue;
        ++begun;
        const auto match = std::find_if(dues.begin(), dues.end(), [&](double due) {
            return due - 0.005 <= write.time_s && write.time_s <= due + tolerance_s + margin_s;
        });
        QVERIFY2(match != dues.end(), qPrintable(QString::number(write.time_s, 'f', 3)));
        dues.erase(match);
    }
    QVERIFY(begun > 0);
}

void TestRelay::aPulseEndsAndItsPackIsNamedWhenItMayHavePassed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("duration");
    // The relay's lines of the event log, in order.
    QTest::addColumn<QStringList>("lines");

    const QString named = QStringLiteral("Упаковка могла пройти без отбраковки (реле не успело): pack-1");
    const QString may_be_on =
        QStringLiteral("Отбраковщик: реле не подтвердило команду на адрес 1018, выход может оставаться включенным");
    const QString off = QStringLiteral("Отбраковщик: выход выключен, реле подтвердило команду на адрес 1018");
    QTest::addRow("an end lost to a time-out, then the relay back") << "lose end" << 50 << QStringList{may_be_on, off};
    QTest::addRow("an end lost to a reset") << "reset end" << 50 << QStringList{may_be_on, off};
    QTest::addRow("the idle connection closed before a start") << "idle close" << 50 << QStringList{};
    QTest::addRow("a start answered with an exception") << "exception start" << 50 << QStringList{named};
    QTest::addRow("a connect slower than the tolerance") << "slow connect" << 50 << QStringList{named};
    QTest::addRow("two packs closer together than the pulse") << "overlap" << 200 << QStringList{};
    QTest::addRow("Stop with its first coil lost")
        << "stop" << 1000 << QStringList{may_be_on, off};
    QTest::addRow("the dialog's reconnect to a disabled relay while a pulse is on")
        << "reconnect disabled" << 300 << QStringList{"Подключение к реле закрыто", "Реле отключено в настройках"};
}

void TestRelay::aPulseEndsAndItsPackIsNamedWhenItMayHavePassed()
{
    QFETCH(QString, fault);
    QFETCH(int, duration);
    QFETCH(QStringList, lines);

    RelayFixture relay_module;
    QCOMPARE(relay_module.error(), QString());
    using Fault = RelayFixture::Fault;
    if (fault == QLatin1String("slow connect"))
        relay_module.accept_after(150);
    MainWindow window;
    RelayActuators &relay = *window.relay_actuators;
    use_relay(window, relay_module.port(),
              {{"rejector_enabled", true}, {"rejector_delay", 0}, {"rejector_duration", duration},
               {"late_tolerance", 50}});
    QVERIFY(relay._connect_relay_on_start());
    const int first_event = window.events_table->rowCount();

    if (fault == QLatin1String("idle close") || fault == QLatin1String("slow connect")) {
        // The relay drops the connection while nothing is sent; the station's
        // next request needs a new one.
        relay_module.close_idle_after(100);
        QTest::qWait(400);
        QCOMPARE(relay_module.connections(), 1);
    }
    if (fault == QLatin1String("lose end"))
        relay_module.fault_on(2, Fault::Lose);
    if (fault == QLatin1String("reset end"))
        relay_module.fault_on(2, Fault::Reset);
    if (fault == QLatin1String("exception start"))
        relay_module.fault_on(1, Fault::Exception);

    relay._activate_rejector(QStringLiteral("pack-1"), RelayWorker::Clock::now());
    if (fault == QLatin1String("overlap")) {
        // The second pack reaches the rejector while the first pulse is on.
        QTRY_COMPARE_WITH_TIMEOUT(relay_module.on(QStringLiteral("rejector")), true, 5000);
        QTest::qWait(120);
        relay._activate_rejector(QStringLiteral("pack-2"), RelayWorker::Clock::now());
    }
    if (fault == QLatin1String("stop")) {
        QTRY_COMPARE_WITH_TIMEOUT(relay_module.on(QStringLiteral("rejector")), true, 5000);
        relay_module.fault_on(1, Fault::Lose);
        relay._close_schedule();
        const RelayActuators::CoilGroup group = relay._queue_coil_group({1018, 1034, 1050, 1066});
        // Every coil is tried whatever the first did; the lost one again.
        QCOMPARE(relay._wait_for_coils(group, 3000), QList<int>{});
        QCOMPARE(relay_module.acted().mid(1), (QList<int>{1034, 1050, 1066, 1018}));
    }
    if (fault == QLatin1String("reconnect disabled")) {
        QTRY_COMPARE_WITH_TIMEOUT(relay_module.on(QStringLiteral("rejector")), true, 5000);
        relay._disconnect_relay_on_stop();
        window.relay_settings.insert("enabled", false);
        QVERIFY(!relay._connect_relay_on_start());
    }
    QTRY_COMPARE_WITH_TIMEOUT(relay.pending_commands(), 0, 10000);
    if (fault == QLatin1String("stop"))
        relay._disconnect_relay_on_stop();

    QVERIFY(!relay_module.on(QStringLiteral("rejector")));
    // Whole pulses, however late they began; Stop lets one under way end.
    for (const double on_ms : relay_module.on_times_ms(QStringLiteral("rejector")))
        QVERIFY2(on_ms >= duration - 5, qPrintable(QString::number(on_ms)));
    // Each pack's own pulse, also when a later one began while it was on.
    for (const double held_ms : relay_module.held_after_each_start_ms(QStringLiteral("rejector")))
        QVERIFY2(held_ms >= duration - 5, qPrintable(QString::number(held_ms)));
    QStringList relay_lines = events(window).mid(first_event);
    relay_lines.removeAll(QStringLiteral("Подключение к реле закрыто"));
    if (fault == QLatin1String("reconnect disabled"))
        relay_lines = events(window).mid(first_event);
    QCOMPARE(relay_lines, lines);
    QVERIFY(relay.outputs_may_be_on().isEmpty());
}

void TestRelay::timerResolutionOnWindows()
{
#ifdef Q_OS_WIN
    TimerResolution resolution;
    QVERIFY(resolution.raised());
#else
    QSKIP("the timer resolution is asked for on Windows only");
#endif
}

TESSARIN_TEST_MAIN(TestRelay)
#include "tst_relay.moc"
