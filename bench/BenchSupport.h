// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>
#include <QString>
#include <functional>

// What the benchmarks share: waiting on the event loop for a child process's
// output, reading a process's memory from /proc, and the codes of a made-up
// batch.
namespace BenchSupport {

// The i-th marking code of a batch: 57 characters, unique per i.
inline QString marking_code(int i)
{
    return QStringLiteral("0104600000000017215%1").arg(i, 8, 10, QLatin1Char('0'))
        + QStringLiteral("91EE0692xYz1234567890abc");
}

// The box the i-th code goes into, in boxes of box_size codes.
inline QString box_code(int i, int box_size)
{
    return QStringLiteral("04600000000000%1").arg(i / box_size, 6, 10, QLatin1Char('0'));
}

// Waits for a condition while the event loop delivers the children's output.
inline bool wait_until(const std::function<bool()> &condition, qint64 timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    // processEvents with a time limit returns at once when nothing is
    // pending, so the wait spun a whole core beside the station it measured.
    // Waiting for more events blocks; the tick bounds the wait.
    QTimer tick;
    tick.start(20);
    while (!condition()) {
        if (waited.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A figure of /proc/<pid>/status in MiB (VmRSS now, VmHWM the peak); pid 0
// is this process. -1 where the system does not tell.
inline double status_mb(qint64 pid, const QByteArray &key)
{
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1.0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1.0;
}

} // namespace BenchSupport
