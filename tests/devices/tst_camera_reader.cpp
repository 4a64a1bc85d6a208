// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <ctime>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <windows.h>
#else
#  include <sys/socket.h>
#endif

#include "StuckListener.h"
#include "SignalLog.h"
#include "TestEnvironment.h"
#include "devices/DataSignals.h"
#include "devices/DeviceManager.h"

namespace {
// Settings holding a camera section and nothing else, so a start with them runs the camera reader
// without a scanner.
SettingsMap camera_map(int port, const QString &terminator = QStringLiteral("@"))
{
    SettingsMap camera{{"enabled", true}, {"ip", "127.0.0.1"}, {"port", port},
                       {"terminator", terminator}, {"separator", "|"}};
    return SettingsMap{{"tcp_camera", camera}};
}

// Sends an RST instead of a FIN when the socket is closed.
void reset_connection(QTcpSocket *socket)
{
    linger lin{1, 0};
#ifdef Q_OS_WIN
    ::setsockopt(SOCKET(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char *>(&lin), sizeof lin);
#else
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
#endif
    // abort() closes the descriptor at once and discards unsent data, so the linger option has to
    // be set before it.
    socket->abort();
}

// The reader reports the system's text for a socket error: of a Windows
// Sockets code there, of an errno value elsewhere.
#ifdef Q_OS_WIN
constexpr int REFUSED = WSAECONNREFUSED;
constexpr int TIMED_OUT = WSAETIMEDOUT;
constexpr int RESET = WSAECONNRESET;
// Windows Sockets codes are system error codes that qt_error_string() can look up; strerror()
// knows errno values.
QString socket_error_text(int error) { return qt_error_string(error); }
#else
constexpr int REFUSED = ECONNREFUSED;
constexpr int TIMED_OUT = ETIMEDOUT;
constexpr int RESET = ECONNRESET;
QString socket_error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }
#endif

// CPU time used so far by all threads of the process, the reader's included. Useful as a
// difference between two calls.
double process_cpu_seconds()
{
#ifdef Q_OS_WIN
    // clock() counts wall time on Windows; the process times count the CPU.
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    // A FILETIME is a 64-bit count of 100 ns units in two halves, hence the shift and the division
    // by 1e7 to get seconds.
    const auto ticks = [](const FILETIME &t) {
        return double((quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7;
#else
    return double(std::clock()) / CLOCKS_PER_SEC;
#endif
}
} // namespace

// Runs a real DeviceManager against a server in this process, whose accepted socket plays the
// camera. The reader works on its own thread and its signals reach the log through this thread's
// event loop, so results are awaited with QTRY_ macros or qWait(), while a plain msleep() or
// wait() holds them back.
class TestCameraReader : public QObject
{
    Q_OBJECT

    QTcpSocket *accept(QTcpServer &server)
    {
        // A connection may already be pending if the event loop ran earlier, so that is checked
        // before waiting. The socket returned belongs to the server; it is null after 3 seconds
        // without a connection.
        if (!server.hasPendingConnections() && !server.waitForNewConnection(3000))
            return nullptr;
        return server.nextPendingConnection();
    }

    // Returns why the bytes did not leave, empty when they did.
    QString send(QTcpSocket *peer, const QByteArray &bytes)
    {
        // write() may merely buffer the bytes; waitForBytesWritten() pushes them out without a
        // return to the event loop.
        if (peer->write(bytes) != bytes.size() || !peer->waitForBytesWritten(1000))
            return QStringLiteral("camera peer: ") + peer->errorString();
        return {};
    }

private Q_SLOTS:
    void delivers_messages_in_order()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        // With CR LF as the terminator, the "@" sent below is ordinary text.
        manager.start_devices(camera_map(server.serverPort(), QStringLiteral("\r\n")));
        QCOMPARE(manager.scanner_thread, nullptr);
        QVERIFY(manager.camera_thread);

        QTcpSocket *peer = accept(server);
        QVERIFY(peer);
        QTRY_COMPARE(log.status,
                     QStringList{QStringLiteral("Камера подключена: 127.0.0.1:%1").arg(server.serverPort())});
        // Two messages, two blank ones that must vanish, and "C1" with the first half of its
        // terminator.
        QCOMPARE(send(peer, "A1|A2\r\nB1\r\n \r\n\r\nC1\r"), QString());
        // Pauses make separate receives likely; the framing must not care.
        QTest::qWait(150);
        // The LF completes "C1". Then comes a whole К (D0 9A) and the first byte of Ж (D0 96).
        QCOMPARE(send(peer, "\n\xd0\x9a\xd0"), QString());
        QTest::qWait(150);
        // 96 completes the Ж, so the fourth message is "КЖ@"; "unfinished" has no terminator and
        // must not appear.
        QCOMPARE(send(peer, "\x96@\r\nunfinished"), QString());
        QTRY_COMPARE(log.camera, (QStringList{"A1|A2", "B1", "C1", QString::fromUtf8("КЖ@")}));

        manager.stop_devices();
        // wait() blocks this thread, so the reader has to finish without any event being handled
        // here.
        QVERIFY(manager.camera_thread->wait(1500));
        // The unterminated rest is never emitted, and Stop adds no status.
        QCOMPARE(log.camera.size(), 4);
        QCOMPARE(log.status.size(), 1);
    }

    void connect_failure_is_reported()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        // Listening and closing again yields a port that was free a moment ago and has no
        // listener, so the connect is refused.
        const int closed_port = probe.serverPort();
        probe.close();

        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(camera_map(closed_port));
        QTRY_COMPARE(log.status, QStringList{QStringLiteral("Ошибка подключения к камере: ")
                                             + socket_error_text(REFUSED)});
        // stop_devices() is not called: a failed connect ends the reader thread by itself.
        QVERIFY(manager.camera_thread->wait(1000));
    }

    void connect_time_out_is_reported()
    {
        StuckListener stuck;
        QCOMPARE(stuck.error(), QString());
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        QElapsedTimer timer;
        timer.start();
        manager.start_devices(camera_map(stuck.port()));
        QTRY_COMPARE_WITH_TIMEOUT(log.status.size(), 1, 3000);
        // The error must carry the system's time-out text although it is the reader that gives up.
        QCOMPARE(log.status.first(), QStringLiteral("Ошибка подключения к камере: ")
                                         + socket_error_text(TIMED_OUT));
        // The lower bound shows that the reader did wait for the connection, the upper one that it
        // gives up by itself after about a second and not after the system's far longer time-out.
        QVERIFY2(timer.elapsed() >= 900 && timer.elapsed() < 2000, QByteArray::number(timer.elapsed()));
    }

    void reset_ends_the_reader()
    {
        if (TestEnvironment::underWine())
            QSKIP("Wine 8.0 does not hand a connection reset (RST) on loopback to a Windows program");
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(camera_map(server.serverPort()));
        QTcpSocket *peer = accept(server);
        QVERIFY(peer);
        // A delivered message proves that the reader is past connecting, so the reset below meets
        // it while it reads.
        QCOMPARE(send(peer, "X@"), QString());
        QTRY_COMPARE(log.camera, QStringList{"X"});

        reset_connection(peer);
        // The first status is the successful connection, the second the error.
        QTRY_COMPARE(log.status.size(), 2);
        QCOMPARE(log.status.at(1), QStringLiteral("Ошибка камеры: ")
                                       + socket_error_text(RESET));
        QVERIFY(manager.camera_thread->wait(1000));
        // The run itself goes on until Stop.
        QVERIFY(manager.is_running);
    }

    void invalid_utf8_ends_the_reader()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(camera_map(server.serverPort()));
        QTcpSocket *peer = accept(server);
        QVERIFY(peer);
        // FF can never occur in UTF-8. The "@" after it must not turn the bytes into a message.
        QCOMPARE(send(peer, "\xff\xfe@"), QString());
        QTRY_COMPARE(log.status.size(), 2);
        QCOMPARE(log.status.at(1),
                 QStringLiteral("Ошибка камеры: получены байты, не являющиеся текстом UTF-8"));
        QVERIFY(manager.camera_thread->wait(1000));
        QVERIFY(log.camera.isEmpty());
    }

    void orderly_close_leaves_the_reader_waiting_without_spinning()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(camera_map(server.serverPort()));
        QTcpSocket *peer = accept(server);
        QVERIFY(peer);
        QCOMPARE(send(peer, "last@"), QString());
        QTRY_COMPARE(log.camera, QStringList{"last"});
        // The peer closes in an orderly way, with a FIN. From then on the reader's socket counts
        // as readable and yields zero bytes, so a loop that just polled and received would spin.
        peer->disconnectFromHost();

        const double cpu_before = process_cpu_seconds();
        QTest::qWait(1000);
        const double cpu_used = process_cpu_seconds() - cpu_before;
        // Less than 0.1 s of CPU in about 1 s of waiting, for the whole process: a spinning reader
        // would use close to a full second.
        QVERIFY2(cpu_used < 0.1, QByteArray::number(cpu_used));
        QVERIFY(manager.camera_thread->isRunning());
        // The close is not reported: the connection status is still the only one, and the thread
        // runs on until Stop.
        QCOMPARE(log.status.size(), 1);

        manager.stop_devices();
        QVERIFY(manager.camera_thread->wait(1000));
        QCOMPARE(log.status.size(), 1);
    }

    void endless_text_is_capped_and_reading_goes_on()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(camera_map(server.serverPort()));
        QTcpSocket *peer = accept(server);
        QVERIFY(peer);
        // 1 MiB plus 4096 characters without a terminator exceeds the limit of 1048576. The "@"
        // sent next ends the dropped text, and "good" must come through. Both writes are buffered
        // and leave while QTRY runs the event loop.
        peer->write(QByteArray(1024 * 1024 + 4096, 'z'));
        peer->write("@good@");
        QTRY_COMPARE_WITH_TIMEOUT(log.camera, QStringList{"good"}, 10000);
        // One status for the connection and one for the drop: the overlong text is reported once,
        // however many receives it took.
        QCOMPARE(log.status.size(), 2);
        QCOMPARE(log.status.at(1),
                 QStringLiteral("Камера: сообщение без терминатора длиннее 1048576 символов отброшено"));
        QVERIFY(manager.camera_thread->isRunning());
    }

    // A camera that sends faster than the UI thread takes messages up: the
    // reader hands over only a bounded number and leaves the rest in the
    // socket, so nothing piles up in the event queue, and nothing is lost.
    void flood_waits_in_the_socket_not_in_the_event_queue()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(camera_map(server.serverPort()));
        QTcpSocket *peer = accept(server);
        QVERIFY(peer);
        // Waiting for the connection status first leaves nothing but messages to be queued for the
        // log while this thread sleeps.
        QTRY_COMPARE(log.status.size(), 1);

        // 5000 messages of 10 bytes, such as "CODE00042@", make 50,000 bytes. The number in each
        // shows a loss, a repeat or a change of order.
        constexpr int sent = 5000;
        QByteArray bytes;
        for (int i = 0; i < sent; ++i)
            bytes += "CODE" + QByteArray::number(i).rightJustified(5, '0') + '@';
        QCOMPARE(send(peer, bytes), QString());
        // This thread takes nothing up meanwhile: the reader has to wait.
        QThread::msleep(500);
        // Delivers what is queued for the log and nothing else; events for other receivers stay
        // queued. The log thus holds exactly what the reader handed over before it had to wait,
        // and the count in flight is still at its limit.
        QCoreApplication::sendPostedEvents(&log);
        QCOMPARE(log.camera.size(), DeviceManager::CAMERA_MESSAGES_IN_FLIGHT);
        QCOMPARE(manager.camera_delivery.in_flight(), DeviceManager::CAMERA_MESSAGES_IN_FLIGHT);

        // Now the event loop runs, messages are taken up and the reader goes on with the rest from
        // the socket.
        QTRY_COMPARE_WITH_TIMEOUT(log.camera.size(), sent, 20000);
        for (int i = 0; i < sent; ++i)
            QCOMPARE(log.camera.at(i), QStringLiteral("CODE%1").arg(i, 5, 10, QLatin1Char('0')));
        QCOMPARE(log.status.size(), 1);
    }

    void empty_terminator_falls_back_to_default()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(camera_map(server.serverPort(), QString()));
        QTcpSocket *peer = accept(server);
        QVERIFY(peer);
        QCOMPARE(send(peer, "A@B@"), QString());
        QTRY_COMPARE(log.camera, (QStringList{"A", "B"}));
        // There is no wait here: the test relies on this notice reaching the log ahead of the
        // messages.
        QCOMPARE(log.status.at(1), QStringLiteral("Камера: терминатор не задан, используется \"@\""));
    }

    void missing_keys_use_defaults()
    {
        // No address and port 0: the reader fails to connect instead of hanging.
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        // With "enabled" alone, address, port, terminator and separator are all absent from the
        // map.
        manager.start_devices(SettingsMap{{"tcp_camera", SettingsMap{{"enabled", true}}}});
        QTRY_COMPARE(log.status.size(), 1);
        // Just the beginning is compared, as the cause that follows is not fixed by this test.
        QVERIFY(log.status.first().startsWith(QStringLiteral("Ошибка подключения к камере: ")));
        QVERIFY(manager.camera_thread->wait(1500));
    }

    // The places where the reader can be blocked or busy when Stop comes: the pending connect, a
    // silent connection, a steady stream, and the limit on messages not yet taken up.
    void stop_is_noticed_in_every_state_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("connecting") << "connecting";
        QTest::newRow("idle") << "idle";
        QTest::newRow("reading") << "reading";
        QTest::newRow("waiting for the UI thread") << "waiting";
    }

    void stop_is_noticed_in_every_state()
    {
        QFETCH(QString, state);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        StuckListener stuck;
        QCOMPARE(stuck.error(), QString());
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(camera_map(state == "connecting" ? stuck.port() : server.serverPort()));

        QTcpSocket *peer = nullptr;
        if (state == "connecting") {
            // connect_time_out_is_reported() requires the connect to stay pending for at least 900
            // ms, so after 300 ms Stop still finds it unfinished.
            QTest::qWait(300);
        } else {
            peer = accept(server);
            QVERIFY(peer);
            // The connection status must be in before Stop, or this would test the connecting
            // state again.
            QTRY_COMPARE(log.status.size(), 1);
        }
        QTimer feeder;
        if (state == "reading") {
            // A steady stream that keeps every receive busy.
            connect(&feeder, &QTimer::timeout, peer, [peer] { peer->write(QByteArray(512, 'r') + "@"); });
            feeder.start(5);
            // Several messages have arrived, so the stream is flowing and Stop comes in the middle
            // of it.
            QTRY_VERIFY(log.camera.size() > 5);
        }
        if (state == "waiting") {
            // More than the reader may hand over, and this thread takes
            // nothing up: the reader waits, and must leave without its help.
            QCOMPARE(send(peer, QByteArray(4 * DeviceManager::CAMERA_MESSAGES_IN_FLIGHT, 'w').replace("w", "w@")), QString());
            QThread::msleep(300);
            // Four times the allowed number was sent. A count standing at the limit shows that the
            // reader has handed over all it may and is now held up.
            QCOMPARE(manager.camera_delivery.in_flight(), DeviceManager::CAMERA_MESSAGES_IN_FLIGHT);
        }

        // Started before stop_devices(), so the time that call takes counts towards the limit as
        // well.
        QElapsedTimer timer;
        timer.start();
        manager.stop_devices();
        // wait() keeps this thread from handling events, so no message is taken up that could
        // release the reader: it has to notice Stop while still at the limit.
        if (state == "waiting")
            QVERIFY(manager.camera_thread->wait(1100));
        // In the other states events go on being handled, so the feeder keeps sending while the
        // reader stops. The 3000 ms bound turns a hang into a failure of the check below.
        while (!manager.camera_thread->isFinished() && timer.elapsed() < 3000)
            QTest::qWait(10);
        QVERIFY2(timer.elapsed() < 1100, QByteArray::number(timer.elapsed()));
        // Stops the writes before the peer's state is examined, since the reader's end of the
        // connection is gone.
        feeder.stop();
        if (state == "connecting") {
            // Stopped before the connection was made: no connection status at all.
            QVERIFY(log.status.isEmpty());
        } else if (state == "reading" && TestEnvironment::underWine()) {
            // Closed with unread data, the socket resets the connection;
            // Wine 8.0 does not hand that reset to the peer.
        } else {
            // The socket goes with the reader.
            QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
        }
        // Once the reader has finished, the manager must not keep a pointer to its socket.
        QCOMPARE(manager.camera_socket.load(), nullptr);
    }

    void new_start_retires_the_earlier_reader()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(camera_map(server.serverPort()));
        // start_devices() below replaces camera_thread, so the first thread is remembered here to
        // be checked later.
        QThread *first = manager.camera_thread;
        // Taking up the first connection now ensures that the next one accepted is the second
        // reader's.
        QTcpSocket *first_peer = accept(server);
        QVERIFY(first_peer);

        // Stop and Start at once: the first reader must not read beside the second.
        manager.stop_devices();
        manager.start_devices(camera_map(server.serverPort()));
        QVERIFY(manager.camera_thread != first);
        // The first thread must end by itself within a second, and its object must still exist
        // after the second start.
        QVERIFY(first->wait(1000));
        QTcpSocket *second_peer = accept(server);
        QVERIFY(second_peer);
        // Sent on the second connection alone: one "only" in the log shows that the new reader
        // works and that it is delivered once.
        QCOMPARE(send(second_peer, "only@"), QString());
        QTRY_COMPARE(log.camera, QStringList{"only"});
        QVERIFY(manager.camera_thread->isRunning());
    }

    void destruction_does_not_wait_for_the_run()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        DataSignals hub;
        SignalLog log(&hub);
        QElapsedTimer timer;
        {
            // The inner scope destroys the manager while its reader is connected and idle, with no
            // stop_devices() before.
            DeviceManager manager(&hub);
            manager.start_devices(camera_map(server.serverPort()));
            QVERIFY(accept(server));
            QTRY_COMPARE(log.status.size(), 1);
            // Started as the last statement of the scope, so that what it measures is the
            // manager's destructor.
            timer.start();
        }
        QVERIFY2(timer.elapsed() < 1000, QByteArray::number(timer.elapsed()));
    }
};

TESSARIN_TEST_MAIN(TestCameraReader)
#include "tst_camera_reader.moc"
