// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QProcess>
#include <QString>

// A Modbus TCP server on 127.0.0.1 run by Debian's pymodbus in a child
// process. It answers every unit id and records each write request as it
// arrived on the wire: unit, function code, address, value and the time
// (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock).
class ModbusTestServer
{
public:
    enum class Mode {
        Normal,    // acknowledges every write
        Exception, // answers every request with "illegal data address"
    };
    struct Write
    {
        int unit;
        int function;
        int address;
        int value; // coils as sent on the wire: 0xFF00 or 0x0000
        double time_s;
    };

    explicit ModbusTestServer(Mode mode = Mode::Normal);
    ~ModbusTestServer();

    // Starts the server on the port (a free one when 0) and waits until it
    // accepts connections.
    bool start(int port = 0);
    void kill();
    int port() const { return _port; }

    // Writes recorded so far (reads pending output first).
    QList<Write> writes();
    // Waits (bounded) until at least `count` writes have been recorded.
    bool wait_for_writes(int count, int timeout_ms = 5000);

    // A port on 127.0.0.1 that nothing listens on.
    static int free_port();
    // Seconds on the server's clock.
    static double now_s();

private:
    void _read_output();

    Mode _mode;
    QProcess _process;
    int _port = 0;
    QByteArray _buffer;
    QList<Write> _writes;
};
