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
    bool gave_up = false;
    {
        std::lock_guard lock(_mutex);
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
        _wake.notify_one();
    }
    if (gave_up)
        _results_ready();
}

bool RelayWorker::wait_for(quint64 id, int timeout_ms)
{
    std::unique_lock lock(_mutex);
    return _progress.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this, id] {
        if (_in_flight == id)
            return false;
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
    return static_cast<int>(_queue.size()) + (_in_flight ? 1 : 0);
}

void RelayWorker::close_schedule()
{
    bool dropped = false;
    {
        std::lock_guard lock(_mutex);
        const Clock::time_point now = Clock::now();
        for (const auto &entry : _queue) {
            Result result;
            result.command = entry.second;
            result.status = Status::Dropped;
            result.sent_at = now;
            _results.push_back(std::move(result));
            dropped = true;
        }
        _queue.clear();
        _column_starts.clear();
        _sorter_writes.clear();
        _started_pulses.clear();
        _progress.notify_all();
    }
    if (dropped)
        _results_ready();
}

std::vector<RelayWorker::Command> RelayWorker::stop(Ending ending)
{
    if (!_thread)
        return {};
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        _ending = ending;
        _wake.notify_one();
    }
    _thread->wait();
    _thread.reset();
    _timer_resolution.reset();
    std::lock_guard lock(_mutex);
    return std::move(_handed_back);
}

void RelayWorker::_erase(std::map<Key, Command>::iterator it)
{
    _column_starts.erase(it->first);
    _sorter_writes.erase(it->first);
    _queue.erase(it);
}

std::optional<RelayWorker::Result> RelayWorker::_settle_unsent(const Command &command, Clock::time_point now)
{
    const bool late = now - command.due > tolerance;
    Result result;
    result.command = command;
    result.sent_at = now;
    result.status = Status::Dropped;
    switch (command.kind) {
    case Kind::Rejector:
        if (!late)
            return std::nullopt;
        result.status = Status::Late;
        return result;
    case Kind::RejectorEnd:
    case Kind::ColumnEnd:
        if (_started_pulses.erase(command.link) > 0)
            return std::nullopt;
        return result;
    case Kind::Column:
        // Another alarm is overdue as well: that one sounds for both.
        if (late && !_column_starts.empty() && _column_starts.begin()->first + tolerance < now)
            return result;
        return std::nullopt;
    case Kind::Coil:
        if (command.link == 0 || command.link != _failed_group)
            return std::nullopt;
        result.status = Status::Skipped;
        result.message = _failed_group_message;
        return result;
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

void RelayWorker::_end_queue(Ending ending)
{
    const Clock::time_point now = Clock::now();
    for (const auto &entry : _queue) {
        if (ending == Ending::HandOver) {
            Command command = entry.second;
            if (command.kind == Kind::RejectorEnd || command.kind == Kind::ColumnEnd)
                command.first_went_out = command.first_went_out || _started_pulses.count(command.link) > 0;
            _handed_back.push_back(std::move(command));
            continue;
        }
        Result result;
        result.command = entry.second;
        result.status = Status::Dropped;
        result.sent_at = now;
        _results.push_back(std::move(result));
    }
    _queue.clear();
    _column_starts.clear();
    _sorter_writes.clear();
    _started_pulses.clear();
    _progress.notify_all();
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
        // Nothing can be sent; what was handed over is dealt with at stop.
        _wake.wait(lock, [this] { return _stopping; });
        _end_queue(_ending);
        return;
    }
    for (;;) {
        if (_stopping && _ending != Ending::SendQueued)
            break;
        if (_queue.empty()) {
            if (_stopping)
                break;
            _wake.wait(lock);
            continue;
        }
        const auto first = _queue.begin();
        const Clock::time_point now = Clock::now();
        // A copy: while this thread waits, the owner may empty the queue.
        const Clock::time_point due = first->second.due;
        if (due > now) {
            // Due after the relay was let go: never sent, as with no client.
            if (_stopping)
                break;
            _wake.wait_until(lock, due);
            continue;
        }
        const Command command = first->second;
        _erase(first);
        if (std::optional<Result> unsent = _settle_unsent(command, now)) {
            _finish(std::move(*unsent), lock);
            continue;
        }
        _in_flight = command.id;
        lock.unlock();
        Result result = _execute(*client, command);
        lock.lock();
        _in_flight = 0;
        if (is_pulse_start(command.kind) && result.went_out)
            _started_pulses.insert(command.id);
        if (command.kind == Kind::Coil && command.link != 0 && result.status == Status::Failed) {
            _failed_group = command.link;
            _failed_group_message = result.message;
        }
        _finish(std::move(result), lock);
    }
    _end_queue(_ending);
    lock.unlock();
    client->close();
    client.reset();
}

RelayWorker::Result RelayWorker::_execute(RelayClient &client, const Command &command)
{
    Result result;
    result.command = command;
    result.sent_at = Clock::now();
    const RelayClient::WriteResult written = command.coil
        ? client.write_coil(command.address, command.value != 0)
        : client.write_register(command.address, command.value);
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
