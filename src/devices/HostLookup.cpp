// SPDX-License-Identifier: MIT
#include "devices/HostLookup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <netdb.h>
#  include <sys/socket.h>
#  include <sys/types.h>
#endif

namespace {

#ifdef Q_OS_WIN
// getaddrinfo returns a Windows Sockets error code.
QString lookup_error_text(int code) { return qt_error_string(code); }
#else
QString lookup_error_text(int code) { return QString::fromLocal8Bit(gai_strerror(code)); }
#endif

// Serves both steps of lookup(): with numeric_only, AI_NUMERICHOST makes getaddrinfo fail on a
// name instead of asking a name server, so that call does not wait on the network.
HostLookup::Result platform_lookup(const QString &host, int port, int family, bool numeric_only)
{
#ifdef Q_OS_WIN
    // Winsock must be started before getaddrinfo. A static local is initialised once even when
    // several lookup threads arrive together.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    Q_UNUSED(started)
#endif
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
    addrinfo *found = nullptr;
    const QByteArray host_bytes = host.toUtf8();
    const QByteArray port_bytes = QByteArray::number(port);
    const int error = getaddrinfo(host_bytes.constData(), port_bytes.constData(), &hints, &found);
    HostLookup::Result result;
    if (error != 0 || !found) {
        result.error = lookup_error_text(error);
        return result;
    }
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        const auto *bytes = reinterpret_cast<const char *>(entry->ai_addr);
        // The bytes are copied because freeaddrinfo releases the whole list below; the port is
        // already in them.
        result.addresses.push_back({entry->ai_family, std::vector<char>(bytes, bytes + entry->ai_addrlen)});
    }
    freeaddrinfo(found);
    result.found = !result.addresses.empty();
    return result;
}

std::mutex resolver_mutex;
HostLookup::Resolver replaced_resolver;

// Returns a copy, so the mutex is not held while a slow lookup runs.
HostLookup::Resolver current_resolver()
{
    std::lock_guard lock(resolver_mutex);
    if (replaced_resolver)
        return replaced_resolver;
    return [](const QString &host, int port, int family) { return platform_lookup(host, port, family, false); };
}

// What the caller and the lookup's thread share; the thread keeps it alive
// after a caller that stopped waiting has gone.
struct Pending
{
    std::mutex mutex;
    std::condition_variable done_signal;
    // Guarded by mutex. It covers a helper that finishes before the caller starts waiting, and
    // spurious wake-ups.
    bool done = false;
    HostLookup::Result result;
};

} // namespace

HostLookup::Result HostLookup::lookup(const QString &host, int port, int family, int timeout_ms)
{
    // A numeric address is converted without asking anyone.
    Result numeric = platform_lookup(host, port, family, true);
    if (numeric.found)
        return numeric;

    auto pending = std::make_shared<Pending>();
    // Everything is captured by value, since the detached thread may outlive this call and its
    // reference parameters.
    std::thread([pending, resolver = current_resolver(), host, port, family] {
        // Runs before the lock is taken: wait_for must get the mutex back to return, so a resolver
        // holding it would defeat the bound.
        Result result = resolver(host, port, family);
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(result);
        pending->done = true;
        pending->done_signal.notify_all();
    }).detach();

    std::unique_lock lock(pending->mutex);
    // A negative bound counts as 0: with -5 the predicate is checked without waiting, and an
    // unfinished lookup is reported as timed out.
    if (!pending->done_signal.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                       [&pending] { return pending->done; })) {
        Result late;
        late.error = timeout_text();
        late.timed_out = true;
        return late;
    }
    return pending->result;
}

QString HostLookup::timeout_text()
{
    return QStringLiteral("время ожидания ответа DNS истекло");
}

void HostLookup::set_resolver(Resolver resolver)
{
    std::lock_guard lock(resolver_mutex);
    // Lookups already started keep the resolver they copied.
    replaced_resolver = std::move(resolver);
}
