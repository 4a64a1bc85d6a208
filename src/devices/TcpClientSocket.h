// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// A blocking TCP client on the platform's own sockets, for use inside one
// thread. Unlike QTcpSocket it tells an orderly close by the peer from a reset
// connection, which the camera reader must treat differently, and it reports
// the platform's numeric error of a failed connect.
class TcpClientSocket
{
public:
    enum class ConnectStatus { Connected, Failed, ResolveFailed, Cancelled };
    struct ConnectResult
    {
        ConnectStatus status = ConnectStatus::Failed;
        int error_code = 0;
        QString error_text;
    };

    enum class ReceiveStatus { Data, TimedOut, Closed, Failed };
    struct ReceiveResult
    {
        ReceiveStatus status = ReceiveStatus::Failed;
        QByteArray data;
        int error_code = 0;
        QString error_text;
    };

    TcpClientSocket();
    ~TcpClientSocket();
    TcpClientSocket(const TcpClientSocket &) = delete;
    TcpClientSocket &operator=(const TcpClientSocket &) = delete;

    // Connects within timeout_ms. keep_going is asked about every 100 ms while
    // waiting; when it answers false the attempt is abandoned (Cancelled).
    ConnectResult connect_to_host(const QString &host, int port, int timeout_ms,
                                  const std::function<bool()> &keep_going = {});
    // Waits up to timeout_ms for data and returns at most max_bytes of it.
    ReceiveResult receive(int max_bytes, int timeout_ms);
    void close();
    bool is_open() const;

private:
    // The platform handle: an int on POSIX, a SOCKET on Windows.
    qintptr _handle;
    bool _winsock_started = false;
};
