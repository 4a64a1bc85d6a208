// SPDX-License-Identifier: MIT
#include "devices/DeviceConnectionChecker.h"

namespace {
// One entry of the device map, reduced to what a check needs. The defaults describe an absent
// device: disabled, with no settings.
struct Device
{
    bool enabled = false;
    SettingsMap settings;
};

// A missing key, an entry that is not a map and an entry without "enabled" all come back disabled,
// so the caller skips them alike.
Device device(const SettingsMap &devices, const QString &key)
{
    Device d;
    if (!devices.contains(key))
        return d;
    d.settings = devices.value(key).toMap();
    d.enabled = d.settings.value(QStringLiteral("enabled"), false).toBool();
    return d;
}

QString status_word(bool passed)
{
    return passed ? QStringLiteral("УСПЕХ") : QStringLiteral("ОШИБКА");
}
} // namespace

DeviceConnectionChecker::DeviceConnectionChecker(EventSink log_event,
                                                 ConnectionTester::PortLister list_ports)
    : _log_event(std::move(log_event)), _list_ports(std::move(list_ports))
{
}

// The checks run one after another on the calling thread and block it until each has its result. A
// failed device does not end the run, so one pass reports on every enabled device.
bool DeviceConnectionChecker::_test_device_connections(const SettingsMap &devices, bool show_messages)
{
    // Only the lines are optional: with show_messages false or an empty sink the checks still run
    // and count.
    const auto log = [&](const QString &line) {
        if (show_messages && _log_event)
            _log_event(line);
    };
    bool all_passed = true;

    const Device camera = device(devices, QStringLiteral("tcp_camera"));
    if (camera.enabled) {
        const QString ip = camera.settings.value(QStringLiteral("ip"), QString()).toString();
        const int port = camera.settings.value(QStringLiteral("port"), 0).toInt();
        // Port 0 stands for a missing value and for text that is not a number, since toInt gives 0
        // for both.
        if (!ip.isEmpty() && port != 0) {
            log(QStringLiteral("Проверка камеры %1:%2...").arg(ip, QString::number(port)));
            const ConnectionTester::Result result = ConnectionTester::test_tcp_connection(ip, port);
            log(QStringLiteral("Камера: %1 - %2").arg(status_word(result.first), result.second));
            // The check has already run above, so short-circuiting skips nothing; camera failed,
            // scanner passed gives false && true, which stays false.
            all_passed = all_passed && result.first;
        } else {
            log(QStringLiteral("Камера: не указан IP или порт"));
            all_passed = false;
        }
    }

    const Device scanner = device(devices, QStringLiteral("com_scanner"));
    if (scanner.enabled) {
        const QString port = scanner.settings.value(QStringLiteral("port"), QString()).toString();
        const int baudrate = scanner.settings.value(QStringLiteral("baudrate"), 0).toInt();
        if (!port.isEmpty()) {
            log(QStringLiteral("Проверка сканера %1...").arg(port));
            // The time-out is spelled out only because the port lister comes after it.
            const ConnectionTester::Result result =
                ConnectionTester::test_com_connection(port, baudrate, 3, _list_ports);
            log(QStringLiteral("Сканер: %1 - %2").arg(status_word(result.first), result.second));
            all_passed = all_passed && result.first;
        } else {
            log(QStringLiteral("Сканер: не указан COM порт"));
            all_passed = false;
        }
    }

    const Device relay = device(devices, QStringLiteral("network_relay"));
    if (relay.enabled) {
        const QString ip = relay.settings.value(QStringLiteral("ip"), QString()).toString();
        const int port = relay.settings.value(QStringLiteral("port"), 0).toInt();
        if (!ip.isEmpty() && port != 0) {
            log(QStringLiteral("Проверка реле %1:%2...").arg(ip, QString::number(port)));
            // A relay that accepts the connection but fails the register read still passes. Built
            // without libmodbus, this check fails.
            const ConnectionTester::Result result = ConnectionTester::test_modbus_connection(ip, port);
            log(QStringLiteral("Реле: %1 - %2").arg(status_word(result.first), result.second));
            all_passed = all_passed && result.first;
        } else {
            log(QStringLiteral("Реле: не указан IP или порт"));
            all_passed = false;
        }
    }

    log(QStringLiteral("Проверка подключений завершена"));
    return all_passed;
}
