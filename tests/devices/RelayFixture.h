// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <modbus.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NativeSocket.h"

// A relay module on 127.0.0.1, in a thread of the test process (libmodbus's
// server side, so it runs under Wine as well), that keeps the state of the
// outputs the station drives, with the moments they changed, and misbehaves
// on demand the way a relay on a line does: a request taken and never
// answered, a connection reset under a request, a connection accepted only
// after a while, an exception answer, an idle connection closed by the relay.
//
// Outputs: "rejector" (on: register 1002, off: coil 1018), "column" (1003,
// 1034) and "line stop" (on: register 1005, off: coil 1066).
class RelayFixture
{
public:
    enum class Fault {
        None,
        Lose,      // the request is taken and never answered, nor acted on
        Reset,     // the connection is reset under the request
        Exception, // answered with "illegal data address", not acted on
    };
    struct Change
    {
        double time_s;
        bool on;
    };

    RelayFixture()
    {
        _listener = NativeSocket::listen_on_loopback(8, &_port);
        if (_listener == NativeSocket::NONE)
            _error = std::string("the relay fixture cannot listen on 127.0.0.1: ") + std::strerror(errno);
        _mapping = modbus_mapping_new(1100, 1100, 1100, 1100);
        _thread = std::thread([this] { _serve(); });
    }

    ~RelayFixture()
    {
        _stop = true;
        _thread.join();
        if (_listener != NativeSocket::NONE)
            NativeSocket::close(_listener);
        modbus_mapping_free(_mapping);
    }

    int port() const { return _port; }
    QString error() const { return QString::fromStdString(_error); }

    // The request `nth` from now (1 = the next one) meets the fault.
    void fault_on(int nth, Fault fault)
    {
        std::lock_guard lock(_mutex);
        _fault_at = _requests + nth;
        _fault = fault;
    }
    // A connection idle this long is closed by the relay (0: never).
    void close_idle_after(int ms) { _idle_close_ms = ms; }
    // A new connection is taken up only this long after it arrived.
    void accept_after(int ms) { _accept_delay_ms = ms; }

    int requests() const
    {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    int connections() const { return _connections; }
    bool on(const QString &output) const
    {
        std::lock_guard lock(_mutex);
        const auto changes = _outputs.value(output);
        return !changes.isEmpty() && changes.last().on;
    }
    // How long the output was on each time, in ms; a last period still on
    // counts up to now.
    QList<double> on_times_ms(const QString &output) const
    {
        std::lock_guard lock(_mutex);
        QList<double> times;
        double since = -1;
        for (const Change &change : _outputs.value(output)) {
            if (change.on && since < 0)
                since = change.time_s;
            else if (!change.on && since >= 0) {
                times << (change.time_s - since) * 1000;
                since = -1;
            }
        }
        if (since >= 0)
            times << (now_s() - since) * 1000;
        return times;
    }
    // For every write that switched the output on (or found it on), how long
    // it stayed on from then, in ms: a pack's pulse is whole only if this is
    // at least the pulse's duration, also when pulses overlap.
    QList<double> held_after_each_start_ms(const QString &output) const
    {
        std::lock_guard lock(_mutex);
        QList<double> held;
        const QList<Change> changes = _outputs.value(output);
        for (const double start : _starts.value(output)) {
            double until = now_s();
            for (const Change &change : changes) {
                if (!change.on && change.time_s >= start) {
                    until = change.time_s;
                    break;
                }
            }
            held << (until - start) * 1000;
        }
        return held;
    }
    // Every write acted on: address, negative for a register.
    QList<int> acted() const
    {
        std::lock_guard lock(_mutex);
        return _acted;
    }

    static double now_s()
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

private:
    struct Client
    {
        NativeSocket::Socket socket;
        double last_s;
    };

    void _apply(int function, int address, int value)
    {
        const double t = now_s();
        _acted << (function == 6 ? -address : address);
        auto set = [&](const QString &output, bool on) {
            if (on)
                _starts[output] << t;
            auto &changes = _outputs[output];
            if (changes.isEmpty() || changes.last().on != on)
                changes << Change{t, on};
        };
        const bool coil_on = function == 5 && value == 0xFF00;
        if (function == 6 && address == 1002)
            set(QStringLiteral("rejector"), true);
        if (coil_on && address == 1018)
            set(QStringLiteral("rejector"), false);
        if (function == 6 && address == 1003)
            set(QStringLiteral("column"), true);
        if (coil_on && address == 1034)
            set(QStringLiteral("column"), false);
        if (function == 6 && address == 1005)
            set(QStringLiteral("line stop"), true);
        if (coil_on && address == 1066)
            set(QStringLiteral("line stop"), false);
    }

    static void _reset(NativeSocket::Socket s)
    {
        const linger reset{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset), sizeof reset);
        NativeSocket::close(s);
    }

    void _serve()
    {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", _port);
        std::vector<Client> clients;
        double pending_since = -1;
        while (!_stop) {
            std::vector<NativeSocket::PollEntry> entries{{_listener, POLLIN, 0}};
            for (const Client &c : clients)
                entries.push_back({c.socket, POLLIN, 0});
            NativeSocket::poll(entries.data(), int(entries.size()), 5);
            const double now = now_s();
            if (entries[0].revents & POLLIN) {
                if (pending_since < 0)
                    pending_since = now;
                if ((now - pending_since) * 1000 >= _accept_delay_ms) {
                    const NativeSocket::Socket c = ::accept(_listener, nullptr, nullptr);
                    pending_since = -1;
                    if (c != NativeSocket::NONE) {
                        clients.push_back({c, now});
                        ++_connections;
                    }
                }
            }
            for (size_t i = 1; i < entries.size(); ++i) {
                const NativeSocket::Socket c = entries[i].fd;
                auto client = std::find_if(clients.begin(), clients.end(),
                                           [c](const Client &each) { return each.socket == c; });
                if (!entries[i].revents)
                    continue;
                modbus_set_socket(ctx, int(c));
                uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
                const int rc = modbus_receive(ctx, query);
                if (rc <= 0) {
                    NativeSocket::close(c);
                    clients.erase(client);
                    continue;
                }
                client->last_s = now;
                Fault fault = Fault::None;
                {
                    std::lock_guard lock(_mutex);
                    if (++_requests == _fault_at)
                        fault = _fault;
                    if (fault == Fault::None && rc >= 12 && (query[7] == 5 || query[7] == 6))
                        _apply(query[7], (query[8] << 8) | query[9], (query[10] << 8) | query[11]);
                }
                switch (fault) {
                case Fault::Lose:
                    break;
                case Fault::Reset:
                    _reset(c);
                    clients.erase(client);
                    break;
                case Fault::Exception:
                    modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
                    break;
                case Fault::None:
                    modbus_reply(ctx, query, rc, _mapping);
                    break;
                }
            }
            if (_idle_close_ms > 0) {
                for (auto it = clients.begin(); it != clients.end();) {
                    if ((now - it->last_s) * 1000 >= _idle_close_ms) {
                        NativeSocket::close(it->socket);
                        it = clients.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        for (const Client &c : clients)
            NativeSocket::close(c.socket);
        modbus_free(ctx);
    }

    NativeSocket::Startup _startup;
    NativeSocket::Socket _listener = NativeSocket::NONE;
    int _port = 0;
    std::string _error;
    modbus_mapping_t *_mapping = nullptr;
    std::atomic<bool> _stop{false};
    std::atomic<int> _idle_close_ms{0};
    std::atomic<int> _accept_delay_ms{0};
    std::atomic<int> _connections{0};
    mutable std::mutex _mutex;
    int _requests = 0;
    int _fault_at = 0;
    Fault _fault = Fault::None;
    QMap<QString, QList<Change>> _outputs;
    QMap<QString, QList<double>> _starts;
    QList<int> _acted;
    std::thread _thread;
};
