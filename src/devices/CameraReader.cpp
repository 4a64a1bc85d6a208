// SPDX-License-Identifier: MIT
#include "devices/CameraReader.h"

#include <QThread>
#include <chrono>
#include <deque>

#include "devices/CameraMessageFramer.h"
#include "devices/DataSignals.h"
#include "devices/DeliveryLimit.h"
#include "devices/TcpClientSocket.h"

namespace {
constexpr int CONNECT_TIMEOUT_MS = 1000;
constexpr int RECEIVE_SIZE = 1024;
// Receives wait in short slices so that Stop is noticed quickly; a slice
// without data is no event, just as a receive time-out is not.
constexpr int RECEIVE_SLICE_MS = 100;
constexpr int IDLE_PAUSE_MS = 100;
// While messages wait for the UI thread, the reader looks for a free place
// this often, reading and stamping in between.
constexpr int HELD_SLICE_MS = 2;
} // namespace

CameraReader::CameraReader(DataSignals *signals, const SettingsMap &settings,
                           std::function<bool()> keep_running,
                           std::atomic<TcpClientSocket *> *handle, DeliveryLimit *delivery)
    : _signals(signals),
      _ip(settings.value(QStringLiteral("ip"), QString()).toString()),
      _port(settings.value(QStringLiteral("port"), 0).toInt()),
      _terminator(settings.value(QStringLiteral("terminator"), QStringLiteral("@")).toString()),
      _keep_running(std::move(keep_running)),
      _handle(handle),
      _delivery(delivery)
{
}

void CameraReader::run()
{
    TcpClientSocket socket;
    _handle->store(&socket);

    const TcpClientSocket::ConnectResult connected =
        socket.connect_to_host(_ip, _port, CONNECT_TIMEOUT_MS, _keep_running);
    if (connected.status == TcpClientSocket::ConnectStatus::Connected && _keep_running()) {
        Q_EMIT _signals->status_update(
            QStringLiteral("Камера подключена: %1:%2").arg(_ip, QString::number(_port)));
        _read_loop(socket, _terminator);
    } else if ((connected.status == TcpClientSocket::ConnectStatus::Failed
                || connected.status == TcpClientSocket::ConnectStatus::ResolveFailed)
               && _keep_running()) {
        // A failure that comes after Stop is no news; the run, and perhaps
        // the window with its hub, may be gone by then.
        Q_EMIT _signals->status_update(QStringLiteral("Ошибка подключения к камере: ")
                                       + connected.error_text);
    }
    // Otherwise Stop came while connecting: the socket is closed below, silently.

    TcpClientSocket *self = &socket;
    _handle->compare_exchange_strong(self, nullptr);
    socket.close();
}

void CameraReader::_read_loop(TcpClientSocket &socket, const QString &terminator)
{
    if (terminator.isEmpty()) {
        Q_EMIT _signals->status_update(
            QStringLiteral("Камера: терминатор не задан, используется \"%1\"")
                .arg(QChar(CameraMessageFramer::DEFAULT_TERMINATOR)));
    }
    CameraMessageFramer framer(terminator);
    bool peer_closed = false;
    // Messages read and stamped that the UI thread cannot take yet.
    std::deque<std::pair<QString, std::chrono::steady_clock::time_point>> held;
    // The reader stopped reading for a while: what it reads next arrived at
    // an unknown moment, until a read finds the socket drained.
    bool stamps_untrusted = false;
    while (_keep_running()) {
        while (!held.empty() && (!_delivery || _delivery->try_acquire())) {
            Q_EMIT _signals->camera_data_received(held.front().first, held.front().second);
            held.pop_front();
        }
        if (held.size() >= HELD_MOST) {
            // Full: stop reading; the rest waits in the socket, where TCP
            // slows the camera down, and its moment of arrival is lost.
            if (!_delivery->acquire(_keep_running))
                return;
            Q_EMIT _signals->camera_data_received(held.front().first, held.front().second);
            held.pop_front();
            stamps_untrusted = true;
            continue;
        }
        if (peer_closed) {
            // The camera ended the connection in an orderly way. Nothing more
            // can arrive; wait quietly for Stop instead of spinning.
            QThread::msleep(held.empty() ? IDLE_PAUSE_MS : HELD_SLICE_MS);
            continue;
        }
        const TcpClientSocket::ReceiveResult received =
            socket.receive(RECEIVE_SIZE, held.empty() ? RECEIVE_SLICE_MS : HELD_SLICE_MS);
        switch (received.status) {
        case TcpClientSocket::ReceiveStatus::TimedOut:
            continue;
        case TcpClientSocket::ReceiveStatus::Closed:
            peer_closed = true;
            socket.close();
            continue;
        case TcpClientSocket::ReceiveStatus::Failed:
            Q_EMIT _signals->status_update(QStringLiteral("Ошибка камеры: ") + received.error_text);
            return;
        case TcpClientSocket::ReceiveStatus::Data:
            break;
        }
        // A message counts as received when its last bytes arrived: the
        // relay's delays run from here.
        const auto received_at =
            stamps_untrusted ? DataSignals::untrusted_receipt() : std::chrono::steady_clock::now();
        if (received.data.size() < RECEIVE_SIZE)
            stamps_untrusted = false; // caught up: nothing more was waiting
        const CameraMessageFramer::Result framed = framer.feed(received.data);
        if (framed.invalid_utf8) {
            Q_EMIT _signals->status_update(
                QStringLiteral("Ошибка камеры: получены байты, не являющиеся текстом UTF-8"));
            return;
        }
        for (const QString &message : framed.messages)
            held.emplace_back(message, received_at);
        if (framed.dropped_overlong > 0) {
            Q_EMIT _signals->status_update(
                QStringLiteral("Камера: сообщение без терминатора длиннее %1 символов отброшено")
                    .arg(framer.max_pending()));
        }
    }
}
