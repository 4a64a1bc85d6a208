// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QFile>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "app/MainWindow.h"
#include "devices/DeviceConnectionChecker.h"
#include "devices/DeviceManager.h"

namespace {
// Puts the settings file where the window will look for it. An empty result means success, as the
// callers check, and the file must be written before the settings are loaded.
QString write_settings(const QByteArray &bytes)
{
    return TestEnvironment::writeFile(TestEnvironment::appDir() + "/settings.ini", bytes);
}

// Reads the message column, column 1, from the top row down, so the newest event comes last.
QStringList events(const MainWindow &window)
{
    QStringList out;
    for (int row = 0; row < window.events_table->rowCount(); ++row)
        out.append(window.events_table->item(row, 1)->text());
    return out;
}
} // namespace

// The main window's side of the devices: connection tests report into the
// event log, reader statuses arrive there through the signal hub.
class TestDeviceWiring : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void connection_tests_log_into_the_event_table()
    {
        QTcpServer camera;
        QVERIFY(camera.listen(QHostAddress::LocalHost));
        // The section names and values are as a user's file would have them, and the camera's port
        // is filled in before the text is encoded.
        QCOMPARE(write_settings(QStringLiteral("[TCP_Camera]\r\nenabled = True\r\nip = 127.0.0.1\r\nport = %1\r\n"
                                      "[COM_Scanner]\r\nenabled = True\r\nport = COM10\r\nbaudrate = 9600\r\n"
                                      "[Network_Relay]\r\nenabled = False\r\nip = 127.0.0.1\r\nport = 502\r\n")
                           .arg(camera.serverPort())
                           .toUtf8()), QString());
        ScriptedPrompter prompts;
        MainWindow window(&prompts);
        // Replaces the window's own checker to fix the list of ports. Capturing the window by
        // reference works because the window owns the checker.
        window.connection_checker = std::make_unique<DeviceConnectionChecker>(
            [&window](const QString &line) { window._add_event_to_table(line); },
            [] { return QStringList{"COM1", "COM3"}; });

        // Rows logged while the window was being built are skipped, so only the lines of this
        // check are compared.
        const int before = window.events_table->rowCount();
        QVERIFY(!window._test_device_connections(window._load_current_settings()));
        QCOMPARE(events(window).mid(before),
                 (QStringList{QStringLiteral("Проверка камеры 127.0.0.1:%1...").arg(camera.serverPort()),
                              "Камера: УСПЕХ - Успешное подключение", "Проверка сканера COM10...",
                              "Сканер: ОШИБКА - Порт COM10 не найден. Доступные порты: COM1, COM3",
                              "Проверка подключений завершена"}));

        const int after = window.events_table->rowCount();
        // The quiet run must give the same failure and leave the row count unchanged.
        QVERIFY(!window._test_device_connections(window._load_current_settings(), false));
        QCOMPARE(window.events_table->rowCount(), after);
    }

    void reader_statuses_reach_the_event_table()
    {
        QTcpServer camera;
        QVERIFY(camera.listen(QHostAddress::LocalHost));
        QCOMPARE(write_settings(QStringLiteral("[TCP_Camera]\r\nenabled = True\r\nip = 127.0.0.1\r\nport = %1\r\n"
                                      "terminator = @\r\n")
                           .arg(camera.serverPort())
                           .toUtf8()), QString());
        ScriptedPrompter prompts;
        // Held by pointer so that the test can destroy the window in the middle of a run; the
        // prompter is declared first and outlives it.
        auto window = std::make_unique<MainWindow>(&prompts);
        window->device_manager->start_devices(window->_load_current_settings());
        QVERIFY(camera.waitForNewConnection(3000));
        QTcpSocket *peer = camera.nextPendingConnection();
        // The status is reported from the reader through the signal hub and shows up only as the
        // event loop turns.
        QTRY_VERIFY(events(*window).contains(
            QStringLiteral("Камера подключена: 127.0.0.1:%1").arg(camera.serverPort())));
        // The settings have no scanner section, so no reader may be started for one.
        QCOMPARE(window->device_manager->scanner_thread, nullptr);

        // Closing the window during a run neither hangs nor leaves the reader behind.
        QElapsedTimer timer;
        timer.start();
        window.reset();
        QVERIFY2(timer.elapsed() < 1000, QByteArray::number(timer.elapsed()));
        // The peer belongs to the test's server and survives the window; its disconnect shows that
        // the reader's socket really closed.
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
    }
};

TESSARIN_TEST_MAIN(TestDeviceWiring)
#include "tst_device_wiring.moc"
