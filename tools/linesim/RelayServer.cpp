// SPDX-License-Identifier: MIT
#include "RelayServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// How often the serving thread looks at the stop flag.
constexpr int poll_interval_ms = 100;
constexpr int function_write_single_coil = 5;
constexpr int function_write_single_register = 6;
// Every address a request can name, so a normal relay acknowledges any write
// and the connection test's read of register 0.
constexpr int mapped_addresses = 0x10000;

void close_socket(int socket)
{
#ifdef Q_OS_WIN
    closesocket(socket);
#else
    ::close(socket);
#endif
}

} // namespace

// The clock is copied, so it must already be running when it is passed in; starting the caller's
// clock later would not reach this copy.
RelayServer::RelayServer(RelayMode mode, const QElapsedTimer &clock, QObject *parent)
    : QObject(parent), _mode(mode), _clock(clock)
{
}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined here
// even if nobody called stop(). This also frees what a failed start() left behind.
RelayServer::~RelayServer()
{
    stop();
}

RelayServer::Result RelayServer::start(const QString &address, int port)
{
    _context = modbus_new_tcp(address.toLatin1().constData(), port);
    if (!_context)
        return {false, QStringLiteral("cannot create the Modbus server: %1").arg(QString::fromLocal8Bit(modbus_strerror(errno)))};
    // The arguments are coils, discrete inputs, holding registers and input registers. The relay
    // has 65536 coils and as many holding registers, numbered 0 to 65535, and none of the two
    // read-only kinds.
    _mapping = modbus_mapping_new(mapped_addresses, 0, mapped_addresses, 0);
    if (!_mapping)
        return {false, QStringLiteral("cannot create the register map: %1").arg(QString::fromLocal8Bit(modbus_strerror(errno)))};
    _listen_socket = modbus_tcp_listen(_context, 8);
    if (_listen_socket < 0) {
        return {false, QStringLiteral("cannot listen on %1:%2: %3")
                           .arg(address)
                           .arg(port)
                           .arg(QString::fromLocal8Bit(modbus_strerror(errno)))};
    }
    // Asking the socket for its port matters when port 0 was requested, since the system then
    // picks one. If the question fails, the requested number is kept.
    sockaddr_in bound {};
    socklen_t length = sizeof(bound);
    if (getsockname(_listen_socket, reinterpret_cast<sockaddr *>(&bound), &length) == 0)
        _port = ntohs(bound.sin_port);
    else
        _port = port;
    // Cleared before the thread starts; a flag left set by an earlier stop() would end _serve() at
    // once.
    _stopping = false;
    _thread = std::thread([this] { _serve(); });
    return {true, QString()};
}

void RelayServer::stop()
{
    // The join must come before anything is closed or freed, because the serving thread uses the
    // sockets, the mapping and the context without a lock. An idle thread notices the flag within
    // about 100 ms. Handles are reset afterwards, so a second call finds nothing to do. Clients
    // closed here emit no client_disconnected.
    _stopping = true;
    if (_thread.joinable())
        _thread.join();
    for (int client : _clients)
        close_socket(client);
    _clients.clear();
    _client_names.clear();
    if (_listen_socket >= 0) {
        close_socket(_listen_socket);
        _listen_socket = -1;
    }
    if (_mapping) {
        modbus_mapping_free(_mapping);
        _mapping = nullptr;
    }
    if (_context) {
        modbus_free(_context);
        _context = nullptr;
    }
}

void RelayServer::set_outage(qint64 from_ms, qint64 until_ms)
{
    // The end is stored before the start. The serving thread looks at the start first and takes a
    // negative one as no outage, so once it sees the first window's start, the end is already
    // there.
    _outage_until_ms = until_ms;
    _outage_from_ms = from_ms;
}

void RelayServer::_serve()
{
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    const int header = modbus_get_header_length(_context);
    while (!_stopping) {
        // select() overwrites the set with the sockets that are ready, so it is rebuilt on each
        // pass.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(_listen_socket, &readable);
        int highest = _listen_socket;
        for (int client : _clients) {
            FD_SET(client, &readable);
            highest = std::max(highest, client);
        }
        timeval wait {0, poll_interval_ms * 1000};
        const int ready = select(highest + 1, &readable, nullptr, nullptr, &wait);
        // Zero is a timeout and a negative result an error; both go back to look at the stop flag.
        if (ready <= 0)
            continue;

        if (FD_ISSET(_listen_socket, &readable)) {
            // The accept call takes a pointer to the socket; giving it a copy keeps _listen_socket
            // out of its reach.
            int listen_socket = _listen_socket;
            const int client = modbus_tcp_accept(_context, &listen_socket);
            if (client >= 0) {
                _clients.push_back(client);
                _client_names.push_back(_peer_name(client));
                Q_EMIT client_connected(_client_names.back());
            }
        }

        // Walk backwards so that dropping a client keeps the rest in place.
        for (size_t i = _clients.size(); i-- > 0;) {
            const int client = _clients[i];
            // A client accepted in this pass was not in the set given to select(), so its first
            // request waits for the next pass.
            if (!FD_ISSET(client, &readable))
                continue;
            // One context serves all connections, so it has to be pointed at this client before
            // the receive and the reply.
            modbus_set_socket(_context, client);
            const int length = modbus_receive(_context, request);
            if (length < 0) {
                _drop_client(i);
                continue;
            }
            if (length == 0)
                continue;

            const int function = request[header];
            const bool write = (function == function_write_single_coil || function == function_write_single_register)
                && length >= header + 5;
            // Address and value follow the function code as 16-bit numbers, high byte first: 03
            // and FA give 3 * 256 + 250 = 1018. The length check above ensures that all four bytes
            // have arrived.
            const int address = write ? (request[header + 1] << 8) | request[header + 2] : 0;
            const int value = write ? (request[header + 3] << 8) | request[header + 4] : 0;
            // Writes are counted across all clients, and only while losing is switched on. With 3
            // set from the start, writes 3, 6 and 9 are lost, whatever the mode, and the
            // connection stays open.
            if (write && _lose_every > 0 && ++_writes % _lose_every == 0) {
                // Lost on the wire: the relay never saw it.
                ++_lost;
                Q_EMIT write_lost(_clock.elapsed(), function, address, value);
                continue;
            }
            if (write)
                Q_EMIT write_received(_clock.elapsed(), function, address, value);

            int replied = 0;
            const qint64 now_ms = _clock.elapsed();
            // The start belongs to the outage and the end does not: from 3200 to 6200 ms, a
            // request at 6199 goes unanswered and one at 6200 is handled by the mode again.
            const bool in_outage = _outage_from_ms >= 0 && now_ms >= _outage_from_ms && now_ms < _outage_until_ms;
            switch (in_outage ? RelayMode::Silent : _mode) {
            case RelayMode::Normal:
                if (write)
                    _switch(now_ms, function, address, value);
                replied = modbus_reply(_context, request, length, _mapping);
                break;
            case RelayMode::Exception:
                replied = modbus_reply_exception(_context, request, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
                break;
            case RelayMode::Silent:
                break;
            }
            if (replied < 0)
                _drop_client(i);
        }
    }
}

// Register writes switch an output on whatever their value; a coil write counts only with FF00
// hex. A write to 1002 at 5000 ms and to coil 1018 at 5120 ms makes a pulse of 120 ms. A second
// write to 1002 in between adds to the pulse count but keeps the first start time.
void RelayServer::_switch(qint64 elapsed_ms, int function, int address, int value)
{
    const bool coil_on = function == function_write_single_coil && value == 0xFF00;
    const bool register_set = function == function_write_single_register;
    if (register_set && address == 1002) {
        ++_rejector_pulses;
        if (!_rejector_on)
            _rejector_on_since_ms = elapsed_ms;
        _rejector_on = true;
    } else if (coil_on && address == 1018 && _rejector_on) {
        const qint64 on_ms = elapsed_ms - _rejector_on_since_ms;
        // -1 stands for no finished pulse, so the first one is taken as it is; std::min would
        // otherwise keep the -1.
        _pulse_on_ms_min = _pulse_on_ms_min < 0 ? on_ms : std::min(_pulse_on_ms_min, on_ms);
        _rejector_on = false;
    } else if (register_set && address == 1003) {
        _column_on = true;
    } else if (coil_on && address == 1034) {
        _column_on = false;
    } else if (register_set && address == 1005) {
        _line_stopped = true;
    } else if (coil_on && address == 1066) {
        _line_stopped = false;
    }
}

int RelayServer::outputs_left_on() const
{
    return int(_rejector_on) + int(_column_on) + int(_line_stopped);
}

// _clients and _client_names share their indexes, so both lose the same entry. The name is copied
// first because the signal needs it after the erase.
void RelayServer::_drop_client(size_t index)
{
    close_socket(_clients[index]);
    const QString name = _client_names[index];
    _clients.erase(_clients.begin() + long(index));
    _client_names.erase(_client_names.begin() + long(index));
    Q_EMIT client_disconnected(name);
}

QString RelayServer::_peer_name(int socket)
{
    sockaddr_in peer {};
    socklen_t length = sizeof(peer);
    // Without a peer address the name is "?", and the connection is still served.
    if (getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return QStringLiteral("?");
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(text)).arg(ntohs(peer.sin_port));
}
