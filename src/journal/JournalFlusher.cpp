// SPDX-License-Identifier: MIT
#include "journal/JournalFlusher.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <exception>

#include "base/DurableFile.h"

namespace {

constexpr int kFirstRetryMs = 50;
constexpr int kLongestRetryMs = 1000;
// A segment grows by this much at a time.
constexpr qint64 kGrowBytes = 64 * 1024;

// The bytes with zeros after them up to the next multiple of kGrowBytes
// counted from `offset`, when they reach past `allocated`.
QByteArray padded(QByteArray bytes, qint64 offset, qint64 allocated, qint64 *new_allocated)
{
    const qint64 end = offset + bytes.size();
    *new_allocated = allocated;
    if (end > allocated) {
        *new_allocated = (end + kGrowBytes - 1) / kGrowBytes * kGrowBytes;
        bytes.append(QByteArray(*new_allocated - end, '\0'));
    }
    return bytes;
}

// What the first version left beside a document.
QStringList legacy_files(const QString &document_path)
{
    const QString log = document_path + QStringLiteral(".wal");
    return {log, log + QStringLiteral(".tmp"), log + QStringLiteral(".next"), log + QStringLiteral(".next.tmp")};
}

} // namespace

QString JournalFlusher::segment_path(const QString &document_path, int index)
{
    return document_path + QStringLiteral(".wal.%1").arg(index + 1);
}

JournalFlusher::JournalFlusher(std::function<void()> notify, std::function<bool()> document_unchanged)
    : _notify(std::move(notify)), _document_unchanged(std::move(document_unchanged))
{
}

JournalFlusher::~JournalFlusher()
{
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _quit = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void JournalFlusher::_post(Job job)
{
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        if (!_thread.joinable())
            _thread = std::thread([this] { _run(); });
        _queue.push_back(std::move(job));
    }
    _wake.notify_one();
}

void JournalFlusher::_call(std::function<void()> work)
{
    // The job owns the work and a flag; the caller waits for that flag, so
    // nothing on this thread points into the caller's frame afterwards.
    auto done = std::make_shared<bool>(false);
    Job job;
    job.kind = Job::Call;
    job.call = [this, work = std::move(work), done] {
        try {
            work();
        } catch (...) {
            // The work reports through what it captured; nothing may end
            // this thread.
        }
        const std::lock_guard<std::mutex> lock(_mutex);
        *done = true;
    };
    _post(std::move(job));
    std::unique_lock<std::mutex> lock(_mutex);
    _idle.wait(lock, [&done] { return *done; });
}

bool JournalFlusher::reset(quint64 generation, const QString &document_path, const QByteArray &header,
                           const QByteArray &retained, quint64 retained_first, quint64 retained_last, quint64 covered,
                           bool wait, QString *error)
{
    Job job;
    job.first = retained_first;
    job.kind = Job::Reset;
    job.generation = generation;
    job.path = document_path;
    job.header = header;
    job.bytes = retained;
    job.last = retained_last;
    job.covered = covered;
    job.ticket = ++_resets_asked;
    job.wait = wait;
    if (!wait) {
        _post(std::move(job));
        return true;
    }
    bool ok = false;
    QString reason;
    _call([&, job = std::move(job)] {
        _take_reset(job);
        ok = _do_reset(&reason);
        if (!ok) {
            // The caller hears of it and decides; nothing is retried here.
            _reset_due = false;
            _have_journal = false;
        }
    });
    if (!ok && error)
        *error = reason;
    return ok;
}

void JournalFlusher::append(quint64 first, quint64 last, QByteArray bytes)
{
    Job job;
    job.kind = Job::Append;
    job.first = first;
    job.last = last;
    job.bytes = std::move(bytes);
    _post(std::move(job));
}

void JournalFlusher::checkpoint(quint64 number)
{
    Job job;
    job.kind = Job::Checkpoint;
    job.last = number;
    _post(std::move(job));
}

void JournalFlusher::retain_after(quint64 number)
{
    Job job;
    job.kind = Job::Retain;
    job.last = number;
    _post(std::move(job));
}

bool JournalFlusher::unchanged()
{
    bool unchanged = true;
    _call([&] { unchanged = !_have_journal || (_check[0].unchanged() && _check[1].unchanged()); });
    return unchanged;
}

void JournalFlusher::remove_files(const QString &document_path)
{
    _call([this, document_path] {
        QStringList files = legacy_files(document_path);
        for (int i = 0; i < 2; ++i)
            files << segment_path(document_path, i) << segment_path(document_path, i) + QStringLiteral(".tmp");
        bool removed = false;
        for (const QString &file : std::as_const(files))
            removed = QFile::remove(file) || removed;
        if (removed)
            DurableFile::sync_folder(QFileInfo(document_path).absolutePath());
        _have_journal = false;
        _path.clear();
        _pending.clear();
        _reset_due = false;
        _failing = false;
    });
}

void JournalFlusher::close()
{
    _call([this] {
        _have_journal = false;
        _path.clear();
        _pending.clear();
        _reset_due = false;
        _needs_reset = false;
        _failing = false;
    });
}

std::deque<JournalFlusher::Report> JournalFlusher::take_reports()
{
    std::deque<Report> reports;
    const std::lock_guard<std::mutex> lock(_mutex);
    reports.swap(_reports);
    return reports;
}

void JournalFlusher::set_before_write(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _before_write = std::move(hook);
}

void JournalFlusher::_report(Report report)
{
    report.generation = _generation;
    report.resets = _resets_done;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _reports.push_back(std::move(report));
    }
    _notify();
}

// ------------------------------------------------------------------ thread

void JournalFlusher::_run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        if (_retry_waiting)
            _wake.wait_until(lock, _retry_at, [this] { return _quit || !_queue.empty(); });
        else
            _wake.wait(lock, [this] { return _quit || !_queue.empty(); });
        if (_quit && _queue.empty())
            return;
        std::deque<Job> jobs;
        jobs.swap(_queue);
        _busy = true;
        lock.unlock();

        for (Job &job : jobs) {
            switch (job.kind) {
            case Job::Reset:
                _take_reset(job);
                break;
            case Job::Append:
                if (_have_journal)
                    _pending.push_back(Pending{job.first, job.last, std::move(job.bytes)});
                break;
            case Job::Checkpoint:
                _checkpoint = std::max(_checkpoint, job.last);
                // What the document now holds need not be tried again on a
                // failing disk (unless a consumer still needs it).
                while (!_pending.empty() && _pending.front().last <= std::min(_checkpoint, _retain_after))
                    _pending.pop_front();
                if (_pending.empty())
                    _failing = false;
                break;
            case Job::Retain:
                _retain_after = job.last;
                break;
            case Job::Call:
                job.call();
                break;
            }
        }
        jobs.clear();
        // A failing disk is tried again at its time, not with every code
        // that arrives meanwhile.
        if (!_failing || Clock::now() >= _retry_at) {
            try {
                _flush();
            } catch (const std::exception &ex) {
                _failed(QString::fromUtf8(ex.what()));
            }
        }

        lock.lock();
        _retry_waiting = _failing && _have_journal && (_reset_due || !_pending.empty());
        _busy = false;
        _idle.notify_all();
    }
}

void JournalFlusher::_take_reset(const Job &job)
{
    _generation = job.generation;
    _path = job.path;
    _header = job.header;
    _have_journal = true;
    _reset_due = true;
    _reset_bytes = job.header + job.bytes;
    _reset_first = job.first;
    _reset_last = job.last;
    _reset_ticket = job.ticket;
    _needs_reset = false;
    _failing = false;
    _checkpoint = job.covered;
    while (!_pending.empty() && _pending.front().last <= job.covered)
        _pending.pop_front();
    // Entries that the reset itself writes are not written again.
    while (!_pending.empty() && _pending.front().last <= job.last)
        _pending.pop_front();
    for (int i = 0; i < 2; ++i)
        _check[i].set_path(segment_path(_path, i));
}

bool JournalFlusher::_do_reset(QString *error)
{
    std::function<void()> before_write;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        before_write = _before_write;
    }
    if (before_write)
        before_write();
    // The first segment is put in place whole: the entries it takes over
    // from the old side log must not be lost to a crash half way.
    const QString first = segment_path(_path, 0);
    const QString second = segment_path(_path, 1);
    qint64 first_size = 0;
    const QByteArray first_bytes = padded(_reset_bytes, 0, 0, &first_size);
    if (!DurableFile::write_atomic(first, first_bytes, error))
        return false;
    const bool second_existed = QFileInfo::exists(second);
    const QByteArray zeros(kGrowBytes, '\0');
    if (!DurableFile::write_flushed(second, zeros, error))
        return false;
    if (!second_existed && !DurableFile::sync_folder(QFileInfo(_path).absolutePath(), error))
        return false;
    _bytes_written += first_bytes.size() + zeros.size();
    _current = 0;
    _good_size[0] = _reset_bytes.size();
    _good_size[1] = 0;
    _allocated[0] = first_size;
    _allocated[1] = zeros.size();
    _highest[0] = _reset_last;
    _highest[1] = 0;
    _lowest[0] = _reset_last > 0 ? _reset_first : 0;
    _lowest[1] = 0;
    _fresh[0] = false;
    _fresh[1] = true;
    _check[0].take();
    _check[1].take();
    _reset_due = false;
    _reset_bytes.clear();
    _resets_done = _reset_ticket;
    return true;
}

void JournalFlusher::_flush()
{
    if (!_have_journal || _needs_reset)
        return;
    if (_reset_due) {
        QString error;
        if (!_do_reset(&error)) {
            _failed(error);
            return;
        }
        if (_pending.empty()) {
            _failing = false;
            _report(Report{Report::Durable, std::max(_checkpoint, _reset_last), QString(), false, 0, 0});
            return;
        }
    }
    if (_pending.empty())
        return;

    std::function<void()> before_write;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        before_write = _before_write;
    }
    if (before_write)
        before_write();
    if (!_check[0].unchanged() || !_check[1].unchanged() || !_document_unchanged()) {
        // Someone else wrote, replaced or removed the document or a segment
        // (an editor's save, say): entries appended now might never be read
        // back onto it.
        _give_up(QStringLiteral("журнал изменений бекапа изменен извне"), true);
        return;
    }
    // Once the document (and any consumer) no longer needs what the other
    // segment holds, and the current one holds something it no longer needs
    // either, entries go to the other, started afresh: the current one is
    // then given up in its turn, after a later fold.
    const int other = 1 - _current;
    const quint64 needed_after = std::min(_checkpoint, _retain_after);
    if (_highest[other] <= needed_after && _lowest[_current] > 0 && _lowest[_current] <= needed_after) {
        _current = other;
        _fresh[_current] = true;
        _lowest[_current] = 0;
    }

    // A segment started afresh is written from its start: what it held is
    // all in the document, and what is left of it past the new entries is
    // read as older than the document.
    QByteArray bytes;
    if (_fresh[_current])
        bytes = _header;
    for (const Pending &pending : _pending)
        bytes += pending.bytes;
    const qint64 offset = _fresh[_current] ? 0 : _good_size[_current];
    const qint64 end = offset + bytes.size();
    qint64 allocated = 0;
    bytes = padded(std::move(bytes), offset, _allocated[_current], &allocated);
    const QString path = segment_path(_path, _current);
    QString error;
    _writing = true;
    const bool written = DurableFile::write_at(path, offset, bytes, &error);
    _writing = false;
    if (!written) {
        // The next try writes over whatever this one left.
        _check[_current].take();
        _failed(error);
        return;
    }
    _good_size[_current] = end;
    _allocated[_current] = allocated;
    _fresh[_current] = false;
    if (_lowest[_current] == 0)
        _lowest[_current] = _pending.front().first;
    _highest[_current] = _pending.back().last;
    _check[_current].take();
    ++_flushes;
    _bytes_written += bytes.size();
    const quint64 last = _pending.back().last;
    _pending.clear();
    _failing = false;
    _backoff_ms = 0;
    _report(Report{Report::Durable, last, QString(), false, 0, 0});
}

void JournalFlusher::_failed(const QString &error)
{
    if (!_failing)
        _report(Report{Report::Failing, _pending.empty() ? 0 : _pending.front().first, error, false, 0, 0});
    _failing = true;
    _backoff_ms = _backoff_ms == 0 ? kFirstRetryMs : std::min(_backoff_ms * 2, kLongestRetryMs);
    _retry_at = Clock::now() + std::chrono::milliseconds(_backoff_ms);
}

void JournalFlusher::_give_up(const QString &error, bool outside)
{
    _needs_reset = true;
    _check[0].forget();
    _check[1].forget();
    _report(Report{Report::NeedsReset, 0, error, outside, 0, 0});
}
