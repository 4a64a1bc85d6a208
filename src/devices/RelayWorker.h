// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/RelayClient.h"

// The relay connection of a run, on a thread of its own. The Modbus client is
// made, used and closed on that thread alone. The user-interface thread hands
// it commands with their due times on the monotonic clock and never waits for
// the relay while a batch runs: a relay that answers nothing costs this thread
// its time-outs, never the window.
//
// Commands go out at their due times, earliest first; commands due at the
// same moment go out in the order they were handed over. Each is attempted
// once. A command that falls due while an earlier one still waits for the
// relay goes out right after it, late rather than never.
class RelayWorker
{
public:
    using Clock = std::chrono::steady_clock;

    struct Command
    {
        int address = 0;
        int value = 1;
        bool coil = false;
        Clock::time_point due;
        quint64 id = 0;
    };
    struct Result
    {
        Command command;
        RelayClient::WriteStatus status = RelayClient::WriteStatus::Failed;
        QString message;
        Clock::time_point sent_at; // when the write was handed to the client
    };
    enum class ConnectStatus { Connected, NotConnected, NoClient };

    // `results_ready` is called on the worker's thread whenever results wait
    // in take_results(); it must only post to the thread that owns the worker.
    RelayWorker(const QString &ip, int port, std::function<void()> results_ready);
    ~RelayWorker();
    RelayWorker(const RelayWorker &) = delete;
    RelayWorker &operator=(const RelayWorker &) = delete;

    // Starts the thread, which makes the client and connects; waits for the
    // outcome (bounded by the client's time-out). NoClient fills `error`.
    ConnectStatus start(QString *error);

    // Queues a command; returns its id.
    quint64 post(int address, int value, bool coil, Clock::time_point due);
    // Waits until the command with this id has been attempted.
    bool wait_for(quint64 id, int timeout_ms);
    // Results of attempted commands, in the order attempted.
    std::vector<Result> take_results();
    // Commands queued and not yet attempted, and the one being attempted.
    int queued() const;

    // From now on commands due after `cutoff` are not sent; stop() hands
    // them back.
    void close_schedule(Clock::time_point cutoff);
    // Sends every command already due (or due by the cutoff of a closed
    // schedule), closes the connection on the worker's thread and ends it.
    // Commands due later are handed back unsent.
    std::vector<Command> stop();

    const QString ip;
    const int port;

private:
    void _run();
    Result _execute(RelayClient &client, const Command &command);

    std::function<void()> _results_ready;
    std::unique_ptr<QThread> _thread;

    mutable std::mutex _mutex;
    std::condition_variable _wake;     // the worker: new command or stop
    std::condition_variable _progress; // the owner: started, or a command done
    std::map<std::pair<Clock::time_point, quint64>, Command> _queue;
    std::deque<Result> _results;
    std::vector<Command> _unsent;
    quint64 _next_id = 1;
    quint64 _in_flight = 0; // id of the command being attempted, 0 when none
    bool _started = false;
    bool _stopping = false;
    bool _closed = false;
    Clock::time_point _stop_at;
    ConnectStatus _connect_status = ConnectStatus::NoClient;
    QString _connect_error;
};
