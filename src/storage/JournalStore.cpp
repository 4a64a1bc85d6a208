// SPDX-License-Identifier: MIT
#include "storage/JournalStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "storage/Console.h"

namespace {

const QByteArray kMagic = QByteArrayLiteral("TESSARIN-WAL 1");
constexpr qint64 kMinimumLogBeforeRewrite = 64 * 1024;

quint32 crc32(const QByteArray &bytes)
{
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : bytes)
        crc = table[(crc ^ static_cast<quint8>(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

QByteArray header_for(const QByteArray &document_bytes)
{
    return kMagic + ' ' + QByteArray::number(document_bytes.size()) + ' '
        + QCryptographicHash::hash(document_bytes, QCryptographicHash::Sha1).toHex() + '\n';
}

QByteArray record_for(const QByteArray &payload)
{
    return QByteArray::number(payload.size()) + ' '
        + QByteArray::number(crc32(payload), 16).rightJustified(8, '0') + ' ' + payload + '\n';
}

bool read_file(const QString &path, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

JournalStore::JournalStore() : _fold_timer(std::make_unique<QTimer>()), _report_timer(std::make_unique<QTimer>())
{
    _fold_timer->setSingleShot(true);
    _fold_timer->callOnTimeout([this] { _on_fold_due(); });
    _report_timer->setSingleShot(true);
    _report_timer->callOnTimeout([this] { _take_reports(); });
}

JournalStore::~JournalStore()
{
    close();
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _quit = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

QString JournalStore::side_log_path(const QString &document_path)
{
    return document_path + QStringLiteral(".wal");
}

QString JournalStore::next_side_log_path(const QString &document_path)
{
    return document_path + QStringLiteral(".wal.next");
}

// ------------------------------------------------------------ owning thread

quint64 JournalStore::_post(Job job)
{
    // A call stands for no change: it has no place in the order of saving.
    if (job.type != JobType::Call)
        job.seq = ++_last_seq;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        if (!_thread.joinable())
            _thread = std::thread([this] { _run(); });
        _queue.push_back(std::move(job));
    }
    _wake.notify_one();
    return _last_seq;
}

void JournalStore::_call(const std::function<void()> &work)
{
    // The job owns a copy of the work and its outcome, and the caller waits
    // for that job itself: nothing on the flusher points into this frame.
    // What the work throws reaches the caller, as if it had run here.
    struct Outcome
    {
        bool done = false;
        std::exception_ptr thrown;
    };
    auto outcome = std::make_shared<Outcome>();
    Job job;
    job.type = JobType::Call;
    job.call = [this, work, outcome] {
        std::exception_ptr thrown;
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(_mutex);
        outcome->thrown = thrown;
        outcome->done = true;
    };
    _post(std::move(job));
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _idle.wait(lock, [this, &outcome] { return outcome->done && _queue.empty() && !_busy; });
    }
    if (outcome->thrown)
        std::rethrow_exception(outcome->thrown);
}

void JournalStore::wait_until_durable()
{
    while (_settled_seq < _last_seq || !_steps.empty()) {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _idle.wait(lock, [this] { return _queue.empty() && !_busy; });
        }
        // Every report is in; a failure among them may queue a rewrite,
        // which the next turn waits for.
        _take_reports();
    }
}

bool JournalStore::load(const QString &path, JournalJson::Mode mode, QString *error, bool *salvaged)
{
    close();
    bool loaded = false;
    _call([&] {
        QByteArray bytes;
        if (!read_file(path, &bytes, error))
            return;
        JournalDocument document;
        QString strict_error;
        bool was_salvaged = false;
        if (!JournalDocument::from_bytes(bytes, JournalJson::Mode::Strict, &document, &strict_error)) {
            if (mode == JournalJson::Mode::Strict
                || !JournalDocument::from_bytes(bytes, JournalJson::Mode::Salvage, &document, nullptr)) {
                if (error)
                    *error = strict_error;
                return;
            }
            was_salvaged = true;
            if (error)
                *error = strict_error;
        }
        if (salvaged)
            *salvaged = was_salvaged;
        _document = std::move(document);
        _disk = Disk{};
        _disk.path = path;
        _disk.document_size = bytes.size();
        _disk.broken = was_salvaged;
        if (!_replay(bytes, side_log_path(path))) {
            // A crash between moving a rewritten document into place and moving
            // its next side log after it (an earlier build's way of folding):
            // the changes since are in the latter. The next write puts the
            // pair back in order.
            _replay(bytes, next_side_log_path(path));
            _disk.broken = true;
        }
        _take_stamps();
        _disk.stamps_valid = true;
        loaded = true;
    });
    if (!loaded)
        return false;
    _path = path;
    _open = true;
    _needs_full_write = _disk.broken;
    _written_document_size = _disk.document_size;
    _log_bytes = _disk.log_size;
    if (_unfolded)
        _unfolded_since.start();
    return true;
}

bool JournalStore::_replay(const QByteArray &document_bytes, const QString &log_path)
{
    _disk.log_size = 0;
    QByteArray log;
    if (!QFile::exists(log_path) || !read_file(log_path, &log, nullptr)) {
        _disk.broken = true;
        return false;
    }
    const QByteArray header = header_for(document_bytes);
    if (!log.startsWith(header)) {
        // Another document's side log: what it holds is already in that
        // document or was never acknowledged. The next write replaces it.
        _disk.broken = true;
        return false;
    }
    qsizetype pos = header.size();
    int applied = 0;
    while (pos < log.size()) {
        const qsizetype space1 = log.indexOf(' ', pos);
        const qsizetype space2 = space1 < 0 ? -1 : log.indexOf(' ', space1 + 1);
        bool ok_len = false;
        bool ok_crc = false;
        const qsizetype length = space1 < 0 ? 0 : log.mid(pos, space1 - pos).toLongLong(&ok_len);
        const quint32 crc = space2 < 0 ? 0 : log.mid(space1 + 1, space2 - space1 - 1).toUInt(&ok_crc, 16);
        // The length is compared with what is left rather than added to the
        // position: a damaged length field may hold any number up to 2^63-1.
        if (!ok_len || !ok_crc || length < 0 || length > log.size() - (space2 + 2)
            || log.at(space2 + 1 + length) != '\n')
            break;
        const QByteArray payload = log.mid(space2 + 1, length);
        if (crc32(payload) != crc)
            break;
        Json ops;
        if (!JournalJson::parse(payload, JournalJson::Mode::Strict, &ops, nullptr) || !ops.is_array())
            break;
        QString op_error;
        bool ok = true;
        for (const Json &op : ops)
            ok = ok && _document.apply(op, &op_error);
        if (!ok) {
            Console::print(QStringLiteral("Ошибка восстановления изменений бекапа: %1").arg(op_error));
            break;
        }
        ++applied;
        pos = space2 + 1 + length + 1;
    }
    _disk.log_size = pos;
    _unfolded = applied > 0;
    // A torn last record (the write that a crash interrupted) is cut off by
    // the next full write; records must not follow it.
    if (pos < log.size())
        _disk.broken = true;
    return true;
}

bool JournalStore::replace(const QString &path, JournalDocument document, QString *error)
{
    close();
    _document = std::move(document);
    _path = path;
    _open = true;
    _call([&] {
        _disk = Disk{};
        _disk.path = path;
    });
    if (!compact(error)) {
        close();
        return false;
    }
    return true;
}

bool JournalStore::compact(QString *error)
{
    if (!_open) {
        if (error)
            *error = QStringLiteral("бекап не открыт");
        return false;
    }
    wait_until_durable();
    bool written = false;
    _call([&] { written = _write_whole(_document, error); });
    if (!written) {
        _needs_full_write = true;
        return false;
    }
    _needs_full_write = false;
    _unfolded = false;
    _unfolded_since.invalidate();
    _fold_timer->stop();
    _log_bytes = 0;
    return true;
}

bool JournalStore::unchanged_on_disk()
{
    if (!_open)
        return false;
    wait_until_durable();
    bool unchanged = false;
    // After a failed write of its own the store cannot tell; the next whole
    // write sets the files right either way.
    _call([&] { unchanged = !_disk.stamps_valid || _stamps_match(); });
    return unchanged;
}

bool JournalStore::commit(const Json &ops, int kind, QString *error)
{
    if (!_open) {
        if (error)
            *error = QStringLiteral("бекап не открыт");
        return false;
    }
    if (ops.empty())
        return true;
    _changes.push_back(PendingChange{_last_seq + 1, kind});
    if (!_unfolded) {
        _unfolded = true;
        _unfolded_since.start();
    }
    if (_needs_full_write) {
        // The side log is in doubt since a failed write: only a whole
        // document makes the journal whole again.
        _post_rewrite(false);
        return true;
    }
    Job job;
    job.record = record_for(QByteArray::fromStdString(ops.dump()));
    _log_bytes += job.record.size();
    _post(std::move(job));
    if (!rewrite_pending() && _log_bytes > std::max(_written_document_size.load(), kMinimumLogBeforeRewrite))
        _post_rewrite(false);
    else
        _schedule_fold();
    return true;
}

void JournalStore::after_durable(std::function<void()> step)
{
    if (_steps.empty() && _settled_seq == _last_seq)
        step();
    else
        _steps.emplace_back(_last_seq, std::move(step));
}

void JournalStore::start_afresh(JournalDocument document)
{
    _document = std::move(document);
    _post_rewrite(true);
}

void JournalStore::_post_rewrite(bool afresh)
{
    Job job;
    job.type = JobType::Rewrite;
    // The copy shares the code list with the document until the next change,
    // so taking it costs next to nothing here.
    job.document = std::make_shared<const JournalDocument>(_document.copy_for_writing());
    job.afresh = afresh;
    ++_rewrites_posted;
    _last_rewrite_seq = _post(std::move(job));
    _needs_full_write = false;
    _unfolded = false;
    _unfolded_since.invalidate();
    _fold_timer->stop();
    _log_bytes = 0;
}

bool JournalStore::fold_now()
{
    if (!_open || rewrite_pending() || !_unfolded)
        return false;
    _post_rewrite(false);
    return true;
}

void JournalStore::_schedule_fold()
{
    // Without an event loop (a tool writing a journal in one go) the side log
    // is folded only as it grows, and at finish().
    if (!_unfolded || !QCoreApplication::instance())
        return;
    if (!_unfolded_since.isValid())
        _unfolded_since.start();
    const qint64 left = kFoldBoundMs - _unfolded_since.elapsed();
    _fold_timer->start(static_cast<int>(std::clamp<qint64>(left, 0, kFoldQuietMs)));
}

void JournalStore::_on_fold_due()
{
    // While a whole write is on its way nothing starts: its report plans the
    // next fold.
    fold_now();
}

void JournalStore::_take_reports()
{
    for (;;) {
        Report report;
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            if (_reports.empty())
                return;
            report = std::move(_reports.front());
            _reports.pop_front();
        }
        _on_report(report);
    }
}

void JournalStore::_on_report(const Report &report)
{
    if (report.type == JobType::Append) {
        switch (report.outcome) {
        case Outcome::Durable:
            _settle(report.seq);
            return;
        case Outcome::Failed: {
            // The error lines first, then the whole write (the owner may
            // start the journal afresh), and the changes count as saved
            // after it.
            const quint64 before = _last_rewrite_seq;
            _report_failed(report.seq, report.error);
            if (_last_rewrite_seq == before)
                _post_rewrite(false);
            return;
        }
        case Outcome::Skipped:
            // Queued before the flusher's failure or the outside change came
            // to light; a whole write after them saves them.
            if (_last_rewrite_seq < report.seq)
                _post_rewrite(false);
            return;
        }
        return;
    }

    if (report.outcome == Outcome::Durable) {
        if (report.replaced_outside && replaced_outside_change)
            replaced_outside_change();
        _settle(report.seq);
    } else {
        _needs_full_write = true;
        _unfolded = true;
        if (report.afresh) {
            if (afresh_failed)
                afresh_failed(report.error);
            _settle(report.seq);
        } else {
            // A fold after good writes leaves nothing unsaved; a rewrite of
            // changes the flusher had to pass over reports them now.
            const quint64 before = _last_rewrite_seq;
            _report_failed(report.seq, report.error);
            if (_last_rewrite_seq == before)
                _settle(report.seq);
        }
    }
    if (!rewrite_pending() && _unfolded)
        _schedule_fold();
}

void JournalStore::_report_failed(quint64 up_to, const QString &error)
{
    std::vector<int> kinds;
    for (const PendingChange &change : _changes) {
        if (change.seq > up_to)
            break;
        if (change.seq > _reported_seq)
            kinds.push_back(change.kind);
    }
    _reported_seq = std::max(_reported_seq, up_to);
    if (!kinds.empty() && flush_failed)
        flush_failed(kinds, error);
}

void JournalStore::_settle(quint64 seq)
{
    _settled_seq = std::max(_settled_seq, seq);
    _reported_seq = std::max(_reported_seq, _settled_seq);
    while (!_changes.empty() && _changes.front().seq <= _settled_seq)
        _changes.pop_front();
    while (!_steps.empty() && _steps.front().first <= _settled_seq) {
        std::function<void()> step = std::move(_steps.front().second);
        _steps.pop_front();
        step();
    }
}

bool JournalStore::finish(QString *error)
{
    if (!_open)
        return true;
    wait_until_durable();
    const bool needs_write = _unfolded || _needs_full_write;
    bool changed_outside = false;
    bool written = true;
    _call([&] {
        changed_outside = _disk.stamps_valid && !_stamps_match();
        // A document that a fold has already brought up to date is not
        // written again: with a big batch that would hold up the end of the
        // process.
        if (needs_write || changed_outside || _disk.broken)
            written = DurableFile::write_atomic(_disk.path, _document.to_bytes(), error);
        if (written) {
            // The side log names the old document now, so it is dead either way.
            QFile::remove(side_log_path(_disk.path));
            QFile::remove(next_side_log_path(_disk.path));
            DurableFile::sync_folder(QFileInfo(_disk.path).absolutePath());
        }
    });
    if (written && changed_outside && replaced_outside_change)
        replaced_outside_change();
    close();
    return written;
}

void JournalStore::discard()
{
    if (_open) {
        wait_until_durable();
        _call([this] {
            QFile::remove(side_log_path(_disk.path));
            QFile::remove(next_side_log_path(_disk.path));
        });
    }
    close();
}

void JournalStore::close()
{
    wait_until_durable();
    _fold_timer->stop();
    if (_thread.joinable())
        _call([this] { _disk = Disk{}; });
    _open = false;
    _path.clear();
    _document = JournalDocument();
    _changes.clear();
    _needs_full_write = false;
    _unfolded = false;
    _unfolded_since.invalidate();
    _log_bytes = 0;
    _written_document_size = 0;
}

quint64 JournalStore::flush_count()
{
    wait_until_durable();
    quint64 flushes = 0;
    _call([&] { flushes = _disk.flushes; });
    return flushes;
}

void JournalStore::set_before_disk_write(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    _before_disk_write = std::move(hook);
}

// ------------------------------------------------------------------ flusher

void JournalStore::_run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _quit || !_queue.empty(); });
        if (_queue.empty())
            return;
        // Everything queued while the last write was on its way goes in
        // this turn: one group, one flush.
        std::deque<Job> jobs;
        jobs.swap(_queue);
        _busy = true;
        const std::function<void()> before_write = _before_disk_write;
        lock.unlock();

        std::deque<Report> reports;
        for (std::size_t i = 0; i < jobs.size();) {
            if (jobs[i].type == JobType::Call) {
                jobs[i].call();
                ++i;
                continue;
            }
            if (before_write)
                before_write();
            if (jobs[i].type == JobType::Rewrite) {
                reports.push_back(_rewrite(jobs[i]));
                ++i;
                continue;
            }
            QByteArray records;
            quint64 last_seq = 0;
            for (; i < jobs.size() && jobs[i].type == JobType::Append; ++i) {
                records += jobs[i].record;
                last_seq = jobs[i].seq;
            }
            reports.push_back(_append(records, last_seq));
        }
        jobs.clear();

        lock.lock();
        const bool to_report = !reports.empty();
        for (Report &report : reports)
            _reports.push_back(std::move(report));
        _busy = false;
        _idle.notify_all();
        if (to_report && QCoreApplication::instance()) {
            // The timer lives as long as the store, and the store joins this
            // thread before it goes: a start posted to it is either delivered
            // or dropped with it. Posted by name, so that nothing made on this
            // thread travels with it.
            QMetaObject::invokeMethod(_report_timer.get(), "start", Qt::QueuedConnection);
        }
    }
}

JournalStore::Report JournalStore::_append(const QByteArray &records, quint64 last_seq)
{
    Report report;
    report.type = JobType::Append;
    report.seq = last_seq;
    if (_disk.broken) {
        report.outcome = Outcome::Skipped;
        return report;
    }
    if (_disk.stamps_valid && !_stamps_match()) {
        // Someone else wrote, replaced or removed a file (an editor's save,
        // say): the side log no longer continues the document on disk, so
        // records appended to it would be lost at loading. Memory has every
        // change; a whole write puts them back.
        _disk.broken = true;
        report.outcome = Outcome::Skipped;
        return report;
    }
    const QString log_path = side_log_path(_disk.path);
    if (!DurableFile::append(log_path, records, &report.error)) {
        // The side log may now end in a partial record.
        _disk.broken = true;
        _disk.stamps_valid = false;
        report.outcome = Outcome::Failed;
        return report;
    }
    ++_disk.flushes;
    _disk.log_size += records.size();
    _disk.log_stamp = DurableFile::stamp(log_path);
    return report;
}

JournalStore::Report JournalStore::_rewrite(const Job &job)
{
    Report report;
    report.type = JobType::Rewrite;
    report.seq = job.seq;
    report.afresh = job.afresh;
    const bool changed_outside = _disk.stamps_valid && !_stamps_match();
    bool written = false;
    try {
        written = _write_whole(*job.document, &report.error);
    } catch (const std::exception &ex) {
        // Nothing may end the flusher; the owner hears of it as of any
        // failed write.
        report.error = QString::fromUtf8(ex.what());
        _disk.broken = true;
        _disk.stamps_valid = false;
    }
    if (written)
        report.replaced_outside = changed_outside;
    else
        report.outcome = Outcome::Failed;
    ++_rewrites_written;
    return report;
}

bool JournalStore::_write_whole(const JournalDocument &document, QString *error)
{
    const QByteArray bytes = document.to_bytes();
    const QByteArray header = header_for(bytes);
    // Until the new header is in place the old side log still names the old
    // document, so a crash in between replays nothing onto the new one.
    if (!DurableFile::write_atomic(_disk.path, bytes, error)
        || !DurableFile::write_atomic(side_log_path(_disk.path), header, error)) {
        _disk.broken = true;
        _disk.stamps_valid = false;
        return false;
    }
    // A next side log left by an interrupted fold of an earlier build names
    // a document that will never be in place now.
    QFile::remove(next_side_log_path(_disk.path));
    _disk.document_size = bytes.size();
    _written_document_size = bytes.size();
    _disk.log_size = header.size();
    _disk.broken = false;
    _take_stamps();
    _disk.stamps_valid = true;
    return true;
}

bool JournalStore::_stamps_match() const
{
    return DurableFile::stamp(_disk.path) == _disk.document_stamp
        && DurableFile::stamp(side_log_path(_disk.path)) == _disk.log_stamp;
}

void JournalStore::_take_stamps()
{
    _disk.document_stamp = DurableFile::stamp(_disk.path);
    _disk.log_stamp = DurableFile::stamp(side_log_path(_disk.path));
}
