// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <functional>
#include <vector>

// Looks a host name up with a bound on the wait. The platform's lookup has
// none of its own that the station controls: with the name server out of
// reach it can take tens of seconds, and the window (a connection test) or the
// relay's thread (a batch's connect) would hang with it. The lookup runs on a
// helper thread of its own; when the bound passes first, the caller goes on
// with a failure and the helper ends whenever the platform gives up.
class HostLookup
{
public:
    struct Address
    {
        int family = 0; // AF_INET or AF_INET6
        // The socket address as the platform's connect() takes it.
        std::vector<char> bytes;
    };
    struct Result
    {
        bool found = false;
        std::vector<Address> addresses;
        // Why nothing was found, as the platform says it (or the time-out).
        QString error;
        bool timed_out = false;
    };
    // What the platform's lookup does: given the host, the port and the
    // family (AF_UNSPEC or AF_INET), the addresses or the error.
    using Resolver = std::function<Result(const QString &host, int port, int family)>;

    // The addresses of `host` for a TCP connect to `port`, of the given family
    // (AF_UNSPEC for any). A numeric address needs no lookup and returns at once.
    static Result lookup(const QString &host, int port, int family, int timeout_ms);

    // The text of a lookup that ran out of time.
    static QString timeout_text();

    // Replaces the platform's lookup (tests: a name server that never
    // answers); an empty resolver restores the platform's.
    static void set_resolver(Resolver resolver);
};
