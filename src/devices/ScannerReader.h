// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <atomic>
#include <functional>

#include "settings/SettingsMap.h"

class DataSignals;
class QSerialPort;

// The hand scanner's reader: runs in its own thread, opens the serial port
// there, and hands each complete line to the signal hub. It only reads,
// frames and emits.
class ScannerReader
{
public:
    // pause(ms) waits that long, or less when the run ends meanwhile.
    ScannerReader(DataSignals *signals, const SettingsMap &settings,
                  std::function<bool()> keep_running, std::function<void(int)> pause,
                  std::atomic<QSerialPort *> *handle);

    // A line longer than this is no code a scanner reads: it is dropped, with
    // one status, rather than held in memory and passed on.
    static constexpr qint64 MAX_LINE_BYTES = 8 * 1024;

    // Returns when the run ends or after a failure (reported as a status).
    void run();

private:
    enum class ReadOutcome { Line, Nothing, Overlong, Failed };
    ReadOutcome _read_line(QSerialPort &port, QByteArray &line);

    DataSignals *_signals;
    QString _port_name;
    int _baudrate;
    std::function<bool()> _keep_running;
    std::function<void(int)> _pause;
    std::atomic<QSerialPort *> *_handle;
    // Inside an overlong line: everything up to its line feed is dropped.
    bool _skipping = false;
};
