// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// A Modbus TCP server on 127.0.0.1 in a thread of the test process, on the
// libmodbus server side. It answers normally, answers every read with an
// exception response (it has no registers), or accepts and never answers.
class ModbusServerThread
{
public:
    enum class Mode { Answers, AnswersWithException, Silent };

    explicit ModbusServerThread(Mode mode) : _mode(mode)
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
            || ::listen(_listener, 4) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            _error = std::string("Modbus server thread cannot listen on 127.0.0.1: ") + std::strerror(errno);
        _port = ntohs(addr.sin_port);
        _mapping = mode == Mode::Answers ? modbus_mapping_new(0, 0, 8, 0)
                                         : modbus_mapping_new(0, 0, 0, 0);
        if (mode == Mode::Answers)
            _mapping->tab_registers[0] = 42;
        _thread = std::thread([this] { _serve(); });
    }

    ~ModbusServerThread()
    {
        _stop = true;
        _thread.join();
        ::close(_listener);
        modbus_mapping_free(_mapping);
    }

    int port() const { return _port; }
    int requests() const { return _requests; }
    // Why it is not listening, empty when it is.
    QString error() const { return QString::fromStdString(_error); }

private:
    void _serve()
    {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", _port);
        int client = -1;
        while (!_stop) {
            pollfd pfd{client >= 0 ? client : _listener, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            if (client < 0) {
                client = ::accept(_listener, nullptr, nullptr);
                modbus_set_socket(ctx, client);
                continue;
            }
            if (_mode == Mode::Silent) {
                // Read and ignore, so the peer's request is taken but unanswered.
                char sink[256];
                if (::read(client, sink, sizeof sink) <= 0) {
                    ::close(client);
                    client = -1;
                } else {
                    ++_requests;
                }
                continue;
            }
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            const int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                ++_requests;
                modbus_reply(ctx, query, rc, _mapping);
            } else if (rc < 0) {
                ::close(client);
                client = -1;
            }
        }
        if (client >= 0)
            ::close(client);
        modbus_free(ctx);
    }

    Mode _mode;
    int _listener = -1;
    int _port = 0;
    std::string _error;
    modbus_mapping_t *_mapping = nullptr;
    std::atomic<bool> _stop{false};
    std::atomic<int> _requests{0};
    std::thread _thread;
};
