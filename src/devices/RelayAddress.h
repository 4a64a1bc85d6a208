// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Turns the relay's configured address and port into what the Modbus client
// connects to. The address may be a dotted IPv4 address or a host name; the
// client itself speaks IPv4 only and takes no names, so a name is looked up
// here, once, and its first IPv4 address is used.
class RelayAddress
{
public:
    enum class Status {
        Resolved,
        Invalid,  // no client can be made: a port out of range, a malformed address
        NotFound, // a host name without an IPv4 address: the relay cannot be reached
    };
    struct Result
    {
        Status status = Status::Invalid;
        // The dotted IPv4 address to connect to, when resolved.
        QString address;
        // Why it was not resolved, as the operator reads it.
        QString error;
    };

    // Blocks while a host name is looked up, at most `lookup_timeout_ms`: a
    // name server that does not answer is a relay that cannot be reached.
    static Result resolve(const QString &host, int port, int lookup_timeout_ms);
};
