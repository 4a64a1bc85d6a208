// SPDX-License-Identifier: MIT
#include "ModbusTestServer.h"

#include <QTest>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>

#ifdef Q_OS_WIN
#  include <QMutex>
#  include <algorithm>
#  include <atomic>
#  include <modbus.h>
#  include <thread>
#  include <vector>

#  include "NativeSocket.h"
#endif

#ifndef Q_OS_WIN
namespace {
// Run with python3 -c, so sys.argv[1] is the port and sys.argv[2] the mode. setValues() prints one
// line per coil or register, such as "W 3 5 12 65280 81.250000" for unit 3, function 5, address
// 12, value 0xFF00, and _read_output() parses exactly these six fields. The flush is needed
// because Python buffers output to a pipe, and the test would otherwise not see a write while the
// server runs. The copies in units are shallow: each has its own unit number, but they share the
// same data blocks.
const char *const server_script = R"PY(
import copy, logging, sys, time
from pymodbus.server import StartTcpServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext

# pymodbus logs every exception response and dropped connection as an error.
logging.disable(logging.CRITICAL)
port = int(sys.argv[1])
mode = sys.argv[2]

class Recording(ModbusSlaveContext):
    unit = 0

    def validate(self, fc, address, count=1):
        return mode != "exception" and super().validate(fc, address, count)

    def setValues(self, fc, address, values):
        for offset, value in enumerate(values):
            if fc in (5, 15):
                value = 0xFF00 if value else 0
            sys.stdout.write("W %d %d %d %d %.6f\n" % (self.unit, fc, address + offset, int(value), time.monotonic()))
        sys.stdout.flush()
        super().setValues(fc, address, values)

# One store for every unit id; building a context per unit is slow, copying is not.
blocks = {kind: ModbusSequentialDataBlock(0, [0] * 1100) for kind in ("di", "co", "hr", "ir")}
base = Recording(zero_mode=True, **blocks)
units = {}
for unit in range(0, 248):
    units[unit] = copy.copy(base)
    units[unit].unit = unit
context = ModbusServerContext(slaves=units, single=False)
StartTcpServer(context=context, address=("127.0.0.1", port))
)PY";
}

#endif

// Nothing runs and no port is taken until start().
ModbusTestServer::ModbusTestServer(Mode mode) : _mode(mode) {}

// Defined here and not in the header because on Windows Thread is complete only in this file, and
// unique_ptr needs the complete type to delete it. A std::thread must also be joined before it is
// destroyed, which kill() does.
ModbusTestServer::~ModbusTestServer()
{
    kill();
}

int ModbusTestServer::free_port()
{
    // The system picks the port while probe listens. The probe closes on return, which leaves the
    // port for the caller to bind.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

double ModbusTestServer::now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

#ifndef Q_OS_WIN
bool ModbusTestServer::start(int port)
{
    _port = port ? port : free_port();
    _error.clear();
    _stderr.clear();
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), QString::fromUtf8(server_script), QString::number(_port),
                    _mode == Mode::Exception ? QStringLiteral("exception") : QStringLiteral("normal")});
    // errorString() is the only explanation in this case: the interpreter never ran, so there is
    // no exit status or standard error to report.
    if (!_process.waitForStarted(5000)) {
        _error = QStringLiteral("the Modbus test server (/usr/bin/python3) did not start: ") + _process.errorString();
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 15000) {
        // A new socket is used for each attempt, and a connection that succeeds is dropped on
        // return; it sends no request, so it leaves no entry in writes().
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(_port));
        if (probe.waitForConnected(200))
            return true;
        // Waiting on the process (not sleeping) takes in its exit and output.
        if (_process.state() == QProcess::NotRunning || _process.waitForFinished(50))
            return _failure(_process.exitStatus() == QProcess::CrashExit
                                ? QStringLiteral("died")
                                : QStringLiteral("exited with status %1").arg(_process.exitCode()));
    }
    // Reached when the process is still running after 15 s but has not accepted a connection;
    // _failure() then ends it.
    return _failure(QStringLiteral("accepted no connection on 127.0.0.1:%1 within 15 s").arg(_port));
}

bool ModbusTestServer::_failure(const QString &what)
{
    kill(); // once it has ended, all it wrote is in
    _stderr += _process.readAllStandardError();
    // The last line first (a Python traceback ends with the error itself):
    // a comparison's failure message shows only the start of a long text.
    const QString errors = QString::fromLocal8Bit(_stderr.right(4000)).trimmed();
    // The texts go into one arg() call, which replaces all markers in a single pass, so a "%1"
    // inside the Python error text is left as it is. The text was trimmed above, so section(-1)
    // finds the last line with content and not an empty one.
    _error = QStringLiteral("the Modbus test server (pymodbus) %1: %2\n--- its standard error:\n%3")
                 .arg(what, errors.section(QLatin1Char('\n'), -1), errors);
    return false;
}

void ModbusTestServer::kill()
{
    // Makes repeated calls harmless: the destructor calls this again after a test has already
    // killed the server, or when it was never started.
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.kill();
    _process.waitForFinished(5000);
}

// Moves what QProcess has taken in from the child into _stderr and _writes. QProcess fills its
// buffers while the event loop runs or one of its waitFor calls blocks, so a test that does
// neither sees no new writes.
void ModbusTestServer::_read_output()
{
    // Its standard error is kept, the last few KB of it, for a failure message.
    _stderr = (_stderr + _process.readAllStandardError()).right(4000);
    _buffer += _process.readAllStandardOutput();
    qsizetype end;
    // Only complete lines are parsed. The output may arrive cut anywhere, so a tail such as "W 3 5
    // 1" stays in _buffer until the rest has come.
    while ((end = _buffer.indexOf('\n')) >= 0) {
        const QList<QByteArray> fields = _buffer.left(end).split(' ');
        _buffer.remove(0, end + 1);
        if (fields.size() == 6 && fields[0] == "W")
            _writes.append(Write{fields[1].toInt(), fields[2].toInt(), fields[3].toInt(),
                                 fields[4].toInt(), fields[5].toDouble()});
    }
}

QList<ModbusTestServer::Write> ModbusTestServer::writes()
{
    _read_output();
    return _writes;
}

#else

// State shared by the test thread and the server thread. The listener and mode are set before the
// thread starts and left alone while it runs; stop is atomic, and writes is touched under the
// mutex.
struct ModbusTestServer::Thread
{
    // Declared first, so Windows Sockets is started before any socket is opened and is shut down
    // after the other members are gone.
    NativeSocket::Startup startup;
    NativeSocket::Socket listener = NativeSocket::NONE;
    Mode mode = Mode::Normal;
    std::atomic<bool> stop{false};
    QMutex mutex;
    QList<Write> writes;
    std::thread thread;

    // Adds one Write per coil or register, as the Python server does. Numbers are big-endian on
    // the wire: address bytes 0x01 0x2C give 300. Requests with other function codes, such as
    // reads, add nothing.
    void record(const uint8_t *query, int length)
    {
        // MBAP header (7 bytes, the unit id last), then function and data.
        if (length < 12)
            return;
        const int unit = query[6];
        const int function = query[7];
        const int address = (query[8] << 8) | query[9];
        const double time_s = now_s();
        QMutexLocker lock(&mutex);
        if (function == 5 || function == 6) {
            writes.append(Write{unit, function, address, (query[10] << 8) | query[11], time_s});
        } else if (function == 15 && length >= 13) {
            const int count = (query[10] << 8) | query[11];
            // Coils are packed eight to a byte from byte 13, lowest bit first: coil i = 9 is bit 1
            // of byte 14. The length check stops at the end of the received bytes if the count
            // claims more.
            for (int i = 0; i < count && 13 + i / 8 < length; ++i) {
                const bool on = query[13 + i / 8] & (1 << (i % 8));
                writes.append(Write{unit, function, address + i, on ? 0xFF00 : 0, time_s});
            }
        } else if (function == 16 && length >= 13) {
            const int count = (query[10] << 8) | query[11];
            // Register values are two bytes each from byte 13: i = 1 uses bytes 15 and 16. Testing
            // the index of the low byte, 14 + 2 * i, makes sure both bytes were received.
            for (int i = 0; i < count && 14 + 2 * i < length; ++i)
                writes.append(Write{unit, function, address + i,
                                    (query[13 + 2 * i] << 8) | query[14 + 2 * i], time_s});
        }
    }

    // Body of the server thread. One libmodbus context serves all connections: it never listens or
    // connects itself, which is why its port is 0, and is pointed at whichever client socket has
    // data.
    void serve()
    {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
        modbus_mapping_t *mapping = modbus_mapping_new(1100, 1100, 1100, 1100);
        std::vector<NativeSocket::Socket> clients;
        while (!stop) {
            // Rebuilt on each pass, with the listener at index 0 and the clients after it. The
            // loop below walks this copy, so it can erase from clients meanwhile, and a client
            // accepted in this pass is first polled in the next.
            std::vector<NativeSocket::PollEntry> entries{{listener, POLLIN, 0}};
            for (NativeSocket::Socket c : clients)
                entries.push_back({c, POLLIN, 0});
            // The 50 ms limit is what lets the loop notice stop when no traffic arrives, so kill()
            // does not wait long in join().
            if (NativeSocket::poll(entries.data(), int(entries.size()), 50) <= 0)
                continue;
            if (entries[0].revents & POLLIN) {
                const NativeSocket::Socket c = ::accept(listener, nullptr, nullptr);
                if (c != NativeSocket::NONE)
                    clients.push_back(c);
            }
            for (size_t i = 1; i < entries.size(); ++i) {
                if (!entries[i].revents)
                    continue;
                const NativeSocket::Socket c = entries[i].fd;
                modbus_set_socket(ctx, int(c));
                uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
                const int rc = modbus_receive(ctx, query);
                if (rc > 0) {
                    // Recorded before the reply is sent, so a client that has its answer can count
                    // on finding the write in writes().
                    record(query, rc);
                    if (mode == Mode::Exception)
                        modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
                    else
                        modbus_reply(ctx, query, rc, mapping);
                } else if (rc < 0) {
                    // A negative result covers a closed connection as well as an error; either way
                    // this client is dropped and the others are still served.
                    NativeSocket::close(c);
                    clients.erase(std::find(clients.begin(), clients.end(), c));
                }
            }
        }
        for (NativeSocket::Socket c : clients)
            NativeSocket::close(c);
        modbus_mapping_free(mapping);
        modbus_free(ctx);
    }
};

bool ModbusTestServer::start(int port)
{
    kill();
    _thread = std::make_unique<Thread>();
    _thread->mode = _mode;
    _port = port;
    _error.clear();
    // _port is read and written here: it goes in as the wanted port, or 0, and comes back as the
    // real one. The socket already listens when start() returns, so a client may connect before
    // the thread reaches its first poll.
    _thread->listener = NativeSocket::listen_on_loopback(16, &_port);
    if (_thread->listener == NativeSocket::NONE) {
        _error = QStringLiteral("the Modbus test server could not listen on 127.0.0.1:%1").arg(port);
        return false;
    }
    // The thread holds a plain pointer to the Thread object, which stays valid because kill()
    // joins before it resets _thread.
    _thread->thread = std::thread([t = _thread.get()] { t->serve(); });
    return true;
}

void ModbusTestServer::kill()
{
    if (!_thread)
        return;
    _thread->stop = true;
    if (_thread->thread.joinable())
        _thread->thread.join();
    if (_thread->listener != NativeSocket::NONE)
        NativeSocket::close(_thread->listener);
    // What was recorded stays readable after the server is gone.
    const QList<Write> recorded = writes();
    // writes() reads from _thread while it is set, so the list has to be copied out before this
    // reset and stored for later calls after it.
    _thread.reset();
    _killed_writes = recorded;
}

QList<ModbusTestServer::Write> ModbusTestServer::writes()
{
    if (!_thread)
        return _killed_writes;
    QMutexLocker lock(&_thread->mutex);
    return _thread->writes;
}

#endif

// The count is of coils and registers, not requests: one function 16 request for three registers
// adds three. The list is checked before the clock, so writes already recorded succeed even with a
// timeout of 0.
bool ModbusTestServer::wait_for_writes(int count, int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (writes().size() < count) {
        const int left = timeout_ms - static_cast<int>(waited.elapsed());
        if (left <= 0)
            return false;
        // Relay commands leave from timers on this thread: keep its event
        // loop running while waiting.
        QTest::qWait(std::min(left, 20));
    }
    return true;
}
