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
// same moment go out in the order they were handed over. What a command may
// do when it cannot go out on time depends on what it drives:
// - a write that switches an output off or stops the line (a pulse's end, a
//   line stop, the coils of Start and Stop) is kept until the relay
//   acknowledges it: it is tried again, before anything else, after every
//   failure and every reconnect, and never dropped for lateness. Writing it
//   twice is harmless; leaving the rejector on pushes every following pack;
// - a pulse's end leaves no earlier than its start's write plus the pulse's
//   duration, so a start that left late still gives a whole pulse; when a
//   pulse of the same output begins while one is on, the earlier end waits
//   and goes out with the later one, so that each pack gets its whole pulse;
// - a rejector pulse whose start cannot leave within the tolerance of its due
//   time, checked after any connect, right before the request leaves, is not
//   started at all (it would push whatever pack is at the rejector by then);
//   its result says so, naming the code;
// - no pulse starts while an off-write of its own output waits for the relay:
//   the kept write would end the new pulse at the wrong time;
// - the column's alarm is never dropped for lateness, but alarms that are all
//   overdue together sound once;
// - the sorter goes late rather than never, its result telling how late; at
//   most `most_overdue_sorter` overdue sorter writes wait, and beyond that the
//   oldest of them is given up.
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
        Coil,        // run control's coils; those of a group (Start, Stop) are kept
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
        // A pulse's second write whose first has already gone out.
        bool first_went_out = false;
        // A pulse's second write: the pulse's length, counted from the moment
        // its first write left.
        int duration_ms = 0;
        // A pulse's second write, once its first has left: not before then.
        Clock::time_point not_before{};
        // Handed over by a connection that was replaced during the batch.
        bool handed_over = false;
        // The code a rejector pulse acts on, for the operator's line.
        QString code;
    };
    enum class Status {
        Acknowledged,
        ErrorResponse, // the relay answered with a Modbus exception
        Failed,        // no usable answer
        Late,          // a rejector pulse not started: it could not go out in time
        GivenUp,       // an overdue sorter write beyond the bound
        Dropped,       // not sent, nothing to tell: a merged alarm, the second
                       // write of a pulse that never began, or the cut-off at Stop
        Unacknowledged, // an off-write the relay never acknowledged before the
                        // connection ended: its output may still be on
    };
    struct Result
    {
        Command command;
        Status status = Status::Failed;
        QString message;
        // When the write left, after any connect, or when it was given up.
        Clock::time_point sent_at;
        // When its answer came (or the attempt ended).
        Clock::time_point answered_at;
        // When it was meant to leave: the due time, or for a pulse's end its
        // start's write plus the duration when that is later.
        Clock::time_point due;
        // Whether anything of it reached a connection.
        bool went_out = false;
        // An off-write's first failure: it is kept and tried again, and its
        // final result follows. Not the end of the command.
        bool retrying = false;
        // Acknowledged after earlier failures.
        bool retried = false;
    };
    enum class ConnectStatus { Connected, NotConnected, NoClient };
    // What stop() does with the commands still queued.
    enum class Ending {
        SendQueued, // send those already due and the off-writes still queued
                    // (Stop's coils, the ends it kept) at their times, try
                    // the kept writes once more, then close; later ones are
                    // dropped
        Drop,       // send nothing more; drop them
    };

    // The alarms and sorter writes this far overdue count as late.
    static constexpr int default_tolerance_ms = 50;
    static constexpr int most_overdue_sorter = 16;
    // How soon a kept off-write is tried again after a failure.
    static constexpr int retry_interval_ms = 100;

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
    // Queues commands together: the worker sees all of them at once.
    void post(const std::vector<Command> &commands);
    // Waits until the command with this id has been dealt with (for a kept
    // off-write: acknowledged).
    bool wait_for(quint64 id, int timeout_ms);
    // Results of the commands dealt with, in that order.
    std::vector<Result> take_results();
    // Commands queued and not yet dealt with, and the one being attempted.
    int queued() const;

    // Stop has been pressed: every command queued now is dropped unsent,
    // except the ends of pulses under way that fall due within `hold` (a
    // pulse cut short may leave its pack on the line). A write already on its
    // way ends as it does. Commands queued afterwards (Stop's own coils) go
    // out as usual. Returns when the last kept end falls due (now if none).
    Clock::time_point close_schedule(std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // Ends the thread after the write in progress, closing the connection on
    // it; what happens to the queue is `ending`'s.
    void stop(Ending ending);
    // The connection is being replaced: hands back every command not begun
    // here, and goes on in the background with the rest (the ends of pulses
    // begun on this relay, at their times, and the kept off-writes, for at
    // most `bound` after its queue has emptied); then the thread ends.
    std::vector<Command> retire(std::chrono::milliseconds bound);
    // The thread has ended (after retire()).
    bool finished() const;

    const QString ip;
    const int port;
    const std::chrono::milliseconds tolerance;

private:
    using Key = std::pair<Clock::time_point, quint64>;

    // Keeps writing an output's off state until it is acknowledged.
    struct Kept
    {
        std::vector<Command> commands; // the same write, merged
        Clock::time_point due;
        bool reported = false;
    };

    void _run();
    // True when an overdue sorter write was given up for it.
    bool _post_locked(const Command &command);
    // Connects when needed, checks a rejector start's deadline, writes.
    Result _execute(RelayClient &client, const Command &command);
    std::map<Key, Command>::iterator _next_ready(Clock::time_point now, Clock::time_point *wake);
    // One attempt at every kept write, in order. Unlocks while writing.
    // With `untried_only`, only those never tried yet.
    void _retry_kept(RelayClient &client, std::unique_lock<std::mutex> &lock, bool untried_only = false);
    void _keep(const Command &command, Clock::time_point due);
    bool _keeps_output_of(const Command &command) const;
    Clock::time_point _ready_at(const Command &command) const;
    // A pulse's end whose start has gone out (or is on its way).
    bool _ends_pulse_under_way(const Command &command) const;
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
    std::vector<Kept> _kept;
    Clock::time_point _retry_at = Clock::time_point::max();
    // Why the last kept write failed.
    QString _kept_error;
    std::deque<Result> _results;
    quint64 _in_flight = 0; // id of the command being attempted, 0 when none
    bool _started = false;
    bool _stopping = false;
    bool _retiring = false;
    bool _schedule_closed = false;
    bool _ended = false;
    std::chrono::milliseconds _retire_bound{0};
    Clock::time_point _retire_deadline = Clock::time_point::max();
    Ending _ending = Ending::SendQueued;
    ConnectStatus _connect_status = ConnectStatus::NoClient;
    QString _connect_error;
};
