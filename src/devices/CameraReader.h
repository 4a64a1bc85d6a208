// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <atomic>
#include <functional>

#include "settings/SettingsMap.h"

class DataSignals;
class DeliveryLimit;
class TcpClientSocket;

// The camera's reader: runs in its own thread, connects to the camera as a
// TCP client, frames the stream into messages and hands them to the signal
// hub. It only reads, frames and emits.
class CameraReader
{
public:
    // With a delivery limit the reader hands over no more messages than it
    // allows; while the UI thread is behind it goes on reading and stamping
    // into a buffer of HELD_MOST messages, and stops reading only when that
    // is full. (Stop while messages wait: they are dropped, as the handler
    // would drop them once the run is over.)
    CameraReader(DataSignals *signals, const SettingsMap &settings,
                 std::function<bool()> keep_running, std::atomic<TcpClientSocket *> *handle,
                 DeliveryLimit *delivery = nullptr);

    void run();

    static constexpr std::size_t HELD_MOST = 512;

private:
    void _read_loop(TcpClientSocket &socket, const QString &terminator);

    DataSignals *_signals;
    QString _ip;
    int _port;
    QString _terminator;
    std::function<bool()> _keep_running;
    std::atomic<TcpClientSocket *> *_handle;
    DeliveryLimit *_delivery;
};
