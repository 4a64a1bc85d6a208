// SPDX-License-Identifier: MIT
#include "devices/TcpClientSocket.h"

#include <QDeadlineTimer>
#include <QtGlobal>

#include <algorithm>

#include "devices/HostLookup.h"

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <cerrno>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <sys/types.h>
#  include <unistd.h>
#endif

namespace {

// Waits are cut into slices so that a cancelled connect is noticed quickly.
constexpr int WAIT_SLICE_MS = 100;

#ifdef Q_OS_WIN
using NativeSocket = SOCKET;
const qintptr NO_SOCKET = qintptr(INVALID_SOCKET);
int last_socket_error() { return WSAGetLastError(); }
constexpr int ERR_TIMEDOUT = WSAETIMEDOUT;
void close_native(NativeSocket s) { closesocket(s); }

bool set_non_blocking(NativeSocket s)
{
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

bool connect_in_progress(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

// 1 ready, 0 timed out, -1 failed. For a connect, writability means done and
// the exception set means failed (Windows reports a refused connect there).
int wait_native(NativeSocket s, bool for_write, int timeout_ms)
{
    fd_set main_set, except_set;
    FD_ZERO(&main_set);
    FD_ZERO(&except_set);
    FD_SET(s, &main_set);
    FD_SET(s, &except_set);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int rc = for_write ? select(0, nullptr, &main_set, &except_set, &tv)
                             : select(0, &main_set, nullptr, &except_set, &tv);
    return rc == SOCKET_ERROR ? -1 : (rc > 0 ? 1 : 0);
}

// getaddrinfo returns a Windows Sockets error code.
QString resolve_error_text(int code) { return qt_error_string(code); }
#else
using NativeSocket = int;
const qintptr NO_SOCKET = -1;
int last_socket_error() { return errno; }
constexpr int ERR_TIMEDOUT = ETIMEDOUT;
void close_native(NativeSocket s) { ::close(s); }

bool set_non_blocking(NativeSocket s)
{
    const int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool connect_in_progress(int error) { return error == EINPROGRESS || error == EINTR; }

int wait_native(NativeSocket s, bool for_write, int timeout_ms)
{
    pollfd pfd{s, short(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int rc = ::poll(&pfd, 1, timeout_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
    }
}
#endif

int pending_socket_error(NativeSocket s)
{
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len) != 0)
        return last_socket_error();
    return error;
}

} // namespace

TcpClientSocket::TcpClientSocket() : _handle(NO_SOCKET)
{
#ifdef Q_OS_WIN
    WSADATA data;
    _winsock_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
}

TcpClientSocket::~TcpClientSocket()
{
    close();
#ifdef Q_OS_WIN
    if (_winsock_started)
        WSACleanup();
#endif
}

bool TcpClientSocket::is_open() const
{
    return _handle != NO_SOCKET;
}

void TcpClientSocket::close()
{
    if (_handle != NO_SOCKET) {
        close_native(NativeSocket(_handle));
        _handle = NO_SOCKET;
    }
}

TcpClientSocket::ConnectResult TcpClientSocket::connect_to_host(const QString &host, int port,
                                                                int timeout_ms,
                                                                const std::function<bool()> &keep_going)
{
    close();
    ConnectResult result;
    // Port 0 is no service: connecting to it would fail only after the
    // platform's own wait, or reach whatever the system picks.
    if (port < 1 || port > 65535) {
        result.status = ConnectStatus::ResolveFailed;
        result.error_text = QStringLiteral("порт %1 вне диапазона 1-65535").arg(port);
        return result;
    }

#ifdef Q_OS_WIN
    // Windows resolves an empty name to this PC's own addresses; a camera or
    // relay address left empty must fail as it does elsewhere, not reach a
    // local service.
    if (host.trimmed().isEmpty()) {
        result.status = ConnectStatus::ResolveFailed;
        result.error_text = resolve_error_text(WSAHOST_NOT_FOUND);
        return result;
    }
#endif
    // The name's lookup counts against the same time-out as the connect.
    const QDeadlineTimer deadline(std::max(timeout_ms, 0));
    const HostLookup::Result found =
        HostLookup::lookup(host, port, AF_UNSPEC, int(std::max<qint64>(deadline.remainingTime(), 0)));
    if (!found.found) {
        result.status = ConnectStatus::ResolveFailed;
        result.error_text = found.error;
        return result;
    }

    result.status = ConnectStatus::Failed;
    for (const HostLookup::Address &address : found.addresses) {
        const NativeSocket s = ::socket(address.family, SOCK_STREAM, IPPROTO_TCP);
        if (qintptr(s) == NO_SOCKET) {
            result.error_code = last_socket_error();
            continue;
        }
#ifdef Q_OS_UNIX
        fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
        if (!set_non_blocking(s)) {
            result.error_code = last_socket_error();
            close_native(s);
            continue;
        }
        int error = 0;
        const auto *peer = reinterpret_cast<const sockaddr *>(address.bytes.data());
        if (::connect(s, peer, socklen_t(address.bytes.size())) != 0) {
            error = last_socket_error();
            if (connect_in_progress(error)) {
                error = ERR_TIMEDOUT;
                for (;;) {
                    if (keep_going && !keep_going()) {
                        close_native(s);
                        result.status = ConnectStatus::Cancelled;
                        result.error_code = 0;
                        result.error_text.clear();
                        return result;
                    }
                    const qint64 left = deadline.remainingTime();
                    if (left <= 0)
                        break;
                    const int ready = wait_native(s, true, int(std::min<qint64>(left, WAIT_SLICE_MS)));
                    if (ready < 0) {
                        error = last_socket_error();
                        break;
                    }
                    if (ready > 0) {
                        error = pending_socket_error(s);
                        break;
                    }
                }
            }
        }
        if (error == 0) {
            _handle = qintptr(s);
            result.status = ConnectStatus::Connected;
            result.error_code = 0;
            result.error_text.clear();
            return result;
        }
        close_native(s);
        result.error_code = error;
        if (deadline.hasExpired())
            break;
    }
    result.error_text = qt_error_string(result.error_code);
    return result;
}

TcpClientSocket::ReceiveResult TcpClientSocket::receive(int max_bytes, int timeout_ms)
{
    ReceiveResult result;
    if (_handle == NO_SOCKET) {
#ifdef Q_OS_WIN
        result.error_code = WSAENOTSOCK;
#else
        result.error_code = EBADF;
#endif
        result.error_text = qt_error_string(result.error_code);
        return result;
    }
    const NativeSocket s = NativeSocket(_handle);
    const int ready = wait_native(s, false, std::max(timeout_ms, 0));
    if (ready == 0) {
        result.status = ReceiveStatus::TimedOut;
        return result;
    }
    if (ready > 0) {
        result.data.resize(std::max(max_bytes, 1));
        const auto got = ::recv(s, result.data.data(), int(result.data.size()), 0);
        if (got > 0) {
            result.data.resize(qsizetype(got));
            result.status = ReceiveStatus::Data;
            return result;
        }
        result.data.clear();
        if (got == 0) {
            result.status = ReceiveStatus::Closed;
            return result;
        }
    }
    const int error = last_socket_error();
#ifdef Q_OS_WIN
    if (error == WSAEWOULDBLOCK) {
#else
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
#endif
        result.status = ReceiveStatus::TimedOut;
        return result;
    }
    result.status = ReceiveStatus::Failed;
    result.error_code = error;
    result.error_text = qt_error_string(error);
    return result;
}
