// SPDX-License-Identifier: MIT
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <modbus/modbus.h>

#include "SimulatorOptions.h"

// The relay module: a Modbus TCP server that takes any number of connections
// (the station's connection test, then the connection of the run), records
// every Write Single Coil and Write Single Register, and answers as its mode
// says. It keeps the state of the outputs the station drives: the rejector
// (on: register 1002, off: coil 1018), the light-and-sound column (1003,
// 1034) and the line stop (1005, released by coil 1066), switched by every
// write it acknowledges. It serves on a thread of its own so that a silent
// relay or a slow client never holds the camera's timer.
class RelayServer : public QObject
{
    Q_OBJECT

public:
    using Result = std::pair<bool, QString>;

    RelayServer(RelayMode mode, const QElapsedTimer &clock, QObject *parent = nullptr);
    ~RelayServer() override;

    // Binds and listens on the calling thread, so a taken port is reported
    // before anything runs; then starts serving.
    Result start(const QString &address, int port);
    void stop();
    int port() const { return _port; }
    // Answers nothing (writes are still logged) from `from_ms` until
    // `until_ms` on the clock, whatever the mode; an outage of the relay.
    void set_outage(qint64 from_ms, qint64 until_ms);
    // Every Nth write request is lost: taken, never answered nor acted on.
    void set_lose_every(int n) { _lose_every = n; }

    // After stop(): the outputs still on, the shortest rejector pulse (ms, -1
    // when none ended), the rejector pulses begun, the requests lost.
    int outputs_left_on() const;
    qint64 pulse_on_ms_min() const { return _pulse_on_ms_min; }
    qint64 rejector_pulses() const { return _rejector_pulses; }
    qint64 requests_lost() const { return _lost; }

Q_SIGNALS:
    // Emitted from the serving thread; elapsed_ms counts from the clock given
    // at construction. value is the 16-bit field as sent (FF00 hex, 65280, for
    // a coil switched on).
    void write_received(qint64 elapsed_ms, int function, int address, int value);
    void write_lost(qint64 elapsed_ms, int function, int address, int value);
    void client_connected(const QString &peer);
    void client_disconnected(const QString &peer);

private:
    void _serve();
    void _drop_client(size_t index);
    // A write the relay acted on.
    void _switch(qint64 elapsed_ms, int function, int address, int value);
    static QString _peer_name(int socket);

    const RelayMode _mode;
    const QElapsedTimer _clock;
    modbus_t *_context = nullptr;
    modbus_mapping_t *_mapping = nullptr;
    int _listen_socket = -1;
    int _port = 0;
    std::vector<int> _clients;
    std::vector<QString> _client_names;
    std::atomic_bool _stopping{false};
    std::atomic<qint64> _outage_from_ms{-1};
    std::atomic<qint64> _outage_until_ms{-1};
    std::atomic<int> _lose_every{0};
    // The serving thread's alone until stop() has joined it.
    qint64 _writes = 0;
    qint64 _lost = 0;
    bool _rejector_on = false;
    bool _column_on = false;
    bool _line_stopped = false;
    qint64 _rejector_on_since_ms = 0;
    qint64 _pulse_on_ms_min = -1;
    qint64 _rejector_pulses = 0;
    std::thread _thread;
};
