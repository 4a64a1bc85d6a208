// SPDX-License-Identifier: MIT
#include "journal/JournalFolder.h"

#include <algorithm>
#include <exception>

#include "base/DurableFile.h"

namespace {
constexpr int kFirstRetryMs = 50;
constexpr int kLongestRetryMs = 1000;
} // namespace

JournalFolder::JournalFolder(std::function<void()> notify, std::function<void()> give_way)
    : _notify(std::move(notify)), _give_way(std::move(give_way))
{
}

JournalFolder::~JournalFolder()
{
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _quit = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void JournalFolder::_post(Job job)
{
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        if (!_thread.joinable())
            _thread = std::thread([this] { _run(); });
        _queue.push_back(std::move(job));
    }
    _wake.notify_one();
}

void JournalFolder::_call(std::function<void()> work)
{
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

void JournalFolder::open(quint64 generation, const QString &path, bool written)
{
    Job job;
    job.kind = Job::Open;
    job.generation = generation;
    job.path = path;
    job.written = written;
    _post(std::move(job));
}

void JournalFolder::fold(std::shared_ptr<const JournalDocument> document, quint64 checkpoint, bool needed)
{
    Job job;
    job.kind = Job::Fold;
    job.document = std::move(document);
    job.checkpoint = checkpoint;
    job.needed = needed;
    _post(std::move(job));
}

bool JournalFolder::document_unchanged()
{
    const std::lock_guard<std::mutex> lock(_stamp_mutex);
    return !_have_journal || _writing_document || _check.unchanged();
}

bool JournalFolder::write_now(const JournalDocument &document, qint64 *bytes, bool *replaced_outside,
                              QString *error)
{
    bool written = false;
    QString reason;
    _call([&] {
        written = _write(document, bytes, replaced_outside, &reason);
        if (written)
            _retry.reset();
    });
    if (!written && error)
        *error = reason;
    return written;
}

bool JournalFolder::unchanged()
{
    bool unchanged = true;
    _call([&] { unchanged = document_unchanged(); });
    return unchanged;
}

void JournalFolder::close()
{
    _call([this] {
        _retry.reset();
        const std::lock_guard<std::mutex> lock(_stamp_mutex);
        _have_journal = false;
        _check.set_path(QString());
    });
}

std::deque<JournalFolder::Report> JournalFolder::take_reports()
{
    std::deque<Report> reports;
    const std::lock_guard<std::mutex> lock(_mutex);
    reports.swap(_reports);
    return reports;
}

void JournalFolder::set_before_write(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _before_write = std::move(hook);
}

void JournalFolder::_report(Report report)
{
    report.generation = _generation;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _reports.push_back(std::move(report));
    }
    _notify();
}

// ------------------------------------------------------------------ thread

void JournalFolder::_run()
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
        lock.unlock();

        for (std::size_t i = 0; i < jobs.size(); ++i) {
            Job &job = jobs[i];
            switch (job.kind) {
            case Job::Open: {
                _generation = job.generation;
                _retry.reset();
                const std::lock_guard<std::mutex> stamp_lock(_stamp_mutex);
                _have_journal = true;
                _check.set_path(job.path);
                if (job.written)
                    _check.take();
                break;
            }
            case Job::Fold: {
                // Of several folds queued one after another, the last holds
                // everything the others do, and is needed if any of them is.
                const std::size_t next = i + 1;
                if (next < jobs.size() && jobs[next].kind == Job::Fold) {
                    jobs[next].needed = jobs[next].needed || job.needed;
                    break;
                }
                _fold(job);
                break;
            }
            case Job::Call:
                job.call();
                break;
            }
        }
        jobs.clear();
        if (_retry && Clock::now() >= _retry_at) {
            const Job retry = *_retry;
            _retry.reset();
            _fold(retry);
        }

        lock.lock();
        _retry_waiting = _retry != nullptr;
        _idle.notify_all();
    }
}

void JournalFolder::_fold(const Job &job)
{
    if (!_have_journal)
        return;
    Report report;
    report.checkpoint = job.checkpoint;
    report.needed = job.needed;
    bool written = false;
    try {
        written = _write(*job.document, &report.bytes, &report.replaced_outside, &report.error);
    } catch (const std::exception &ex) {
        report.error = QString::fromUtf8(ex.what());
    }
    if (written) {
        // A needed fold waiting for a retry holds no more than this one.
        if (_retry && _retry->checkpoint <= job.checkpoint)
            _retry.reset();
        _backoff_ms = 0;
        report.kind = Report::Written;
    } else {
        report.kind = Report::Failed;
        if (job.needed) {
            if (!_retry || _retry->checkpoint <= job.checkpoint)
                _retry = std::make_unique<Job>(job);
            _backoff_ms = _backoff_ms == 0 ? kFirstRetryMs : std::min(_backoff_ms * 2, kLongestRetryMs);
            _retry_at = Clock::now() + std::chrono::milliseconds(_backoff_ms);
        }
    }
    _report(std::move(report));
}

bool JournalFolder::_write(const JournalDocument &document, qint64 *bytes, bool *replaced_outside, QString *error)
{
    std::function<void()> before_write;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        before_write = _before_write;
    }
    if (before_write)
        before_write();
    const QByteArray content = document.to_bytes();
    bool changed_outside = false;
    QString path;
    {
        const std::lock_guard<std::mutex> lock(_stamp_mutex);
        changed_outside = _check.known() && !_check.unchanged();
        path = _check.path();
        _writing_document = true;
    }
    const bool written = DurableFile::write_atomic(path, content, error, _give_way);
    {
        const std::lock_guard<std::mutex> lock(_stamp_mutex);
        if (written)
            _check.take();
        else
            _check.forget();
        _writing_document = false;
    }
    if (!written)
        return false;
    _bytes_written += content.size();
    if (bytes)
        *bytes = content.size();
    if (replaced_outside)
        *replaced_outside = changed_outside;
    return true;
}
