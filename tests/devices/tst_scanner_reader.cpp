// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include "PseudoTerminal.h"
#include "SignalLog.h"
#include "TestEnvironment.h"
#include "devices/ConnectionTester.h"
#include "devices/DataSignals.h"
#include "devices/DeviceManager.h"
#include "devices/ScannerReader.h"

namespace {
SettingsMap scanner_map(const QString &port)
{
    return SettingsMap{{"com_scanner", SettingsMap{{"enabled", true}, {"port", port}, {"baudrate", 9600}}}};
}
} // namespace

class TestScannerReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void delivers_lines_one_per_turn()
    {
#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
        PseudoTerminal pty;
        QVERIFY2(pty.ok(), qPrintable(pty.error()));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(scanner_map(pty.path()));
        QCOMPARE(manager.camera_thread, nullptr);
        QTRY_COMPARE(log.status, QStringList{QStringLiteral("Сканер подключен: ") + pty.path()});
        QVERIFY(pty.slave_open());

        // A burst in one write: every line arrives, in order, trimmed, without
        // the empty one, and at the polling pace rather than all at once.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(pty.write("  0104600\r\n\xd0\x9a\xd0\xbe\xd0\xb4\r\n\r\nthird\n"));
        QTRY_COMPARE(log.scanner, (QStringList{"0104600", QString::fromUtf8("Код"), "third"}));
        QVERIFY2(timer.elapsed() >= 250, QByteArray::number(timer.elapsed()));
        QCOMPARE(log.status.size(), 1);
    }

    // A byte-order mark is never part of a code: a scanner that puts one
    // before its text delivers the same code as one that does not.
    void byte_order_mark_is_dropped()
    {
#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
        PseudoTerminal pty;
        QVERIFY(pty.ok());
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(scanner_map(pty.path()));
        QTRY_COMPARE(log.status.size(), 1);

        QVERIFY(pty.write("\xEF\xBB\xBF" "CODE1\r\n \xEF\xBB\xBF" "CODE2\r\n\xEF\xBB\xBF\r\nCODE3\r\n"));
        QTRY_COMPARE(log.scanner, (QStringList{"CODE1", "CODE2", "CODE3"}));
    }

    void line_without_feed_arrives_after_the_read_time_out()
    {
#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
        PseudoTerminal pty;
        QVERIFY2(pty.ok(), qPrintable(pty.error()));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(scanner_map(pty.path()));
        QTRY_COMPARE(log.status.size(), 1);

        QElapsedTimer timer;
        timer.start();
        QVERIFY(pty.write("NOFEED"));
        QTRY_COMPARE_WITH_TIMEOUT(log.scanner, QStringList{"NOFEED"}, 3000);
        QVERIFY2(timer.elapsed() >= 900, QByteArray::number(timer.elapsed()));
    }

    // A line longer than any code is dropped with one status instead of being
    // held and passed on; the reader goes on and the next line comes whole.
    void overlong_line_is_dropped_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("delivered");
        QTest::addRow("at the bound") << int(ScannerReader::MAX_LINE_BYTES) << true;
        QTest::addRow("one byte over") << int(ScannerReader::MAX_LINE_BYTES) + 1 << false;
        QTest::addRow("a megabyte") << 1024 * 1024 << false;
    }

    void overlong_line_is_dropped()
    {
        QFETCH(int, length);
        QFETCH(bool, delivered);
#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
        PseudoTerminal pty;
        QVERIFY2(pty.ok(), qPrintable(pty.error()));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(scanner_map(pty.path()));
        QTRY_COMPARE(log.status.size(), 1);

        const QByteArray line(length, 'A');
        QVERIFY(pty.write(line + "\r\nNEXT\r\n"));
        QStringList expected{"NEXT"};
        if (delivered)
            expected.prepend(QString::fromLatin1(line));
        QTRY_COMPARE_WITH_TIMEOUT(log.scanner, expected, 10000);
        const QStringList dropped = log.status.filter(QStringLiteral("строка длиннее"));
        QCOMPARE(dropped.size(), delivered ? 0 : 1);
        if (!delivered)
            QCOMPARE(dropped.first(), QStringLiteral("Сканер: строка длиннее 8192 байт отброшена"));
        QCOMPARE(log.status.size(), 1 + dropped.size());
    }

    void failures_end_the_reader_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("port missing") << "missing";
        QTest::newRow("invalid UTF-8") << "invalid";
        QTest::newRow("line gone") << "hangup";
    }

    void failures_end_the_reader()
    {
        QFETCH(QString, situation);
#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
        PseudoTerminal pty;
        QVERIFY2(pty.ok(), qPrintable(pty.error()));
        const QString port = situation == "missing" ? QStringLiteral("/dev/no-such-scanner") : pty.path();
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(scanner_map(port));
        if (situation != "missing") {
            QTRY_COMPARE(log.status.size(), 1);
            if (situation == "invalid")
                QVERIFY(pty.write("ab\xff\xfe\n"));
            else
                pty.close_master();
        }
        QTRY_VERIFY(manager.scanner_thread->isFinished());
        // The reader's last status is queued to this thread; the thread may
        // have finished a moment before it is delivered.
        const QString error_prefix = QStringLiteral("Ошибка сканера: ");
        QTRY_VERIFY(!log.status.isEmpty() && log.status.last().startsWith(error_prefix));
        QVERIFY(log.scanner.isEmpty());
        const QString last = log.status.last();
        QVERIFY2(last.size() > error_prefix.size(), qPrintable(last));
        if (situation == "invalid") {
            QCOMPARE(last, QStringLiteral("Ошибка сканера: получены байты, не являющиеся текстом UTF-8"));
            // The port is let go, so the next Start can open it again.
            QVERIFY(!pty.slave_open());
        }
    }

    void stop_is_noticed_and_the_port_released_data()
    {
        QTest::addColumn<bool>("inside_read");
        QTest::newRow("idle") << false;
        QTest::newRow("waiting for the rest of a line") << true;
    }

    // ТЕСТ or СТАРТ right after СТОП opens the port again: Stop must not
    // return while the reader still holds it, and must not wait out the
    // reader's 1-second wait for the end of a partial line either.
    void stop_is_noticed_and_the_port_released()
    {
        QFETCH(bool, inside_read);
#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
        PseudoTerminal pty;
        QVERIFY2(pty.ok(), qPrintable(pty.error()));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        manager.start_devices(scanner_map(pty.path()));
        QTRY_COMPARE(log.status.size(), 1);
        if (inside_read) {
            QVERIFY(pty.write("partial"));
            QTest::qWait(300);
        }
        QElapsedTimer timer;
        timer.start();
        manager.stop_devices();
        const qint64 stop_ms = timer.elapsed();
        const ConnectionTester::Result reopened = ConnectionTester::test_com_connection(
            pty.path(), 9600, 3, [&pty] { return QStringList{pty.path()}; });
        QCOMPARE(reopened, ConnectionTester::Result(true, QStringLiteral("Порт успешно открыт")));
        QVERIFY(manager.scanner_thread->isFinished());
        QVERIFY2(stop_ms < 100, QByteArray::number(stop_ms));
        QVERIFY(!pty.slave_open());
        QCOMPARE(manager.scanner_serial.load(), nullptr);
        // The partial line is dropped, and Stop adds no status.
        QCoreApplication::processEvents();
        QVERIFY(log.scanner.isEmpty());
        QCOMPARE(log.status.size(), 1);

        // A new run reads from the same port at once.
        manager.start_devices(scanner_map(pty.path()));
        QTRY_COMPARE(log.status.size(), 2);
        QVERIFY(pty.write("NEXT\r\n"));
        QTRY_COMPARE(log.scanner, QStringList{"NEXT"});
    }

    void port_opened_after_stop_is_let_go()
    {
#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
        PseudoTerminal pty;
        QVERIFY2(pty.ok(), qPrintable(pty.error()));
        DataSignals hub;
        SignalLog log(&hub);
        DeviceManager manager(&hub);
        // Stop before the reader had a chance to open its port.
        manager.start_devices(scanner_map(pty.path()));
        manager.stop_devices();
        QVERIFY(manager.scanner_thread->wait(1500));
        QVERIFY(!pty.slave_open());
        QCOMPARE(manager.scanner_serial.load(), nullptr);
        // Nothing announces a connection that Stop has already ended.
        QCoreApplication::processEvents();
        QVERIFY(log.status.isEmpty());
    }

    void only_enabled_devices_start_data()
    {
        QTest::addColumn<SettingsMap>("devices");
        QTest::addColumn<bool>("scanner");
        QTest::addColumn<bool>("camera");
        const SettingsMap on{{"enabled", true}, {"port", "/dev/no-such-scanner"}};
        const SettingsMap off{{"enabled", false}, {"port", "/dev/no-such-scanner"}};
        const SettingsMap camera_on{{"enabled", true}, {"ip", "127.0.0.1"}, {"port", 1}};
        const SettingsMap camera_off{{"enabled", false}, {"ip", "127.0.0.1"}, {"port", 1}};
        QTest::newRow("scanner only") << SettingsMap{{"com_scanner", on}, {"tcp_camera", camera_off}} << true << false;
        QTest::newRow("camera only") << SettingsMap{{"com_scanner", off}, {"tcp_camera", camera_on}} << false << true;
        QTest::newRow("no enabled key") << SettingsMap{{"com_scanner", SettingsMap{{"port", "x"}}}} << false << false;
        QTest::newRow("empty map") << SettingsMap{} << false << false;
    }

    void only_enabled_devices_start()
    {
        QFETCH(SettingsMap, devices);
        QFETCH(bool, scanner);
        QFETCH(bool, camera);
        DataSignals hub;
        DeviceManager manager(&hub);
        manager.start_devices(devices);
        QVERIFY(manager.is_running);
        QCOMPARE(manager.scanner_thread != nullptr, scanner);
        QCOMPARE(manager.camera_thread != nullptr, camera);
    }
};

TESSARIN_TEST_MAIN(TestScannerReader)
#include "tst_scanner_reader.moc"
