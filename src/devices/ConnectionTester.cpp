// SPDX-License-Identifier: MIT
#include "devices/ConnectionTester.h"

#include <QSerialPort>
#include <QSerialPortInfo>

#include "devices/RelayAddress.h"
#include "devices/TcpClientSocket.h"

#ifdef TESSARIN_HAVE_MODBUS
#  include <cerrno>
#  include <modbus.h>
#endif

ConnectionTester::Result ConnectionTester::test_tcp_connection(const QString &ip, int port, int timeout)
{
    TcpClientSocket socket;
    const TcpClientSocket::ConnectResult result = socket.connect_to_host(ip, port, timeout * 1000);
    socket.close();
    switch (result.status) {
    case TcpClientSocket::ConnectStatus::Connected:
        return {true, QStringLiteral("Успешное подключение")};
    case TcpClientSocket::ConnectStatus::Failed:
        return {false, QStringLiteral("Ошибка подключения: %1").arg(result.error_code)};
    case TcpClientSocket::ConnectStatus::ResolveFailed:
    case TcpClientSocket::ConnectStatus::Cancelled:
        break;
    }
    return {false, QStringLiteral("Ошибка: ") + result.error_text};
}

QStringList ConnectionTester::list_serial_ports()
{
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        names.append(info.portName());
    // No platform lists a pseudo-terminal, which is what the line simulator's
    // scanner is; a run against it names its device here.
    names.append(qEnvironmentVariable(extra_ports_variable).split(QLatin1Char(';'), Qt::SkipEmptyParts));
    return names;
}

ConnectionTester::Result ConnectionTester::test_com_connection(const QString &port, int baudrate,
                                                               int timeout, const PortLister &list_ports)
{
    Q_UNUSED(timeout); // opening a port does not wait; the time-out only governs reads
    const QStringList ports = list_ports ? list_ports() : QStringList();
    if (!ports.contains(port)) {
        return {false, QStringLiteral("Порт %1 не найден. Доступные порты: %2")
                           .arg(port, ports.join(QStringLiteral(", ")))};
    }
    QSerialPort serial;
    serial.setPortName(port);
    serial.setBaudRate(baudrate);
    if (!serial.open(QIODevice::ReadOnly))
        return {false, QStringLiteral("Ошибка: ") + serial.errorString()};
    serial.close();
    return {true, QStringLiteral("Порт успешно открыт")};
}

ConnectionTester::Result ConnectionTester::test_modbus_connection(const QString &ip, int port, int timeout)
{
#ifdef TESSARIN_HAVE_MODBUS
    const RelayAddress::Result where = RelayAddress::resolve(ip, port, qMax(timeout, 0) * 1000);
    if (where.status == RelayAddress::Status::Invalid)
        return {false, QStringLiteral("Ошибка: ") + where.error};
    // A name that does not resolve is a relay that cannot be reached.
    if (where.status == RelayAddress::Status::NotFound)
        return {false, QStringLiteral("Не удалось установить подключение")};
    const QByteArray address = where.address.toLatin1();
    modbus_t *ctx = modbus_new_tcp(address.constData(), port);
    if (!ctx)
        return {false, QStringLiteral("Ошибка: ") + QString::fromLocal8Bit(modbus_strerror(errno))};
    modbus_set_response_timeout(ctx, uint32_t(qMax(timeout, 0)), 0);
    // The relay's commands go to unit 1; the read asks the same unit.
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return {false, QStringLiteral("Не удалось установить подключение")};
    }
    uint16_t value = 0;
    const int rc = modbus_read_registers(ctx, 0, 1, &value);
    const int error = errno;
    modbus_close(ctx);
    modbus_free(ctx);
    if (rc == 1)
        return {true, QStringLiteral("Modbus устройство ответило корректно")};
    // Codes above MODBUS_ENOBASE are answers the client understood: an
    // exception response, or a reply it rejected. Anything else means the
    // device never answered (time-out, reset, closed connection).
    if (error > MODBUS_ENOBASE)
        return {true, QStringLiteral("Подключение установлено, но ошибка чтения регистра")};
    return {true, QStringLiteral("Подключение установлено, но устройство не ответило на запрос")};
#else
    Q_UNUSED(ip);
    Q_UNUSED(port);
    Q_UNUSED(timeout);
    return {false, QStringLiteral("Ошибка: клиент Modbus TCP недоступен (библиотека libmodbus не установлена)")};
#endif
}
