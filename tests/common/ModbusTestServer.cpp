// SPDX-License-Identifier: MIT
#include "ModbusTestServer.h"

#include <QTest>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <chrono>

namespace {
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

ModbusTestServer::ModbusTestServer(Mode mode) : _mode(mode) {}

ModbusTestServer::~ModbusTestServer()
{
    kill();
}

int ModbusTestServer::free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

double ModbusTestServer::now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool ModbusTestServer::start(int port)
{
    _port = port ? port : free_port();
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), QString::fromUtf8(server_script), QString::number(_port),
                    _mode == Mode::Exception ? QStringLiteral("exception") : QStringLiteral("normal")});
    if (!_process.waitForStarted(5000))
        return false;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 15000) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(_port));
        if (probe.waitForConnected(200))
            return true;
        if (_process.state() != QProcess::Running)
            return false;
        QThread::msleep(50);
    }
    return false;
}

void ModbusTestServer::kill()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.kill();
    _process.waitForFinished(5000);
}

void ModbusTestServer::_read_output()
{
    _buffer += _process.readAllStandardOutput();
    qsizetype end;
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
