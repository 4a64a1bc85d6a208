// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <functional>

#include "devices/ConnectionTester.h"
#include "settings/SettingsMap.h"

// Tests every enabled device of a device map in the fixed order camera,
// scanner, relay and writes the outcome as event lines.
class DeviceConnectionChecker
{
public:
    using EventSink = std::function<void(const QString &)>;

    explicit DeviceConnectionChecker(EventSink log_event,
                                     ConnectionTester::PortLister list_ports = &ConnectionTester::list_serial_ports);

    // True when every tested device passed (and when none is enabled). Lines
    // are written only when show_messages is true.
    bool _test_device_connections(const SettingsMap &devices, bool show_messages = true);

private:
    EventSink _log_event;
    ConnectionTester::PortLister _list_ports;
};
