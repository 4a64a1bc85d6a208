// SPDX-License-Identifier: MIT
#include "journal/JournalStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <thread>

#include "base/Console.h"
#include "journal/JournalRecordFormat.h"

namespace {
constexpr quint64 kNoConsumer = std::numeric_limits<quint64>::max();
constexpr int kUnsavedCheckMs = 250;
constexpr int kSlowWaitRepeatMs = 10000;
// Records let go of in one turn of the event loop. A consumer's checkpoint
// can free tens of thousands at once; freeing them in one go (each with its
// parsed op) held the window for 100 ms and more.
constexpr int kTrimmedPerTurn = 2000;
} // namespace

JournalStore::JournalStore()
    : _flusher(std::make_unique<JournalFlusher>([this] { _notify(); },
                                                [this] { return _folder->document_unchanged(); }))
    , _folder(std::make_unique<JournalFolder>([this] { _notify(); }, [this] { _give_way(); }))
    , _fold_timer(std::make_unique<QTimer>())
    , _unsaved_timer(std::make_unique<QTimer>())
    , _report_timer(std::make_unique<QTimer>())
    , _trim_timer(std::make_unique<QTimer>())
{
    _monotonic.start();
    _fold_timer->setSingleShot(true);
    _fold_timer->callOnTimeout([this] { fold_if_due(); });
    _unsaved_timer->setInterval(kUnsavedCheckMs);
    _unsaved_timer->callOnTimeout([this] { _check_unsaved(); });
    _report_timer->setSingleShot(true);
    _report_timer->callOnTimeout([this] { _take_reports(); });
    _trim_timer->setSingleShot(true);
    _trim_timer->callOnTimeout([this] { _trim_entries(); });
}

JournalStore::~JournalStore()
{
    close();
    // The threads go first: they post to the timers and the mailbox below.
    _flusher.reset();
    _folder.reset();
}

QString JournalStore::side_log_path(const QString &document_path)
{
    return JournalFlusher::segment_path(document_path, 0);
}

void JournalStore::_notify()
{
    {
        const std::lock_guard<std::mutex> lock(_mailbox_mutex);
        ++_mail;
    }
    _mailbox.notify_all();
    if (QCoreApplication::instance()) {
        // The timer lives as long as the store, and the store joins the
        // threads before it goes: a start posted to it is either delivered or
        // dropped with it. Posted by name, so that nothing made on the
        // calling thread travels with it.
        QMetaObject::invokeMethod(_report_timer.get(), "start", Qt::QueuedConnection);
    }
}

void JournalStore::_give_way()
{
    // Runs on the document's thread. A flush of the side log that started
    // meanwhile goes first: the disk then serves it alone. A few
    // milliseconds at most, so that a busy line does not starve the fold.
    for (int waited = 0; waited < 20 && _flusher->writing(); ++waited)
        std::this_thread::sleep_for(std::chrono::microseconds(250));
}

qint64 JournalStore::_estimate() const
{
    // A change costs the document about two thirds of what its entry in the
    // side log takes (no number, time or checksum).
    return _document_bytes + _policy.unfolded_bytes() * 2 / 3;
}

qint64 JournalStore::_now_ms() const
{
    return _clock ? _clock() : _monotonic.elapsed();
}

void JournalStore::set_clock(std::function<qint64()> monotonic_ms)
{
    _clock = std::move(monotonic_ms);
}

void JournalStore::set_before_disk_write(std::function<void()> hook)
{
    _flusher->set_before_write(std::move(hook));
}

void JournalStore::set_before_document_write(std::function<void()> hook)
{
    _folder->set_before_write(std::move(hook));
}

// ------------------------------------------------------------ open and close

bool JournalStore::load(const QString &path, JournalJson::Mode mode, QString *error, bool *salvaged)
{
    close();
    JournalReader::Result read;
    if (!JournalReader::read(path, mode, &read, error))
        return false;
    for (const QString &note : std::as_const(read.notes))
        Console::print(note);
    if (salvaged)
        *salvaged = read.salvaged;
    if (read.salvaged && error)
        *error = read.salvage_error;

    ++_generation;
    _open = true;
    _writing = false;
    _path = path;
    _document = std::move(read.document);
    _last_number = _document.last_record();
    _durable = _last_number; // what was read from the disk is on it
    _delivered = 0;
    _document_durable = read.document_checkpoint;
    _document_bytes = read.document_size;
    _doc_behind = read.legacy_changes || read.salvaged;
    for (JournalEntry &entry : read.entries) {
        Entry kept{entry.first, entry.last(), entry.utc_ms, entry.utc_offset_min,
                   JournalRecordFormat::encode(entry), std::move(entry.ops)};
        _entries.push_back(std::move(kept));
    }
    if (_document_durable < _last_number || _doc_behind)
        _policy.changed(_now_ms(), 0);
    _folder->open(_generation, path, true);
    if (opened)
        opened();
    return true;
}

bool JournalStore::_open_with(const QString &path, JournalDocument document, QString *error)
{
    ++_generation;
    _open = true;
    _path = path;
    _document = std::move(document);
    _last_number = _document.last_record();
    _durable = _last_number;
    _delivered = _last_number;
    _folder->open(_generation, path, false);
    qint64 bytes = 0;
    if (!_folder->write_now(_document, &bytes, nullptr, error) || !_reset_side_log(_last_number, true, error)) {
        _flusher->close();
        _folder->close();
        _forget();
        return false;
    }
    _writing = true;
    _document_durable = _last_number;
    _document_bytes = bytes;
    if (opened)
        opened();
    return true;
}

bool JournalStore::replace(const QString &path, JournalDocument document, QString *error)
{
    close();
    return _open_with(path, std::move(document), error);
}

bool JournalStore::compact(QString *error)
{
    if (!_open) {
        if (error)
            *error = QStringLiteral("бекап не открыт");
        return false;
    }
    wait_until_durable();
    qint64 bytes = 0;
    if (!_folder->write_now(_document, &bytes, nullptr, error))
        return false;
    _document_durable = _last_number;
    _document_bytes = bytes;
    _doc_behind = false;
    _policy.caught_up();
    _fold_timer->stop();
    if (!_reset_side_log(_last_number, true, error)) {
        _writing = false;
        return false;
    }
    _writing = true;
    _trim_entries();
    return true;
}

bool JournalStore::unchanged_on_disk()
{
    if (!_open)
        return false;
    wait_until_durable();
    return _folder->unchanged() && _flusher->unchanged();
}

bool JournalStore::finish(QString *error)
{
    if (!_open)
        return true;
    wait_until_durable();
    const bool changed_outside = !unchanged_on_disk();
    // A document that a fold has already brought up to date is not written
    // again: with a big batch that would hold up the end of the process.
    if (_document_durable < _last_number || _doc_behind || changed_outside) {
        if (!_folder->write_now(_document, nullptr, nullptr, error))
            return false; // everything stays: the side log holds the changes
    }
    if (_consumer && _consumer_durable < _last_number) {
        // The consumer has not kept everything yet: a side log of just the
        // records it lacks stays, and the next load gives them back. Should
        // that side log not be written, the old one stays as it is.
        QString reset_error;
        if (!_reset_side_log(_last_number, true, &reset_error))
            Console::print(QStringLiteral("Ошибка записи журнала изменений бекапа: %1").arg(reset_error));
    } else {
        // The side log only repeats what the document holds now.
        _flusher->remove_files(_path);
    }
    if (changed_outside && replaced_outside_change)
        replaced_outside_change();
    close();
    return true;
}

void JournalStore::discard()
{
    if (_open) {
        wait_until_durable();
        _flusher->remove_files(_path);
    }
    close();
}

void JournalStore::close()
{
    if (_open)
        wait_until_durable();
    _fold_timer->stop();
    _unsaved_timer->stop();
    if (_open) {
        _flusher->close();
        _folder->close();
    }
    _forget();
}

void JournalStore::_forget()
{
    ++_generation;
    _open = false;
    _writing = false;
    _path.clear();
    _document = JournalDocument();
    _last_number = _durable = _document_durable = 0;
    _delivered = 0;
    // A consumer follows one journal: the next one gets its own.
    _consumer = nullptr;
    _consumer_durable = 0;
    _doc_behind = false;
    _entries.clear();
    _kinds.clear();
    _policy = FoldPolicy();
    _document_bytes = 0;
    _fold_in_flight = false;
    _resetting = false;
    _outside_reset = false;
    _reset_outstanding = false;
    _failing = false;
    _alarmed = false;
    _waiting_since.invalidate();
}

bool JournalStore::wait_until_durable_for(int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    qint64 next_word = kSlowWaitMs;
    for (;;) {
        quint64 seen = 0;
        {
            const std::lock_guard<std::mutex> lock(_mailbox_mutex);
            seen = _mail;
        }
        _take_reports();
        if (_durable >= _last_number && !_reset_outstanding)
            return true;
        if (timeout_ms >= 0 && waited.elapsed() >= timeout_ms)
            return false;
        {
            std::unique_lock<std::mutex> lock(_mailbox_mutex);
            _mailbox.wait_for(lock, std::chrono::milliseconds(200), [&] { return _mail != seen; });
        }
        if (waited.elapsed() >= next_word) {
            if (slow_wait)
                slow_wait(static_cast<int>(waited.elapsed() / 1000));
            next_word += kSlowWaitRepeatMs;
        }
    }
}

// ------------------------------------------------------------------ changes

void JournalStore::_start_writing()
{
    // The side log starts with what this run read from the old one and the
    // document lacks. A side log of the first version stays until the
    // document is written: it names that exact document, so it is passed
    // over once the document has been written anew.
    _writing = true;
    _reset_side_log(_document_durable, false, nullptr);
    _trim_entries();
}

bool JournalStore::_reset_side_log(quint64 covered, bool wait, QString *error)
{
    // The entries after what the document holds (or a consumer has kept)
    // that this run still has go into the new side log.
    const quint64 after = std::min(covered, _consumer ? _consumer_durable : kNoConsumer);
    // The flusher follows this journal's consumer, or none, from here on.
    _flusher->retain_after(_consumer ? _consumer_durable : kNoConsumer);
    QByteArray retained;
    qsizetype retained_size = 0;
    for (const Entry &entry : _entries) {
        if (entry.last > after)
            retained_size += entry.bytes.size();
    }
    retained.reserve(retained_size);
    quint64 first = 0;
    quint64 last = 0;
    for (const Entry &entry : _entries) {
        if (entry.last <= after)
            continue;
        if (first == 0)
            first = entry.first;
        retained += entry.bytes;
        last = entry.last;
    }
    const bool reset = _flusher->reset(_generation, _path, JournalRecordFormat::segment_header(journal_identity()), retained,
                           first, last, covered, wait, error);
    // Until the flusher reports after it, the journal has not settled.
    _reset_outstanding = !wait;
    return reset;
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
    if (!_writing)
        _start_writing();
    const bool nothing_waiting = _durable >= _last_number;
    JournalEntry entry;
    entry.first = _last_number + 1;
    entry.ops = ops;
    // One reading of the clock for the change: a consumer stamps what it
    // derives with it, and derives the same after a restart.
    const QDateTime now = QDateTime::currentDateTime();
    entry.utc_ms = now.toMSecsSinceEpoch();
    entry.utc_offset_min = now.offsetFromUtc() / 60;
    _last_number = entry.last();
    _document.set_last_record(_last_number);
    QByteArray bytes = JournalRecordFormat::encode(entry);
    _policy.changed(_now_ms(), bytes.size());
    _flusher->append(entry.first, entry.last(), bytes);
    _kinds.emplace_back(_last_number, kind);
    if (_consumer) {
        _entries.push_back(Entry{entry.first, entry.last(), entry.utc_ms, entry.utc_offset_min, std::move(bytes),
                                 std::move(entry.ops)});
    }
    if (nothing_waiting) {
        _waiting_since.start();
        if (QCoreApplication::instance())
            _unsaved_timer->start();
    }
    // What the threads have reported goes in now (cheap when nothing has), so
    // that a caller committing in a loop without an event loop still sees its
    // folds end. Not before the numbering: the document in memory already
    // holds this change, and a fold copied now must not count it unnumbered.
    _take_reports();
    _schedule_fold();
    return true;
}

void JournalStore::after_durable(std::function<void()> step)
{
    if (_steps.empty() && _durable >= _last_number)
        step();
    else
        _steps.emplace_back(_last_number, std::move(step));
}

// ------------------------------------------------------------------ reports

void JournalStore::_take_reports()
{
    for (;;) {
        std::deque<JournalFolder::Report> folds = _folder->take_reports();
        std::deque<JournalFlusher::Report> flushes = _flusher->take_reports();
        if (folds.empty() && flushes.empty())
            return;
        for (const JournalFolder::Report &report : folds)
            _on_folder(report);
        for (const JournalFlusher::Report &report : flushes)
            _on_flusher(report);
    }
}

void JournalStore::_on_flusher(const JournalFlusher::Report &report)
{
    if (!_open || report.generation != _generation)
        return;
    switch (report.kind) {
    case JournalFlusher::Report::Durable:
        if (report.resets >= _flusher->resets_asked())
            _reset_outstanding = false;
        _set_durable(report.number);
        return;
    case JournalFlusher::Report::Failing: {
        _failing = true;
        std::vector<int> kinds;
        for (const auto &[number, kind] : _kinds)
            if (number > _durable)
                kinds.push_back(kind);
        if (flush_failed)
            flush_failed(kinds, report.error);
        _alarm(report.error);
        return;
    }
    case JournalFlusher::Report::NeedsReset:
        if (!report.outside) {
            _failing = true;
            _alarm(report.error);
        }
        if (!_resetting) {
            // The document is written whole from memory, then the side log
            // starts anew after it.
            _resetting = true;
            _outside_reset = report.outside;
            _fold(true);
        }
        return;
    }
}

void JournalStore::_on_folder(const JournalFolder::Report &report)
{
    if (!_open || report.generation != _generation)
        return;
    switch (report.kind) {
    case JournalFolder::Report::Written:
        _document_durable = std::max(_document_durable, report.checkpoint);
        _document_bytes = report.bytes;
        if (_fold_in_flight && report.checkpoint >= _fold_checkpoint)
            _fold_in_flight = false;
        _flusher->checkpoint(report.checkpoint);
        if ((report.replaced_outside || (report.needed && _outside_reset)) && replaced_outside_change)
            replaced_outside_change();
        if (report.needed && _resetting) {
            _resetting = false;
            _outside_reset = false;
            _reset_side_log(report.checkpoint, false, nullptr);
        }
        _set_durable(report.checkpoint);
        _schedule_fold();
        return;
    case JournalFolder::Report::Failed:
        if (_fold_in_flight && report.checkpoint >= _fold_checkpoint) {
            _fold_in_flight = false;
            _policy.fold_failed(_now_ms(), _document_bytes);
        }
        if (report.needed) {
            if (!_failing) {
                Console::print(QStringLiteral("Ошибка записи в бекап: %1").arg(report.error));
                _failing = true;
            }
            _alarm(report.error);
        } else {
            // Nothing is lost: the side log holds the changes; the next fold
            // tries again.
            Console::print(QStringLiteral("Ошибка сохранения бекапа: %1").arg(report.error));
        }
        return;
    }
}

void JournalStore::_set_durable(quint64 number)
{
    number = std::min(number, _last_number);
    if (number <= _durable)
        return;
    _durable = number;
    _settle();
}

void JournalStore::_settle()
{
    while (!_kinds.empty() && _kinds.front().first <= _durable)
        _kinds.pop_front();
    if (_durable >= _last_number) {
        _waiting_since.invalidate();
        _unsaved_timer->stop();
        _failing = false;
    } else {
        _waiting_since.start();
    }
    _deliver();
    _trim_entries();
    while (!_steps.empty() && _steps.front().first <= _durable) {
        std::function<void()> step = std::move(_steps.front().second);
        _steps.pop_front();
        step();
    }
    if (_alarmed && _durable >= _last_number) {
        _alarmed = false;
        if (saved_again)
            saved_again();
    }
}

void JournalStore::_alarm(const QString &reason)
{
    _failure = reason;
    if (_alarmed)
        return;
    _alarmed = true;
    if (unsaved)
        unsaved(reason);
}

void JournalStore::_check_unsaved()
{
    if (_durable >= _last_number) {
        _unsaved_timer->stop();
        return;
    }
    if (!_alarmed && _waiting_since.isValid() && _waiting_since.elapsed() >= kUnsavedAfterMs)
        _alarm(QStringLiteral("диск не отвечает %1 с").arg(_waiting_since.elapsed() / 1000));
}

// ------------------------------------------------------------------ folds

void JournalStore::_fold(bool needed)
{
    auto copy = std::make_shared<const JournalDocument>(_document.copy_for_writing());
    const qint64 estimate = _estimate();
    _folder->fold(std::move(copy), _last_number, needed);
    _policy.folding(estimate);
    _fold_in_flight = true;
    _fold_checkpoint = _last_number;
    _fold_timer->stop();
}

bool JournalStore::fold_now()
{
    if (!_open || _fold_in_flight || !has_unfolded_changes())
        return false;
    _fold(false);
    return true;
}

bool JournalStore::fold_if_due()
{
    if (!_open || _fold_in_flight || _resetting)
        return false;
    if (_policy.due_in(_now_ms(), _estimate()) != 0) {
        _schedule_fold();
        return false;
    }
    _fold(false);
    return true;
}

void JournalStore::_schedule_fold()
{
    if (!_open || _fold_in_flight || _resetting || !_policy.has_unfolded())
        return;
    const qint64 due = _policy.due_in(_now_ms(), _estimate());
    if (due == 0) {
        _fold(false);
        return;
    }
    if (due < 0)
        return;
    // Without an event loop (a tool writing a journal in one go) folds
    // start only from commits and fold_if_due().
    if (QCoreApplication::instance())
        _fold_timer->start(static_cast<int>(due));
}

// ------------------------------------------------------------------ consumer

void JournalStore::set_consumer(std::function<void(const QString &, const std::vector<Record> &)> deliver,
                                quint64 durable_up_to)
{
    _consumer = std::move(deliver);
    _consumer_durable = durable_up_to;
    _delivered = durable_up_to;
    _flusher->retain_after(_consumer ? durable_up_to : kNoConsumer);
    if (_open)
        _deliver();
}

void JournalStore::consumer_durable(quint64 number)
{
    if (!_consumer)
        return;
    _consumer_durable = std::max(_consumer_durable, number);
    _flusher->retain_after(_consumer_durable);
    _trim_entries();
}

std::vector<JournalStore::Record> JournalStore::records_after(quint64 number) const
{
    std::vector<Record> records;
    for (const Entry &entry : _entries) {
        if (entry.last <= number)
            continue;
        for (std::size_t k = 0; k < entry.ops.size(); ++k) {
            const quint64 n = entry.first + k;
            if (n > number)
                records.push_back(Record{n, entry.utc_ms, entry.utc_offset_min, entry.ops[k]});
        }
    }
    return records;
}

void JournalStore::_deliver()
{
    if (!_consumer || _delivered >= _durable)
        return;
    std::vector<Record> records;
    // What is not yet delivered is at the end; everything before it stays
    // only until the consumer has kept it, and may be many thousands.
    auto from = _entries.cend();
    while (from != _entries.cbegin() && std::prev(from)->last > _delivered)
        --from;
    for (auto it = from; it != _entries.cend(); ++it) {
        const Entry &entry = *it;
        if (entry.first > _durable)
            break;
        for (std::size_t k = 0; k < entry.ops.size(); ++k) {
            const quint64 n = entry.first + k;
            if (n > _delivered && n <= _durable)
                records.push_back(Record{n, entry.utc_ms, entry.utc_offset_min, entry.ops[k]});
        }
    }
    _delivered = _durable;
    if (!records.empty())
        _consumer(journal_identity(), records);
    if (_consumer && _delivered > _consumer_durable && _delivered - _consumer_durable > _most_kept_for_consumer) {
        _consumer_durable = _delivered;
        _flusher->retain_after(_consumer_durable);
        _trim_entries();
        if (consumer_let_go)
            consumer_let_go(_delivered);
    }
}

void JournalStore::_trim_entries()
{
    // Kept for a consumer that may still ask for them, and, until the side
    // log has been started for this journal, to be written into it.
    quint64 keep_after = kNoConsumer;
    if (_consumer)
        keep_after = std::min(_consumer_durable, _delivered);
    if (!_writing)
        keep_after = std::min(keep_after, _document_durable);
    // Without an event loop (a tool, a test) all at once.
    const bool in_turns = QCoreApplication::instance() != nullptr;
    for (int trimmed = 0; !_entries.empty() && _entries.front().last <= keep_after; ++trimmed) {
        if (in_turns && trimmed == kTrimmedPerTurn) {
            _trim_timer->start(0);
            return;
        }
        _entries.pop_front();
    }
}

quint64 JournalStore::flush_count()
{
    wait_until_durable();
    return _flusher->flushes();
}
