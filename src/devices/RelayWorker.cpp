// SPDX-License-Identifier: MIT
#include "devices/RelayWorker.h"

#include <algorithm>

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
} // namespace

RelayWorker::RelayWorker(const QString &ip, int port, std::function<void()> results_ready)
    : ip(ip), port(port), _results_ready(std::move(results_ready))
{
}

RelayWorker::~RelayWorker()
{
    stop();
}

RelayWorker::ConnectStatus RelayWorker::start(QString *error)
{
    _thread.reset(QThread::create([this] { _run(); }));
    _thread->setObjectName(QStringLiteral("relay"));
    _thread->start();
    std::unique_lock lock(_mutex);
    _progress.wait(lock, [this] { return _started; });
    if (error)
        *error = _connect_error;
    return _connect_status;
}

quint64 RelayWorker::post(int address, int value, bool coil, Clock::time_point due)
{
    std::lock_guard lock(_mutex);
    const quint64 id = _next_id++;
    _queue.emplace(std::make_pair(due, id), Command{address, value, coil, due, id});
    _wake.notify_one();
    return id;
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

void RelayWorker::close_schedule(Clock::time_point cutoff)
{
    std::lock_guard lock(_mutex);
    _closed = true;
    _stop_at = cutoff;
    _wake.notify_one();
}

std::vector<RelayWorker::Command> RelayWorker::stop()
{
    if (!_thread)
        return {};
    {
        std::lock_guard lock(_mutex);
        if (!_stopping) {
            _stopping = true;
            if (!_closed)
                _stop_at = Clock::now();
        }
        _wake.notify_one();
    }
    _thread->wait();
    _thread.reset();
    std::lock_guard lock(_mutex);
    return std::move(_unsent);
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
    if (!client) {
        // Nothing can be sent; what was handed over is handed back at stop.
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [this] { return _stopping; });
        for (auto &entry : _queue)
            _unsent.push_back(entry.second);
        _queue.clear();
        return;
    }

    std::unique_lock lock(_mutex);
    for (;;) {
        if (_queue.empty()) {
            if (_stopping)
                break;
            _wake.wait(lock);
            continue;
        }
        const auto first = _queue.begin();
        const Clock::time_point due = first->second.due;
        if ((_stopping || _closed) && due > _stop_at) {
            // Due after the relay was let go: never sent, as with no client.
            for (auto &entry : _queue)
                _unsent.push_back(entry.second);
            _queue.clear();
            if (_stopping)
                break;
            continue;
        }
        if (!_stopping && due > Clock::now()) {
            _wake.wait_until(lock, due);
            continue;
        }
        const Command command = first->second;
        _queue.erase(first);
        _in_flight = command.id;
        lock.unlock();
        Result result = _execute(*client, command);
        lock.lock();
        _in_flight = 0;
        _results.push_back(std::move(result));
        _progress.notify_all();
        lock.unlock();
        _results_ready();
        lock.lock();
    }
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
    result.status = written.status;
    result.message = written.message;
    return result;
}
