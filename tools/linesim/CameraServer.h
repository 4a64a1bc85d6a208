// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <utility>

#include "CodeGenerator.h"

class QTcpSocket;

struct CameraSettings
{
    QString separator;
    QString terminator;
    double rate = 2.0;          // messages per second; 0: as fast as the connection takes them
    bool terminated = true;     // false: no terminator ever, one endless message
    qint64 count = 0;           // 0: no limit
    int connect_delay_ms = 500;
};

// The camera: a TCP server that, while the station is connected, sends one
// message per tick of its rate: the codes joined by the separator and ended
// by the terminator. A message that no connected station could receive is not
// made at all, so what the summary counts is what went on the wire.
//
// At rate 0 the camera floods: every tick tops up each connection's send
// queue, so the station gets data as fast as loopback carries it and the
// simulator's own memory stays bounded by that queue.
class CameraServer : public QObject
{
    Q_OBJECT

public:
    using Result = std::pair<bool, QString>;

    CameraServer(CodeGenerator &generator, const CameraSettings &settings, QObject *parent = nullptr);

    Result listen(const QString &address, int port);
    int port() const { return _server.serverPort(); }
    qint64 messages_sent() const { return _sent; }

    // The bytes of one message as they go on the wire.
    static QByteArray frame(const QStringList &codes, const QString &separator, const QString &terminator);

Q_SIGNALS:
    void message_sent(const CameraMessage &message);
    void client_connected(const QString &peer);
    void client_disconnected(const QString &peer);
    // The count was reached or the codes ran out; nothing more is sent.
    void sending_finished(const QString &reason);

private:
    void _on_new_connection();
    void _on_tick();
    void _flood(const QList<QTcpSocket *> &receivers);
    bool _may_send();
    void _finish(const QString &reason);

    struct Client
    {
        QTcpSocket *socket;
        qint64 ready_at_ms;
    };

    CodeGenerator &_generator;
    const CameraSettings _settings;
    QTcpServer _server;
    QList<Client> _clients;
    QTimer _timer;
    QElapsedTimer _clock;
    double _next_due_ms = 0.0;
    qint64 _sent = 0;
    bool _finished = false;
};

Q_DECLARE_METATYPE(CameraMessage)
