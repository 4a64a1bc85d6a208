// SPDX-License-Identifier: MIT
#include "devices/RelayWorker.h"

#include <algorithm>

#include "devices/TimerResolution.h"

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {
// A due time is a promise to the line: this thread must get a core the
// moment a command falls due, even while a compiler or a report keeps the
// others busy. Where the system refuses, the thread runs as it is.
void raise_priority(QThread &thread)
{
    thread.setPriority(QThread::TimeCriticalPriority);
#ifdef Q_OS_LINUX
    // Qt's priorities mean nothing under the default Linux scheduler; a lower
    // nice value of this one thread does.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -10);
#endif
}

bool is_pulse_start(RelayWorker::Kind kind)
{
    return kind == RelayWorker::Kind::Rejector || kind == RelayWorker::Kind::Column;
}

bool is_pulse_end(RelayWorker::Kind kind)
{
    return kind == RelayWorker::Kind::RejectorEnd || kind == RelayWorker::Kind::ColumnEnd;
}

// The writes that leave an output off or the line stopped: kept until the
// relay acknowledges them.
bool is_off_write(const RelayWorker::Command &command)
{
    return is_pulse_end(command.kind) || command.kind == RelayWorker::Kind::LineStop
        || (command.kind == RelayWorker::Kind::Coil && command.link != 0);
}

bool same_write(const RelayWorker::Command &a, const RelayWorker::Command &b)
{
    return a.coil == b.coil && a.address == b.address && a.value == b.value;
}

// The off-write that ends what this pulse start switches on.
bool ends_output_of(const RelayWorker::Command &off, const RelayWorker::Command &start)
{
    if (start.kind == RelayWorker::Kind::Rejector)
        return off.kind == RelayWorker::Kind::RejectorEnd || (off.coil && off.address == 1018);
    if (start.kind == RelayWorker::Kind::Column)
        return off.kind == RelayWorker::Kind::ColumnEnd || (off.coil && off.address == 1034);
    return false;
}
} // namespace

RelayWorker::RelayWorker(const QString &ip, int port, std::function<void()> results_ready,
                         std::chrono::milliseconds tolerance)
    : ip(ip), port(port), tolerance(tolerance), _results_ready(std::move(results_ready))
{
}

RelayWorker::~RelayWorker()
{
    stop(Ending::Drop);
}

RelayWorker::ConnectStatus RelayWorker::start(QString *error)
{
    // The worker waits for due times to the millisecond while it runs.
    _timer_resolution = std::make_unique<TimerResolution>();
    _thread.reset(QThread::create([this] { _run(); }));
    _thread->setObjectName(QStringLiteral("relay"));
    _thread->start();
    std::unique_lock lock(_mutex);
    _progress.wait(lock, [this] { return _started; });
    if (error)
        *error = _connect_error;
    return _connect_status;
}

void RelayWorker::post(const Command &command)
{
    post(std::vector<Command>{command});
}

void RelayWorker::post(const std::vector<Command> &commands)
{
    bool gave_up = false;
    {
        std::lock_guard lock(_mutex);
        for (const Command &command : commands)
            gave_up = _post_locked(command) || gave_up;
        _wake.notify_one();
    }
    if (gave_up)
        _results_ready();
}

bool RelayWorker::_post_locked(const Command &command)
{
    bool gave_up = false;
    {
        const Key key{command.due, command.id};
        _queue.emplace(key, command);
        if (command.kind == Kind::Column)
            _column_starts.insert(key);
        if (command.first_went_out)
            _started_pulses.insert(command.link);
        if (command.kind == Kind::Sorter) {
            _sorter_writes.insert(key);
            // The sorter's backlog while the relay cannot take it: the
            // oldest overdue write gives way once too many wait.
            const Clock::time_point now = Clock::now();
            int overdue = 0;
            for (const Key &waiting : _sorter_writes) {
                if (waiting.first + tolerance >= now || ++overdue > most_overdue_sorter)
                    break;
            }
            if (overdue > most_overdue_sorter) {
                const auto oldest = _queue.find(*_sorter_writes.begin());
                Result result;
                result.command = oldest->second;
                result.status = Status::GivenUp;
                result.sent_at = now;
                _erase(oldest);
                _results.push_back(std::move(result));
                _progress.notify_all();
                gave_up = true;
            }
        }
    }
    return gave_up;
}

bool RelayWorker::wait_for(quint64 id, int timeout_ms)
{
    std::unique_lock lock(_mutex);
    return _progress.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this, id] {
        if (_in_flight == id)
            return false;
        for (const Kept &kept : _kept) {
            for (const Command &command : kept.commands) {
                if (command.id == id)
                    return false;
            }
        }
        return std::none_of(_queue.begin(), _queue.end(),
                            [id](const auto &entry) { return entry.second.id == id; });
    });
}

std::vector<RelayWorker::Result> RelayWorker::take_results()
{
    std::lock_guard lock(_mutex);
    std::vector<Result> taken(std::make_move_iterator(_results.begin()),
                              std::make_move_iterator(_results.end()));
    _results.clear();
    return taken;
}

int RelayWorker::queued() const
{
    std::lock_guard lock(_mutex);
    int kept = 0;
    for (const Kept &entry : _kept)
        kept += static_cast<int>(entry.commands.size());
    return static_cast<int>(_queue.size()) + kept + (_in_flight ? 1 : 0);
}

RelayWorker::Clock::time_point RelayWorker::close_schedule(std::chrono::milliseconds hold)
{
    bool dropped = false;
    const Clock::time_point now = Clock::now();
    Clock::time_point last_end = now;
    {
        std::lock_guard lock(_mutex);
        _schedule_closed = true;
        // The kept off-writes stay: Stop's own coils join them.
        for (auto it = _queue.begin(); it != _queue.end();) {
            const Command &command = it->second;
            if (_ends_pulse_under_way(command) && _ready_at(command) <= now + hold) {
                last_end = std::max(last_end, _ready_at(command));
                ++it;
                continue;
            }
            const auto &entry = *it;
            Result result;
            result.command = entry.second;
            result.status = Status::Dropped;
            result.sent_at = result.answered_at = now;
            result.due = entry.second.due;
            _results.push_back(std::move(result));
            dropped = true;
            const auto next = std::next(it);
            _erase(it);
            it = next;
        }
        _progress.notify_all();
    }
    if (dropped)
        _results_ready();
    return last_end;
}

void RelayWorker::stop(Ending ending)
{
    if (!_thread)
        return;
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        _ending = ending;
        _wake.notify_one();
    }
    _thread->wait();
    _thread.reset();
    _timer_resolution.reset();
}

std::vector<RelayWorker::Command> RelayWorker::retire(std::chrono::milliseconds bound)
{
    std::vector<Command> handed;
    std::lock_guard lock(_mutex);
    for (auto it = _queue.begin(); it != _queue.end();) {
        const Command &command = it->second;
        if (_ends_pulse_under_way(command)) {
            ++it;
            continue;
        }
        Command back = command;
        back.handed_over = true;
        handed.push_back(std::move(back));
        const auto next = std::next(it);
        _erase(it);
        it = next;
    }
    _retiring = true;
    _retire_bound = bound;
    _wake.notify_one();
    return handed;
}

bool RelayWorker::finished() const
{
    std::lock_guard lock(_mutex);
    return _ended;
}

void RelayWorker::_erase(std::map<Key, Command>::iterator it)
{
    _column_starts.erase(it->first);
    _sorter_writes.erase(it->first);
    _queue.erase(it);
}

bool RelayWorker::_ends_pulse_under_way(const Command &command) const
{
    return is_pulse_end(command.kind)
        && (command.first_went_out || _started_pulses.count(command.link) > 0 || _in_flight == command.link);
}

RelayWorker::Clock::time_point RelayWorker::_ready_at(const Command &command) const
{
    Clock::time_point at = std::max(command.due, command.not_before);
    // Two packs closer together than the pulse: a later pulse of the output
    // began while this one was on. Its end goes out with the later end (each
    // pulse still sends its own pair): sent at its own time it would cut the
    // later pulse short and leave that pack on the line.
    if (is_pulse_end(command.kind)) {
        for (const auto &entry : _queue) {
            const Command &other = entry.second;
            if (other.kind == command.kind && other.address == command.address && other.coil == command.coil
                && _ends_pulse_under_way(other))
                at = std::max({at, other.due, other.not_before});
        }
    }
    // After Stop's cut-off its coils follow the ends of the pulses it let
    // finish, also one whose late start has just moved its end.
    if (_schedule_closed && command.kind == Kind::Coil && command.link != 0) {
        for (const auto &entry : _queue) {
            if (is_pulse_end(entry.second.kind))
                at = std::max({at, entry.second.due, entry.second.not_before});
        }
    }
    return at;
}

std::optional<RelayWorker::Result> RelayWorker::_settle_unsent(const Command &command, Clock::time_point now)
{
    const bool late = now - command.due > tolerance;
    Result result;
    result.command = command;
    result.sent_at = result.answered_at = now;
    result.due = _ready_at(command);
    result.status = Status::Dropped;
    switch (command.kind) {
    case Kind::Rejector:
        // The deadline itself is checked again after any connect, right
        // before the request leaves.
        if (!late)
            return std::nullopt;
        result.status = Status::Late;
        return result;
    case Kind::RejectorEnd:
    case Kind::ColumnEnd:
        if (_started_pulses.erase(command.link) > 0 || command.first_went_out)
            return std::nullopt;
        return result;
    case Kind::Column:
        // Another alarm is overdue as well: that one sounds for both.
        if (late && !_column_starts.empty() && _column_starts.begin()->first + tolerance < now)
            return result;
        return std::nullopt;
    case Kind::Coil:
    case Kind::Sorter:
    case Kind::LineStop:
        break;
    }
    return std::nullopt;
}

void RelayWorker::_finish(Result result, std::unique_lock<std::mutex> &lock)
{
    _results.push_back(std::move(result));
    _progress.notify_all();
    lock.unlock();
    _results_ready();
    lock.lock();
}

void RelayWorker::_end_queue(Ending)
{
    const Clock::time_point now = Clock::now();
    for (const auto &entry : _queue) {
        Result result;
        result.command = entry.second;
        result.status = Status::Dropped;
        result.sent_at = result.answered_at = now;
        result.due = _ready_at(entry.second);
        _results.push_back(std::move(result));
    }
    // Off-writes the relay never acknowledged: their outputs may be on.
    for (const Kept &kept : _kept) {
        for (const Command &command : kept.commands) {
            Result result;
            result.command = command;
            result.status = Status::Unacknowledged;
            result.message = _kept_error;
            result.sent_at = result.answered_at = now;
            result.due = kept.due;
            result.went_out = true;
            _results.push_back(std::move(result));
        }
    }
    _kept.clear();
    _queue.clear();
    _column_starts.clear();
    _sorter_writes.clear();
    _started_pulses.clear();
    _progress.notify_all();
}

void RelayWorker::_keep(const Command &command, Clock::time_point due)
{
    // The same write kept already after a failure, or a coil of Start or
    // Stop that a pulse's end writes anyway: one acknowledgement settles
    // both. (Fresh ends each go out, as overlapping pulses each send their
    // own pair.)
    for (Kept &kept : _kept) {
        if ((kept.reported || command.kind == Kind::Coil) && same_write(kept.commands.front(), command)) {
            kept.commands.push_back(command);
            return;
        }
    }
    _kept.push_back(Kept{{command}, due, false});
}

bool RelayWorker::_keeps_output_of(const Command &command) const
{
    return std::any_of(_kept.begin(), _kept.end(),
                       [&command](const Kept &kept) { return ends_output_of(kept.commands.front(), command); });
}

void RelayWorker::_retry_kept(RelayClient &client, std::unique_lock<std::mutex> &lock, bool untried_only)
{
    bool failed = false;
    // Only this thread changes _kept; the owner reads it under the lock.
    for (std::size_t i = 0; i < _kept.size();) {
        if (_stopping && _ending == Ending::Drop)
            return;
        if (untried_only && _kept[i].reported) {
            ++i;
            continue;
        }
        const Command command = _kept[i].commands.front();
        _in_flight = command.id;
        lock.unlock();
        Result attempt = _execute(client, command);
        lock.lock();
        _in_flight = 0;
        Kept &kept = _kept[i];
        if (attempt.status == Status::Acknowledged) {
            std::vector<Command> settled = std::move(kept.commands);
            const Clock::time_point due = kept.due;
            const bool retried = kept.reported;
            _kept.erase(_kept.begin() + static_cast<std::ptrdiff_t>(i));
            for (const Command &each : settled) {
                Result result = attempt;
                result.command = each;
                result.due = due;
                result.retried = retried;
                _results.push_back(std::move(result));
            }
        } else {
            failed = true;
            _kept_error = attempt.message;
            if (!kept.reported) {
                kept.reported = true;
                attempt.retrying = true;
                attempt.due = kept.due;
                _results.push_back(std::move(attempt));
            }
            ++i;
        }
        _progress.notify_all();
        lock.unlock();
        _results_ready();
        lock.lock();
    }
    _retry_at = failed ? Clock::now() + std::chrono::milliseconds(retry_interval_ms) : Clock::time_point::max();
}

std::map<RelayWorker::Key, RelayWorker::Command>::iterator RelayWorker::_next_ready(Clock::time_point now,
                                                                                  Clock::time_point *wake)
{
    // The first command in order that may leave now: a pulse's end waits for
    // its whole duration, and what falls due meanwhile goes first.
    for (auto it = _queue.begin(); it != _queue.end(); ++it) {
        const Clock::time_point at = _ready_at(it->second);
        if (at <= now)
            return it;
        if (wake)
            *wake = std::min(*wake, at);
    }
    return _queue.end();
}

void RelayWorker::_run()
{
    raise_priority(*QThread::currentThread());
    QString error;
    std::unique_ptr<RelayClient> client = RelayClient::create(ip, port, &error);
    const bool connected = client && client->connect();
    {
        std::lock_guard lock(_mutex);
        _connect_status = !client ? ConnectStatus::NoClient
            : connected           ? ConnectStatus::Connected
                                  : ConnectStatus::NotConnected;
        _connect_error = client ? client->last_error() : error;
        _started = true;
    }
    _progress.notify_all();

    std::unique_lock lock(_mutex);
    if (!client) {
        // Nothing can be sent; what was queued is dealt with at stop.
        _wake.wait(lock, [this] { return _stopping || _retiring; });
        _end_queue(_ending);
        _ended = true;
        lock.unlock();
        _results_ready();
        return;
    }
    bool tried_kept_at_stop = false;
    for (;;) {
        if (_stopping && _ending == Ending::Drop)
            break;
        Clock::time_point now = Clock::now();
        if (!_kept.empty() && now >= _retry_at) {
            _retry_kept(*client, lock);
            continue;
        }
        Clock::time_point wake = Clock::time_point::max();
        const auto ready = _next_ready(now, &wake);
        if (ready == _queue.end()) {
            if (_stopping) {
                // Stop's coils, and the ends of the pulses it let finish,
                // are waited for (they fall due within Stop's hold).
                const bool off_writes_waiting = std::any_of(
                    _queue.begin(), _queue.end(), [](const auto &entry) { return is_off_write(entry.second); });
                if (off_writes_waiting && _ending == Ending::SendQueued) {
                    _wake.wait_until(lock, wake);
                    continue;
                }
                // Due after the relay was let go: never sent. The kept
                // writes get one more try.
                if (_kept.empty() || tried_kept_at_stop)
                    break;
                tried_kept_at_stop = true;
                _retry_kept(*client, lock, true);
                continue;
            }
            if (_retiring) {
                if (_queue.empty() && _retire_deadline == Clock::time_point::max())
                    _retire_deadline = now + _retire_bound;
                if (_queue.empty() && (_kept.empty() || now >= _retire_deadline))
                    break;
                wake = std::min(wake, _retire_deadline);
            }
            if (!_kept.empty())
                wake = std::min(wake, _retry_at);
            if (wake == Clock::time_point::max())
                _wake.wait(lock);
            else
                _wake.wait_until(lock, wake);
            continue;
        }
        const Command command = ready->second;
        _erase(ready);
        if (std::optional<Result> unsent = _settle_unsent(command, now)) {
            _finish(std::move(*unsent), lock);
            continue;
        }
        if (is_off_write(command)) {
            _keep(command, _ready_at(command));
            // The off-writes due with it join it, so that one pass tries
            // them all (Stop's four coils: each once, whatever the first did).
            for (auto next = _next_ready(now, nullptr); next != _queue.end() && is_off_write(next->second);
                 next = _next_ready(now, nullptr)) {
                const Command also = next->second;
                _erase(next);
                if (std::optional<Result> unsent = _settle_unsent(also, now))
                    _results.push_back(std::move(*unsent));
                else
                    _keep(also, _ready_at(also));
            }
            _retry_at = now;
            continue;
        }
        // Anything else waits for the kept writes: they go first after any
        // reconnect, and no pulse begins while its own output is not off.
        // (A start of an output whose end is kept waits for the next retry:
        // until then it could not begin anyway.)
        const bool was_closed = _schedule_closed;
        if (!_kept.empty() && (Clock::now() >= _retry_at || !_keeps_output_of(command)))
            _retry_kept(*client, lock);
        if (_stopping && _ending == Ending::Drop) {
            _queue.emplace(Key{command.due, command.id}, command);
            break;
        }
        if (_schedule_closed && !was_closed) {
            // Stop cut the schedule off while the kept writes went out: this
            // command of the batch is dropped with the rest.
            Result dropped;
            dropped.command = command;
            dropped.status = Status::Dropped;
            dropped.sent_at = dropped.answered_at = Clock::now();
            dropped.due = command.due;
            _finish(std::move(dropped), lock);
            continue;
        }
        Result result;
        if (_keeps_output_of(command)) {
            result.command = command;
            result.status = Status::Failed;
            result.message = QStringLiteral("реле не подтвердило выключение выхода: %1").arg(_kept_error);
            result.sent_at = result.answered_at = Clock::now();
            result.due = command.due;
        } else {
            _in_flight = command.id;
            lock.unlock();
            result = _execute(*client, command);
            lock.lock();
            _in_flight = 0;
        }
        if (is_pulse_start(command.kind) && result.went_out) {
            _started_pulses.insert(command.id);
            // Its end leaves a whole duration after this write.
            for (auto &entry : _queue) {
                if (is_pulse_end(entry.second.kind) && entry.second.link == command.id)
                    entry.second.not_before = result.answered_at + std::chrono::milliseconds(entry.second.duration_ms);
            }
        }
        _finish(std::move(result), lock);
    }
    _end_queue(_ending);
    _ended = true;
    lock.unlock();
    client->close();
    client.reset();
    _results_ready();
}

RelayWorker::Result RelayWorker::_execute(RelayClient &client, const Command &command)
{
    Result result;
    result.command = command;
    // (Unlocked here: the command's own times only.)
    result.due = std::max(command.due, command.not_before);
    // A connection the relay closed while idle is noticed here, and a new
    // one made, before the request is written.
    const bool connected = client.ensure_connected();
    result.sent_at = Clock::now();
    if (!connected) {
        result.status = Status::Failed;
        result.message = client.last_error();
        result.answered_at = result.sent_at;
        return result;
    }
    // The deadline counts to the moment the request leaves, after any connect.
    if (command.kind == Kind::Rejector && result.sent_at - command.due > tolerance) {
        result.status = Status::Late;
        result.answered_at = result.sent_at;
        return result;
    }
    const RelayClient::WriteResult written = command.coil
        ? client.write_coil(command.address, command.value != 0)
        : client.write_register(command.address, command.value);
    result.answered_at = Clock::now();
    switch (written.status) {
    case RelayClient::WriteStatus::Acknowledged:
        result.status = Status::Acknowledged;
        break;
    case RelayClient::WriteStatus::ErrorResponse:
        result.status = Status::ErrorResponse;
        break;
    case RelayClient::WriteStatus::Failed:
        result.status = Status::Failed;
        break;
    }
    result.message = written.message;
    result.went_out = written.went_out;
    return result;
}
