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

    // The ports the platform enumerates.
    static QStringList list_serial_ports();
    // True for a name the platform does not enumerate but that is a terminal
    // device all the same: a pseudo-terminal or a link to one, as virtual
    // serial port tools create.
    static bool is_terminal_device(const QString &port);
};
