// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

// The few plain socket calls the test peers need, the same on POSIX and on
// Windows Sockets: the peers that must misbehave on purpose (a full accept
// queue, a server that never answers) cannot be built from Qt's sockets.
namespace NativeSocket {

#ifdef Q_OS_WIN
using Socket = SOCKET;
constexpr Socket NONE = INVALID_SOCKET;
using PollEntry = WSAPOLLFD;
inline void close(Socket s) { ::closesocket(s); }
inline void set_non_blocking(Socket s)
{
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}
inline int poll(PollEntry *entries, int count, int timeout_ms) { return ::WSAPoll(entries, ULONG(count), timeout_ms); }
inline int receive(Socket s, char *buffer, int size) { return ::recv(s, buffer, size, 0); }
#else
using Socket = int;
constexpr Socket NONE = -1;
using PollEntry = pollfd;
inline void close(Socket s) { ::close(s); }
inline void set_non_blocking(Socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
inline int poll(PollEntry *entries, int count, int timeout_ms) { return ::poll(entries, nfds_t(count), timeout_ms); }
inline int receive(Socket s, char *buffer, int size) { return int(::read(s, buffer, size_t(size))); }
#endif

// Windows Sockets must be started by each user; elsewhere this does nothing.
class Startup
{
public:
    Startup()
    {
#ifdef Q_OS_WIN
        WSADATA data;
        _started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
    }
    ~Startup()
    {
#ifdef Q_OS_WIN
        if (_started)
            ::WSACleanup();
#endif
    }
    Startup(const Startup &) = delete;
    Startup &operator=(const Startup &) = delete;

private:
    bool _started = false;
};

// A TCP socket listening on 127.0.0.1 at *port, or at a free one when it is 0;
// *port is then the port it listens on. NONE when it cannot listen.
inline Socket listen_on_loopback(int backlog, int *port)
{
    const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == NONE)
        return NONE;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(quint16(*port));
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(s);
        return NONE;
    }
    *port = ntohs(addr.sin_port);
    return s;
}

} // namespace NativeSocket
