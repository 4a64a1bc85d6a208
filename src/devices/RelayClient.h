// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <memory>

struct _modbus;

// A Modbus TCP client for the relay module, unit 1, with short synchronous
// requests: every call blocks the UI thread, so a dead relay may cost at most
// `request_timeout_ms` per command, never seconds.
//
// A transport failure (time-out, reset, refused) closes the socket; the next
// command makes one fresh connect attempt before its write. A relay that was
// switched off or replugged during a batch is therefore used again as soon as
// it answers, without a new start. Whether a failed write is tried again is
// the caller's choice (RelayWorker keeps off-writes until acknowledged).
class RelayClient
{
public:
    enum class WriteStatus {
        Acknowledged,
        ErrorResponse, // the relay answered with a Modbus exception
        Failed,        // no usable answer: not connected, time-out, broken link
    };
    struct WriteResult
    {
        WriteStatus status;
        QString message;
        // The request was handed to a connection, so the relay may have
        // acted on it even without an answer. False only when no connection
        // could be made for it.
        bool went_out = true;
    };

    static constexpr int request_timeout_ms = 300;
    // A host name's lookup for a batch's connection; the window waits for
    // the connect, so a name server that does not answer must not hold it.
    static constexpr int lookup_timeout_ms = 1000;

    // Null with `error` filled when no client can be made for the address.
    // A host name is looked up here; one that does not resolve gives a client
    // that never connects and reports why.
    static std::unique_ptr<RelayClient> create(const QString &ip, int port, QString *error);
    ~RelayClient();

    RelayClient(const RelayClient &) = delete;
    RelayClient &operator=(const RelayClient &) = delete;

    bool connect();
    bool is_connected() const { return _connected; }
    // Connected, and the relay has not closed the connection meanwhile (many
    // modules close an idle one, or drop the older client when another
    // connects): such a connection is replaced by a new one here, before a
    // request is written into it and lost.
    bool ensure_connected();
    // An orderly close: requests already on the wire stay delivered.
    void close();
    QString last_error() const { return _last_error; }

    WriteResult write_register(int address, int value);
    WriteResult write_coil(int address, bool on);

    const QString ip;
    const int port;

private:
    RelayClient(const QString &ip, int port, _modbus *context);
    template<typename Write>
    WriteResult _write(Write write);
    // Closes a connection that failed: whatever of a request has not reached
    // the relay yet is thrown away rather than delivered when the link comes
    // back, when its pack is long gone.
    void _abort();
    bool _peer_closed() const;

    _modbus *_context = nullptr;
    // The dotted IPv4 address the context connects to.
    QString _address;
    bool _connected = false;
    QString _last_error;
};
