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
#include <optional>
#include <set>
#include <vector>

#include "devices/RelayClient.h"

class TimerResolution;

// The relay connection of a run, on a thread of its own. The Modbus client is
// made, used and closed on that thread alone. The user-interface thread hands
// it commands with their due times on the monotonic clock and never waits for
// the relay while a batch runs: a relay that answers nothing costs this thread
// its time-outs, never the window.
//
// Commands go out at their due times, earliest first; commands due at the
// same moment go out in the order they were handed over. Each is attempted
// at most once. What a command may do when it cannot go out on time depends
// on what it drives:
// - a rejector pulse that cannot start within the tolerance of its due time
//   is not started at all (it would push whatever pack is at the rejector by
//   then); its result says so, naming the code;
// - the second write of a pulse (rejector or column) follows its first
//   whenever the first went out, however late, so that no output is left on;
//   when the first did not go out, the second is not sent either;
// - the column's alarm is never dropped for lateness, but alarms that are all
//   overdue together sound once: an overdue alarm not yet started gives way
//   to a later one that is overdue too;
// - the sorter goes late rather than never, its result telling how late; at
//   most `most_overdue_sorter` overdue sorter writes wait, and beyond that the
//   oldest of them is given up;
// - the line stop goes late rather than never;
// - coils of one group (the four at Start or at Stop) end at the group's first
//   failed write: the relay that did not answer one would cost each of the
//   others its time-out while the batch's first rejections wait behind them.
// Nothing therefore piles up while the relay is gone: pulses fall away at
// their deadlines, alarms merge, the sorter's backlog is bounded, and line
// stops and coils come only from the operator or a line stop itself.
class RelayWorker
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Kind {
        Rejector,    // the rejector pulse's first write: dropped when late
        RejectorEnd, // its second write
        Column,      // the light-and-sound column's first write: merged when late
        ColumnEnd,   // its second write
        Sorter,      // late rather than never, bounded
        LineStop,    // late rather than never
        Coil,        // run control's coils; a group ends at its first failure
    };
    struct Command
    {
        int address = 0;
        int value = 1;
        bool coil = false;
        Clock::time_point due;
        // Given by the owner, unique over every worker it makes, so that a
        // command keeps its identity when handed to the next connection.
        quint64 id = 0;
        Kind kind = Kind::Coil;
        // A pulse's second write: the id of its first. A coil: its group
        // (0 for a coil of its own).
        quint64 link = 0;
        // A pulse's second write whose first has already gone out (set when
        // a connection hands its commands over to the next).
        bool first_went_out = false;
        // The code a rejector pulse acts on, for the operator's line.
        QString code;
    };
    enum class Status {
        Acknowledged,
        ErrorResponse, // the relay answered with a Modbus exception
        Failed,        // no usable answer
        Late,          // a rejector pulse not started: it could not go out in time
        Skipped,       // a coil not sent because an earlier one of its group failed
        GivenUp,       // an overdue sorter write beyond the bound
        Dropped,       // not sent, nothing to tell: a merged alarm, the second
                       // write of a pulse that never began, or the cut-off at Stop
    };
    struct Result
    {
        Command command;
        Status status = Status::Failed;
        QString message;
        // When the write was handed to the client, or when it was given up.
        Clock::time_point sent_at;
        // Whether anything of it reached a connection.
        bool went_out = false;
    };
    enum class ConnectStatus { Connected, NotConnected, NoClient };
    // What stop() does with the commands still queued.
    enum class Ending {
        SendQueued, // send those already due, then close; later ones are dropped
        HandOver,   // send nothing more; hand them all back unsent
        Drop,       // send nothing more; drop them
    };

    // The alarms and sorter writes this far overdue count as late.
    static constexpr int default_tolerance_ms = 50;
    static constexpr int most_overdue_sorter = 16;

    // `results_ready` is called on the worker's thread whenever results wait
    // in take_results(); it must only post to the thread that owns the worker.
    RelayWorker(const QString &ip, int port, std::function<void()> results_ready,
                std::chrono::milliseconds tolerance = std::chrono::milliseconds(default_tolerance_ms));
    ~RelayWorker();
    RelayWorker(const RelayWorker &) = delete;
    RelayWorker &operator=(const RelayWorker &) = delete;

    // Starts the thread, which makes the client and connects; waits for the
    // outcome (bounded by the client's time-outs). NoClient fills `error`.
    ConnectStatus start(QString *error);

    // Queues a command.
    void post(const Command &command);
    // Waits until the command with this id has been dealt with.
    bool wait_for(quint64 id, int timeout_ms);
    // Results of the commands dealt with, in that order.
    std::vector<Result> take_results();
    // Commands queued and not yet dealt with, and the one being attempted.
    int queued() const;

    // Stop has been pressed: every command queued now is dropped unsent. A
    // write already on its way ends as it does. Commands queued afterwards
    // (Stop's own coils) go out as usual.
    void close_schedule();
    // Ends the thread after the write in progress, closing the connection on
    // it; what happens to the queue is `ending`'s. Returns the commands handed
    // back (HandOver only).
    std::vector<Command> stop(Ending ending);

    const QString ip;
    const int port;
    const std::chrono::milliseconds tolerance;

private:
    using Key = std::pair<Clock::time_point, quint64>;

    void _run();
    Result _execute(RelayClient &client, const Command &command);
    // Decides, under the lock, what becomes of the command at the front once
    // it is due: empty to send it, else the result that ends it unsent.
    std::optional<Result> _settle_unsent(const Command &command, Clock::time_point now);
    void _erase(std::map<Key, Command>::iterator it);
    void _finish(Result result, std::unique_lock<std::mutex> &lock);
    void _end_queue(Ending ending);

    std::function<void()> _results_ready;
    std::unique_ptr<QThread> _thread;
    std::unique_ptr<TimerResolution> _timer_resolution;

    mutable std::mutex _mutex;
    std::condition_variable _wake;     // the worker: new command or stop
    std::condition_variable _progress; // the owner: started, or a command done
    std::map<Key, Command> _queue;
    // Bookkeeping over the queue: the column alarms and sorter writes waiting.
    std::set<Key> _column_starts;
    std::set<Key> _sorter_writes;
    // Pulses whose first write went out and whose second has not yet.
    std::set<quint64> _started_pulses;
    // The coil group whose write failed last, and why.
    quint64 _failed_group = 0;
    QString _failed_group_message;
    std::deque<Result> _results;
    std::vector<Command> _handed_back;
    quint64 _in_flight = 0; // id of the command being attempted, 0 when none
    bool _started = false;
    bool _stopping = false;
    Ending _ending = Ending::SendQueued;
    ConnectStatus _connect_status = ConnectStatus::NoClient;
    QString _connect_error;
};
