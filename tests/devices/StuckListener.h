// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

#include <cerrno>
#include <cstring>

#include "NativeSocket.h"

// A listening socket whose accept queue is full: a further connect to it
// stays pending, which is how a camera or relay that does not answer looks.
class StuckListener
{
public:
    StuckListener()
    {
        _listener = NativeSocket::listen_on_loopback(0, &_port);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_listener == NativeSocket::NONE) {
            _error = QStringLiteral("stuck listener cannot listen on 127.0.0.1: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        addr.sin_port = htons(quint16(_port));
        // Fill the queue until a connect no longer completes.
        for (int i = 0; i < 8; ++i) {
            const NativeSocket::Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
            NativeSocket::set_non_blocking(s);
            _fillers.append(s);
            ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            NativeSocket::PollEntry entry{s, POLLOUT, 0};
            if (NativeSocket::poll(&entry, 1, 300) == 0)
                break;
        }
    }
    ~StuckListener()
    {
        for (NativeSocket::Socket s : _fillers)
            NativeSocket::close(s);
        if (_listener != NativeSocket::NONE)
            NativeSocket::close(_listener);
    }
    StuckListener(const StuckListener &) = delete;
    StuckListener &operator=(const StuckListener &) = delete;

    int port() const { return _port; }
    // Why it is not listening, empty when it is.
    QString error() const { return _error; }

private:
    NativeSocket::Startup _startup;
    NativeSocket::Socket _listener = NativeSocket::NONE;
    int _port = 0;
    QList<NativeSocket::Socket> _fillers;
    QString _error;
};
