// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QProcess>
#include <QString>

#include <memory>

// A Modbus TCP server on 127.0.0.1 run by Debian's pymodbus in a child
// process. It answers every unit id and records each write request as it
// arrived on the wire: unit, function code, address, value and the time
// (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock).
// On Windows (under Wine) a Linux child process shares neither that clock nor
// a reliable pipe with the test, so there the server is libmodbus's, in a
// thread of the test process, recording the same things.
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
    // On failure error() tells why: the interpreter that could not be run, or
    // its exit status and standard error (a missing Python module shows there).
    bool start(int port = 0);
    QString error() const { return _error; }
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
    Mode _mode;
    int _port = 0;
    QString _error;
#ifdef Q_OS_WIN
    struct Thread;
    std::unique_ptr<Thread> _thread;
    QList<Write> _killed_writes;
#else
    void _read_output();
    bool _failure(const QString &what);

    QProcess _process;
    QByteArray _buffer;
    QByteArray _stderr;
    QList<Write> _writes;
#endif
};
