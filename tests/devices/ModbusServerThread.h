// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <modbus.h>
#include <thread>

#include "NativeSocket.h"

// A Modbus TCP server on 127.0.0.1 in a thread of the test process, on the
// libmodbus server side. It answers normally, answers every read with an
// exception response (it has no registers), or accepts and never answers.
class ModbusServerThread
{
public:
    enum class Mode { Answers, AnswersWithException, Silent };

    // The thread starts last because _serve() uses the listener, the port and the mapping from its
    // first pass on. A failure to listen does not throw; a test has to check error() before it
    // connects.
    explicit ModbusServerThread(Mode mode) : _mode(mode)
    {
        _listener = NativeSocket::listen_on_loopback(4, &_port);
        if (_listener == NativeSocket::NONE)
            _error = std::string("Modbus server thread cannot listen on 127.0.0.1: ") + std::strerror(errno);
        // Answers has holding registers 0 to 7, with 42 in register 0 and zero in the others. The
        // empty mapping makes libmodbus itself answer a read with an "illegal data address"
        // exception, so _serve() needs no separate case for that mode.
        _mapping = mode == Mode::Answers ? modbus_mapping_new(0, 0, 8, 0)
                                         : modbus_mapping_new(0, 0, 0, 0);
        if (mode == Mode::Answers)
            _mapping->tab_registers[0] = 42;
        _thread = std::thread([this] { _serve(); });
    }

    ~ModbusServerThread()
    {
        // The order matters: the thread polls the listener and replies from the mapping, so it has
        // to be joined before either is released.
        _stop = true;
        _thread.join();
        if (_listener != NativeSocket::NONE)
            NativeSocket::close(_listener);
        modbus_mapping_free(_mapping);
    }

    int port() const { return _port; }
    // May be called while the server runs, as the counter is atomic. In Silent mode it counts
    // reads of up to 256 bytes, so two requests that arrive together can count as one.
    int requests() const { return _requests; }
    // Why it is not listening, empty when it is.
    QString error() const { return QString::fromStdString(_error); }

private:
    void _serve()
    {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", _port);
        NativeSocket::Socket client = NativeSocket::NONE;
        while (!_stop) {
            // One client is served at a time. While it is connected the listener is not polled, so
            // another connection waits in the listen queue until the first one closes.
            NativeSocket::PollEntry entry{client != NativeSocket::NONE ? client : _listener, POLLIN, 0};
            // Waking every 50 ms lets the loop see _stop, which bounds how long the destructor
            // waits when nothing arrives.
            if (NativeSocket::poll(&entry, 1, 50) <= 0)
                continue;
            if (client == NativeSocket::NONE) {
                client = ::accept(_listener, nullptr, nullptr);
                modbus_set_socket(ctx, int(client));
                continue;
            }
            if (_mode == Mode::Silent) {
                // Read and ignore, so the peer's request is taken but unanswered.
                char sink[256];
                // Zero means the peer has closed and a negative value is an error; both free the
                // place for the next client.
                if (NativeSocket::receive(client, sink, sizeof sink) <= 0) {
                    NativeSocket::close(client);
                    client = NativeSocket::NONE;
                } else {
                    ++_requests;
                }
                continue;
            }
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            const int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                // Counted before the reply goes out, so a test that has received its answer
                // already sees the request in requests().
                ++_requests;
                modbus_reply(ctx, query, rc, _mapping);
            } else if (rc < 0) {
                NativeSocket::close(client);
                client = NativeSocket::NONE;
            }
        }
        if (client != NativeSocket::NONE)
            NativeSocket::close(client);
        modbus_free(ctx);
    }

    Mode _mode;
    // As a member it is started before the constructor body opens the listener and shut down after
    // the destructor body has closed it.
    NativeSocket::Startup _startup;
    NativeSocket::Socket _listener = NativeSocket::NONE;
    int _port = 0;
    std::string _error;
    modbus_mapping_t *_mapping = nullptr;
    std::atomic<bool> _stop{false};
    std::atomic<int> _requests{0};
    std::thread _thread;
};
