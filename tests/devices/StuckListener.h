// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A listening socket whose accept queue is full: a further connect to it
// stays pending, which is how a camera or relay that does not answer looks.
class StuckListener
{
public:
    StuckListener()
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
            || ::listen(_listener, 0) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            _error = QStringLiteral("stuck listener cannot listen on 127.0.0.1: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        _port = ntohs(addr.sin_port);
        // Fill the queue until a connect no longer completes.
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            _fillers.append(fd);
            ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 300) == 0)
                break;
        }
    }
    ~StuckListener()
    {
        for (int fd : _fillers)
            ::close(fd);
        ::close(_listener);
    }
    int port() const { return _port; }
    // Why it is not listening, empty when it is.
    QString error() const { return _error; }

private:
    int _listener = -1;
    int _port = 0;
    QList<int> _fillers;
    QString _error;
};
