// SPDX-License-Identifier: MIT
#include "devices/RelayAddress.h"

#include <QHostAddress>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <sys/socket.h>
#endif

#include "devices/HostLookup.h"

#include <cstring>

namespace {
bool only_digits_and_dots(const QString &text)
{
    for (const QChar c : text) {
        if (!c.isDigit() && c != QLatin1Char('.'))
            return false;
    }
    return true;
}
} // namespace

RelayAddress::Result RelayAddress::resolve(const QString &host, int port, int lookup_timeout_ms)
{
    // A port beyond 16 bits would otherwise be cut to one that was never
    // configured, and reach some other service.
    if (port < 1 || port > 65535)
        return {Status::Invalid, {}, QStringLiteral("некорректный порт %1").arg(port)};

    const QString name = host.trimmed();
    const QString invalid_address = QStringLiteral("некорректный IP-адрес \"%1\"").arg(host);
    if (name.isEmpty())
        return {Status::Invalid, {}, invalid_address};

    // An address must be written out in full: the platform would also take
    // "10.1" for 10.0.0.1, or a hexadecimal form, and a typing slip would reach
    // a device that was never meant. Digits and dots alone are no host name.
    QHostAddress literal;
    if (literal.setAddress(name)) {
        if (literal.protocol() == QAbstractSocket::IPv4Protocol && literal.toString() == name)
            return {Status::Resolved, name, {}};
        return {Status::Invalid, {}, invalid_address};
    }
    if (only_digits_and_dots(name))
        return {Status::Invalid, {}, invalid_address};

    const HostLookup::Result found = HostLookup::lookup(name, port, AF_INET, lookup_timeout_ms);
    for (const HostLookup::Address &address : found.addresses) {
        if (address.family != AF_INET || address.bytes.size() < sizeof(sockaddr_in))
            continue;
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, address.bytes.data(), sizeof ipv4);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text))
            return {Status::Resolved, QString::fromLatin1(text), {}};
    }
    const QString reason = found.found ? QStringLiteral("нет адреса IPv4") : found.error;
    return {Status::NotFound, {}, QStringLiteral("узел \"%1\" не найден (%2)").arg(name, reason)};
}
