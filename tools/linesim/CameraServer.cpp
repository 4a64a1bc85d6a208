// SPDX-License-Identifier: MIT
#include "CameraServer.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <algorithm>
#include <cmath>

namespace {

// The tick is short enough for high rates and long enough not to spin at low
// ones; each tick sends every message that has fallen due.
constexpr int longest_tick_ms = 20;
// After a stall (the simulator itself starved of CPU) catch up in bounded
// bursts rather than flooding the station all at once.
constexpr int most_messages_per_tick = 1000;
// A flooding camera keeps this much queued for each connection: enough that
// the station never waits for it, little enough not to matter in memory.
constexpr qint64 flood_queue_bytes = 256 * 1024;

} // namespace

CameraServer::CameraServer(CodeGenerator &generator, const CameraSettings &settings, QObject *parent)
    : QObject(parent), _generator(generator), _settings(settings)
{
    connect(&_server, &QTcpServer::newConnection, this, &CameraServer::_on_new_connection);
    _timer.setTimerType(Qt::PreciseTimer);
    const double interval_ms = _settings.rate > 0.0 ? 1000.0 / _settings.rate : 1.0;
    _timer.setInterval(int(qBound(1.0, std::floor(interval_ms), double(longest_tick_ms))));
    connect(&_timer, &QTimer::timeout, this, &CameraServer::_on_tick);
    _clock.start();
}

CameraServer::Result CameraServer::listen(const QString &address, int port)
{
    const QHostAddress host(address);
    if (host.isNull())
        return {false, QStringLiteral("bad listen address: %1").arg(address)};
    if (!_server.listen(host, quint16(port)))
        return {false, QStringLiteral("cannot listen on %1:%2: %3").arg(address).arg(port).arg(_server.errorString())};
    _timer.start();
    return {true, QString()};
}

QByteArray CameraServer::frame(const QStringList &codes, const QString &separator, const QString &terminator)
{
    return (codes.join(separator) + terminator).toUtf8();
}

bool CameraServer::_may_send()
{
    if (_settings.count > 0 && _sent >= _settings.count) {
        _finish(QStringLiteral("%1 messages sent").arg(_sent));
        return false;
    }
    if (_generator.exhausted()) {
        _finish(QStringLiteral("every serial of this code length has been used"));
        return false;
    }
    return true;
}

void CameraServer::_flood(const QList<QTcpSocket *> &receivers)
{
    const QString terminator = _settings.terminated ? _settings.terminator : QString();
    int sent_this_tick = 0;
    for (;;) {
        qint64 least_queued = flood_queue_bytes;
        for (QTcpSocket *socket : receivers)
            least_queued = std::min(least_queued, socket->bytesToWrite());
        // Top up until every connection has its queue full; a bound per tick
        // keeps the simulator's own event loop turning.
        if (least_queued >= flood_queue_bytes || sent_this_tick >= 50 * most_messages_per_tick)
            return;
        if (!_may_send())
            return;
        const CameraMessage message = _generator.next_message();
        const QByteArray bytes = frame(message.codes, _settings.separator, terminator);
        for (QTcpSocket *socket : receivers) {
            if (socket->bytesToWrite() < flood_queue_bytes)
                socket->write(bytes);
        }
        ++_sent;
        ++sent_this_tick;
        Q_EMIT message_sent(message);
    }
}

void CameraServer::_on_new_connection()
{
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        const QString peer = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        _clients.append({socket, _clock.elapsed() + _settings.connect_delay_ms});
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, peer] {
            for (int i = 0; i < _clients.size(); ++i) {
                if (_clients[i].socket == socket) {
                    _clients.removeAt(i);
                    break;
                }
            }
            socket->deleteLater();
            Q_EMIT client_disconnected(peer);
        });
        // Whatever the station sends to a camera is of no interest.
        connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        Q_EMIT client_connected(peer);
    }
}

void CameraServer::_on_tick()
{
    if (_finished)
        return;
    const qint64 now = _clock.elapsed();
    QList<QTcpSocket *> receivers;
    for (const Client &client : std::as_const(_clients)) {
        if (now >= client.ready_at_ms && client.socket->state() == QAbstractSocket::ConnectedState)
            receivers << client.socket;
    }
    if (receivers.isEmpty()) {
        // The rate counts from when someone listens: no burst of everything
        // "missed" while nobody was connected.
        _next_due_ms = double(now);
        return;
    }

    if (_settings.rate <= 0.0) {
        _flood(receivers);
        if (_settings.count > 0 && _sent >= _settings.count)
            _finish(QStringLiteral("%1 messages sent").arg(_sent));
        return;
    }

    const double interval_ms = 1000.0 / _settings.rate;
    const QString terminator = _settings.terminated ? _settings.terminator : QString();
    int sent_this_tick = 0;
    while (_next_due_ms <= double(now) && sent_this_tick < most_messages_per_tick) {
        if (!_may_send())
            return;
        const CameraMessage message = _generator.next_message();
        const QByteArray bytes = frame(message.codes, _settings.separator, terminator);
        for (QTcpSocket *socket : std::as_const(receivers))
            socket->write(bytes);
        ++_sent;
        ++sent_this_tick;
        _next_due_ms += interval_ms;
        Q_EMIT message_sent(message);
    }
    if (_settings.count > 0 && _sent >= _settings.count)
        _finish(QStringLiteral("%1 messages sent").arg(_sent));
}

void CameraServer::_finish(const QString &reason)
{
    if (_finished)
        return;
    _finished = true;
    _timer.stop();
    Q_EMIT sending_finished(reason);
}
