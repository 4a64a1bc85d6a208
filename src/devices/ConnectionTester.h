// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <utility>

// Checks, one device at a time, that a device can be reached before a batch
// starts. Holds no state; every check closes what it opened.
class ConnectionTester
{
public:
    using Result = std::pair<bool, QString>;
    // Lists the serial ports present, by device name.
    using PortLister = std::function<QStringList()>;

    static Result test_tcp_connection(const QString &ip, int port, int timeout = 3);
    static Result test_com_connection(const QString &port, int baudrate, int timeout = 3,
                                      const PortLister &list_ports = &ConnectionTester::list_serial_ports);
    static Result test_modbus_connection(const QString &ip, int port, int timeout = 3);

    // The ports the platform enumerates, and those named in the variable
    // TESSARIN_EXTRA_SERIAL_PORTS (separated by ";"): the line simulator's
    // pseudo-terminal, which no platform lists.
    static QStringList list_serial_ports();
    static constexpr const char *extra_ports_variable = "TESSARIN_EXTRA_SERIAL_PORTS";
};
