// SPDX-License-Identifier: MIT
#include "devices/RelayClient.h"

#include "devices/RelayAddress.h"

#ifdef TESSARIN_HAVE_MODBUS
#include <cerrno>
#include <modbus/modbus.h>
#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif
#else
struct _modbus
{
};
#endif

namespace {
constexpr int relay_unit_id = 1;

#ifdef TESSARIN_HAVE_MODBUS
QString error_text(int error)
{
#ifdef Q_OS_WIN
    // libmodbus reports socket failures as POSIX errno values, for which the
    // Windows C runtime has only "Unknown error", and the relay's own connect
    // gives Winsock codes. The usual ones read as they do on Linux, so the
    // console line does not depend on the system's language (nor on Wine,
    // which has no text for them).
    switch (error) {
    case ETIMEDOUT:
    case WSAETIMEDOUT:
        return QStringLiteral("Connection timed out");
    case ECONNREFUSED:
    case WSAECONNREFUSED:
        return QStringLiteral("Connection refused");
    case ECONNRESET:
    case WSAECONNRESET:
        return QStringLiteral("Connection reset by peer");
    case ECONNABORTED:
    case WSAECONNABORTED:
        return QStringLiteral("Software caused connection abort");
    case ENETUNREACH:
    case WSAENETUNREACH:
        return QStringLiteral("Network is unreachable");
    case EHOSTUNREACH:
    case WSAEHOSTUNREACH:
        return QStringLiteral("No route to host");
    default:
        break;
    }
    if (error >= WSABASEERR && error < WSABASEERR + 2000)
        return qt_error_string(error);
#endif
    return QString::fromLocal8Bit(modbus_strerror(error));
}

bool is_exception_response(int error)
{
    return error > MODBUS_ENOBASE && error <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET;
}

#ifdef Q_OS_WIN
// libmodbus waits for its connect on Windows by selecting for writability
// only, which a failed connect never gives there: it ends at the time-out
// with errno left from an earlier call, and the console would name a wrong
// error. The relay's socket is therefore connected here, with the failure
// Windows reports for it, and handed to libmodbus (which sets nothing more on
// a socket than non-blocking and no delay). Returns INVALID_SOCKET with
// `error` set to a Winsock error code on failure.
SOCKET connect_socket(const QString &address, int port, int timeout_ms, int *error)
{
    static const int startup = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (startup != 0) {
        *error = startup;
        return INVALID_SOCKET;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(port));
    if (inet_pton(AF_INET, address.toLatin1().constData(), &peer.sin_addr) != 1) {
        *error = WSAEINVAL;
        return INVALID_SOCKET;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    u_long non_blocking = 1;
    const BOOL no_delay = TRUE;
    int result = 0;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0
        || setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&no_delay), sizeof no_delay) != 0) {
        result = WSAGetLastError();
    } else if (::connect(s, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        result = WSAGetLastError();
        if (result == WSAEWOULDBLOCK) {
            // A refused or unreachable connect shows in the exception set.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
            const int ready = select(0, nullptr, &writable, &failed, &wait);
            if (ready == 0) {
                result = WSAETIMEDOUT;
            } else if (ready == SOCKET_ERROR) {
                result = WSAGetLastError();
            } else if (FD_ISSET(s, &failed)) {
                int so_error = 0;
                int length = sizeof so_error;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&so_error), &length);
                result = so_error ? so_error : WSAECONNREFUSED;
            } else {
                result = 0;
            }
        }
    }
    if (result != 0) {
        closesocket(s);
        *error = result;
        return INVALID_SOCKET;
    }
    return s;
}
#endif
#endif
} // namespace

std::unique_ptr<RelayClient> RelayClient::create(const QString &ip, int port, QString *error)
{
#ifdef TESSARIN_HAVE_MODBUS
    const RelayAddress::Result where = RelayAddress::resolve(ip, port, lookup_timeout_ms);
    if (where.status == RelayAddress::Status::Invalid) {
        if (error)
            *error = where.error;
        return nullptr;
    }
    if (where.status == RelayAddress::Status::NotFound) {
        // A name that does not resolve is a relay that cannot be reached: the
        // client exists but every connect fails at once with the reason. The
        // name is not looked up again per command, which could hold the UI
        // thread for seconds each time; the next start looks it up afresh.
        auto client = std::unique_ptr<RelayClient>(new RelayClient(ip, port, nullptr));
        client->_last_error = where.error;
        return client;
    }
    modbus_t *context = modbus_new_tcp(where.address.toLatin1().constData(), port);
    if (!context) {
        if (error)
            *error = error_text(errno);
        return nullptr;
    }
    modbus_set_slave(context, relay_unit_id);
    modbus_set_response_timeout(context, 0, request_timeout_ms * 1000);
    modbus_set_byte_timeout(context, 0, request_timeout_ms * 1000);
    // No MODBUS_ERROR_RECOVERY_LINK: against a closed port it would retry the
    // connect for ever inside one write.
    modbus_set_error_recovery(context, MODBUS_ERROR_RECOVERY_NONE);
    auto client = std::unique_ptr<RelayClient>(new RelayClient(ip, port, context));
    client->_address = where.address;
    return client;
#else
    Q_UNUSED(ip)
    Q_UNUSED(port)
    if (error)
        *error = QStringLiteral("клиент Modbus TCP отсутствует");
    return nullptr;
#endif
}

RelayClient::RelayClient(const QString &ip, int port, _modbus *context)
    : ip(ip), port(port), _context(context)
{
}

RelayClient::~RelayClient()
{
#ifdef TESSARIN_HAVE_MODBUS
    close();
    if (_context)
        modbus_free(_context);
#endif
}

bool RelayClient::connect()
{
#ifdef TESSARIN_HAVE_MODBUS
    if (!_context)
        return false; // the address did not resolve; _last_error says why
    // libmodbus opens a new socket on every connect without closing the old one.
    close();
#ifdef Q_OS_WIN
    int error = 0;
    const SOCKET s = connect_socket(_address, port, request_timeout_ms, &error);
    if (s == INVALID_SOCKET) {
        _last_error = error_text(error);
        return false;
    }
    modbus_set_socket(_context, static_cast<int>(s));
#else
    if (modbus_connect(_context) == -1) {
        _last_error = error_text(errno);
        return false;
    }
#endif
    _connected = true;
    _last_error.clear();
    return true;
#else
    return false;
#endif
}

void RelayClient::close()
{
#ifdef TESSARIN_HAVE_MODBUS
    if (_connected)
        modbus_close(_context);
#endif
    _connected = false;
}

bool RelayClient::ensure_connected()
{
    if (_connected && _peer_closed())
        close();
    return _connected || connect();
}

bool RelayClient::_peer_closed() const
{
#ifdef TESSARIN_HAVE_MODBUS
    const int s = modbus_get_socket(_context);
    if (s < 0)
        return true;
    char byte = 0;
#ifdef Q_OS_WIN
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(s), &readable);
    timeval none{0, 0};
    if (select(0, &readable, nullptr, nullptr, &none) <= 0)
        return false;
    const int peeked = ::recv(static_cast<SOCKET>(s), &byte, 1, MSG_PEEK);
    if (peeked == SOCKET_ERROR)
        return WSAGetLastError() != WSAEWOULDBLOCK;
    return peeked == 0;
#else
    pollfd entry{s, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0)
        return false;
    if (entry.revents & (POLLHUP | POLLERR))
        return true;
    const ssize_t peeked = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0)
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    // Bytes waiting are a late answer, which the next write flushes.
    return peeked == 0;
#endif
#else
    return true;
#endif
}

void RelayClient::_abort()
{
#ifdef TESSARIN_HAVE_MODBUS
    if (_connected) {
        // With a pulled cable the request waits in the system's send queue,
        // and an orderly close would go on sending it for minutes: the relay
        // would switch whenever the cable is back. A reset drops it.
        const linger reset{1, 0};
        const int s = modbus_get_socket(_context);
        if (s >= 0)
            setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset), sizeof reset);
    }
#endif
    close();
}

template<typename Write>
RelayClient::WriteResult RelayClient::_write(Write write)
{
#ifdef TESSARIN_HAVE_MODBUS
    if (!_connected && !connect())
        return {WriteStatus::Failed, _last_error, false};
    // A reply that arrived after an earlier time-out must not be taken for
    // the answer to this request.
    modbus_flush(_context);
    errno = 0;
    if (write(_context) != -1)
        return {WriteStatus::Acknowledged, {}};
    int error = errno;
#ifdef Q_OS_WIN
    // A failed send leaves its reason with Winsock only.
    if (error == 0)
        error = WSAGetLastError();
#endif
    if (is_exception_response(error)) {
        return {WriteStatus::ErrorResponse,
                QStringLiteral("исключение Modbus %1 (%2)")
                    .arg(error - MODBUS_ENOBASE)
                    .arg(error_text(error))};
    }
    _last_error = error_text(error);
    _abort();
    return {WriteStatus::Failed, _last_error};
#else
    Q_UNUSED(write)
    return {WriteStatus::Failed, QStringLiteral("клиент Modbus TCP отсутствует"), false};
#endif
}

RelayClient::WriteResult RelayClient::write_register(int address, int value)
{
#ifdef TESSARIN_HAVE_MODBUS
    return _write([address, value](modbus_t *context) {
        return modbus_write_register(context, address, static_cast<uint16_t>(value));
    });
#else
    Q_UNUSED(address)
    Q_UNUSED(value)
    return _write(0);
#endif
}

RelayClient::WriteResult RelayClient::write_coil(int address, bool on)
{
#ifdef TESSARIN_HAVE_MODBUS
    return _write([address, on](modbus_t *context) {
        return modbus_write_bit(context, address, on ? TRUE : FALSE);
    });
#else
    Q_UNUSED(address)
    Q_UNUSED(on)
    return _write(0);
#endif
}
