// SPDX-License-Identifier: MIT
#include "devices/RelayClient.h"

#include "devices/RelayAddress.h"

#ifdef TESSARIN_HAVE_MODBUS
#include <cerrno>
#include <modbus/modbus.h>
#ifdef Q_OS_WIN
#include <winsock2.h>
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
    // Windows C runtime has only "Unknown error": say them as Windows does.
    switch (error) {
    case ETIMEDOUT:
        return qt_error_string(WSAETIMEDOUT);
    case ECONNREFUSED:
        return qt_error_string(WSAECONNREFUSED);
    case ECONNRESET:
        return qt_error_string(WSAECONNRESET);
    case ECONNABORTED:
        return qt_error_string(WSAECONNABORTED);
    default:
        break;
    }
#endif
    return QString::fromLocal8Bit(modbus_strerror(error));
}

bool is_exception_response(int error)
{
    return error > MODBUS_ENOBASE && error <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET;
}
#endif
} // namespace

std::unique_ptr<RelayClient> RelayClient::create(const QString &ip, int port, QString *error)
{
#ifdef TESSARIN_HAVE_MODBUS
    const RelayAddress::Result where = RelayAddress::resolve(ip, port);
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
    return std::unique_ptr<RelayClient>(new RelayClient(ip, port, context));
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
    if (modbus_connect(_context) == -1) {
        _last_error = error_text(errno);
        return false;
    }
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

template<typename Write>
RelayClient::WriteResult RelayClient::_write(Write write)
{
#ifdef TESSARIN_HAVE_MODBUS
    if (!_connected && !connect())
        return {WriteStatus::Failed, _last_error};
    // A reply that arrived after an earlier time-out must not be taken for
    // the answer to this request.
    modbus_flush(_context);
    errno = 0;
    if (write(_context) != -1)
        return {WriteStatus::Acknowledged, {}};
    const int error = errno;
    if (is_exception_response(error)) {
        return {WriteStatus::ErrorResponse,
                QStringLiteral("исключение Modbus %1 (%2)")
                    .arg(error - MODBUS_ENOBASE)
                    .arg(error_text(error))};
    }
    _last_error = error_text(error);
    close();
    return {WriteStatus::Failed, _last_error};
#else
    Q_UNUSED(write)
    return {WriteStatus::Failed, QStringLiteral("клиент Modbus TCP отсутствует")};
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
