// SPDX-License-Identifier: MIT
#include "epcis/EpcisJournalLink.h"

#include <QDateTime>
#include <algorithm>

#include "epcis/EpcisFeed.h"

// Ties an open journal to the feed: records go one way, and the number up to which the feed keeps
// them comes back so that the journal can drop them. attach() asks the feed to begin the batch and
// registers _deliver() as the journal's consumer; a refusal starts a timer that asks again. Feed
// signals are matched against _identity, because an answer may come after another journal was
// attached. hand_over() does the whole exchange for a journal already read, without touching that
// state.
EpcisJournalLink::EpcisJournalLink(EpcisFeed &feed, QObject *parent) : QObject(parent), _feed(feed)
{
    _retry.setSingleShot(true);
    connect(&_retry, &QTimer::timeout, this, &EpcisJournalLink::_retry_begin);
    connect(&_feed, &EpcisFeed::checkpointed, this, &EpcisJournalLink::_on_checkpointed);
    connect(&_feed, &EpcisFeed::batch_refused, this, &EpcisJournalLink::_on_refused);
}

EpcisJournalLink::~EpcisJournalLink()
{
    // The store holds lambdas that capture this object, so they must be cleared before it goes; an
    // attached store has to be alive still.
    detach();
}

FeedBaseline EpcisJournalLink::baseline(const QString &path, const JournalDocument &document, quint64 kept_after)
{
    FeedBaseline baseline;
    baseline.position = document.last_record();
    baseline.kept_after = kept_after;
    const QDateTime now = QDateTime::currentDateTime();
    baseline.time_ms = now.toMSecsSinceEpoch();
    baseline.utc_offset_minutes = now.offsetFromUtc() / 60;
    baseline.code_chunks = document.code_chunks();
    // Copies that share the journal's own lists: nothing here is in
    // proportion to the batch's codes, which the window cannot afford.
    if (document.state_is_snapshot())
        baseline.box_snapshot = document.snapshot();
    else
        baseline.box_state = document.aggregation_state_json();
    baseline.journal = path;
    return baseline;
}

void EpcisJournalLink::attach(JournalStore &store)
{
    if (_store && _store != &store)
        detach();
    const std::optional<JournalDocument::ReportMark> mark =
        store.is_open() ? store.document().report_mark() : std::nullopt;
    if (!_feed.is_running() || !store.is_open() || (mark && mark->done)) {
        store.set_consumer(nullptr, 0);
        store.consumer_let_go = nullptr;
        if (_store == &store)
            _store = nullptr;
        return;
    }
    _retry.stop();
    _store = &store;
    _identity = store.journal_identity();
    _delivered = 0;
    _refusal.clear();
    // _identity is set before this so that the answer can be matched, and the batch is begun
    // before set_consumer() below, so that the feed's queue has it ahead of any records.
    _feed.begin_batch_later(_identity, baseline(store.path(), store.document(), store.kept_after()));
    store.consumer_let_go = [this](quint64 given) {
        Q_EMIT event_line(QStringLiteral("EPCIS: выгрузка не сохранила записи бекапа до %1 (ждут: более %2), бекап "
                                         "больше не хранит их для нее; после перезапуска партия будет сверена с "
                                         "бекапом")
                              .arg(given)
                              .arg(JournalStore::kMostKeptForConsumer));
    };
    // Everything the journal still holds goes over; the feed passes over
    // what it has, and its answer (checkpointed) lets the journal drop what
    // the feed keeps. Until then the journal keeps it all.
    store.set_consumer(
        [this](const QString &journal, const std::vector<JournalStore::Record> &records) {
            _deliver(journal, records);
        },
        0);
}

void EpcisJournalLink::detach()
{
    // _refusal is left as it is, since finish() gives it as the reason once there is no store.
    _retry.stop();
    if (_store) {
        _store->set_consumer(nullptr, 0);
        _store->consumer_let_go = nullptr;
    }
    _store = nullptr;
}

void EpcisJournalLink::_deliver(const QString &journal, const std::vector<JournalStore::Record> &records)
{
    if (journal != _identity || records.empty())
        return;
    // Records sent over again do not lower the mark: 120 stays 120 after a group ending at 90.
    // finish() falls back on it.
    _delivered = std::max(_delivered, records.back().number);
    _feed.take(_identity, records);
}

void EpcisJournalLink::_on_checkpointed(const QString &identity, quint64 position)
{
    if (!_store || identity != _identity)
        return;
    // A checkpoint after a refusal shows that a later attempt got through, so the timer and the
    // reason are cleared.
    if (_retry.isActive() || !_refusal.isEmpty())
        _begun();
    if (_store->is_open() && _store->journal_identity() == identity)
        _store->consumer_durable(position);
}

void EpcisJournalLink::_on_refused(const QString &identity, const QString &reason)
{
    if (!_store || identity != _identity)
        return;
    // Only the first of a run of refusals is logged with the retry notice; later ones just update
    // the reason until _begun() clears it.
    const bool first = _refusal.isEmpty();
    _refusal = reason;
    if (!_feed.is_running()) {
        // Nothing of the batch reaches the feed; the journal keeps nothing for it.
        detach();
        Q_EMIT event_line(QStringLiteral("EPCIS: партия не выгружается: %1").arg(reason));
        return;
    }
    // The journal keeps the batch's records; the feed is asked again.
    if (first)
        Q_EMIT event_line(QStringLiteral("EPCIS: партия не выгружается: %1; новая попытка каждые %2 с")
                              .arg(reason)
                              .arg(kRetryMs / 1000));
    _retry.start(kRetryMs);
}

void EpcisJournalLink::_begun()
{
    _retry.stop();
    _refusal.clear();
    Q_EMIT event_line(QStringLiteral("EPCIS: партия выгружается"));
}

bool EpcisJournalLink::_follows_open_journal() const
{
    // The same store object may have been closed or opened on another journal since attach(), so
    // the pointer alone proves nothing.
    return _store && _store->is_open() && _store->journal_identity() == _identity && _feed.is_running();
}

void EpcisJournalLink::_retry_begin()
{
    if (!_follows_open_journal())
        return;
    _feed.begin_batch_later(_identity, baseline(_store->path(), _store->document(), _store->kept_after()));
}

std::optional<FeedReport> EpcisJournalLink::finish(int timeout_ms)
{
    if (!_store) {
        FeedReport report;
        report.held = false;
        report.complete = false;
        report.error = _refusal.isEmpty() ? QStringLiteral("партия не выгружалась") : _refusal;
        return report;
    }
    const bool open = _store->is_open() && _store->journal_identity() == _identity;
    // Once the journal is closed or replaced, the store's last number is no longer this batch's,
    // and the last record handed over stands in: with 250 written and 240 delivered, that is 250
    // while open and 240 after.
    const quint64 last = open ? _store->last_record() : _delivered;
    const std::optional<FeedReport> report = _feed.finish_batch(_identity, last, timeout_ms);
    // Said here as well as by the feed's signal: the window may not run its
    // event loop again before the journal is closed.
    if (report && report->held && open)
        _store->consumer_durable(report->checkpointed);
    return report;
}

bool EpcisJournalLink::begin_now(int timeout_ms)
{
    if (!waiting_for_feed())
        return true;
    if (!_follows_open_journal())
        return false;
    // Waits for the answer, unlike _retry_begin(). On failure the timer is left as it was, so a
    // pending retry still comes.
    const FeedStart start =
        _feed.begin_batch(_identity, baseline(_store->path(), _store->document(), _store->kept_after()), false, timeout_ms);
    if (!start.ok) {
        if (!start.error.isEmpty())
            _refusal = start.error;
        return false;
    }
    _begun();
    _store->consumer_durable(start.position);
    return true;
}

FeedReport EpcisJournalLink::hand_over(const QString &path, const JournalReader::Result &journal, int timeout_ms,
                                       bool known_only)
{
    const QString identity = journal.document.identity();
    // The number just before the first record still held: entries starting at 41 give 40. With no
    // entries, nothing up to the last record is held.
    const quint64 kept_after =
        journal.entries.empty() ? journal.document.last_record() : journal.entries.front().first - 1;
    const FeedStart start =
        _feed.begin_batch(identity, baseline(path, journal.document, kept_after), known_only, timeout_ms);
    if (!start.ok) {
        FeedReport report;
        // Only an answer marked unknown reports the batch as not held; other refusals leave held
        // true, with the reason in error.
        report.held = !start.unknown;
        report.complete = false;
        report.error = start.error;
        return report;
    }
    std::vector<JournalStore::Record> records;
    for (const JournalEntry &entry : journal.entries) {
        for (std::size_t k = 0; k < entry.ops.size(); ++k) {
            // An entry numbers its operations from first: with first 41 and three operations they
            // are 41, 42 and 43, and a start position of 42 leaves only 43 to send. They share the
            // entry's time.
            const quint64 number = entry.first + k;
            if (number > start.position)
                records.push_back(JournalStore::Record{number, entry.utc_ms, entry.utc_offset_min, entry.ops[k]});
        }
    }
    _feed.take(identity, std::move(records));
    // Asked even when no records were left to send, so the caller still gets the batch's figures.
    // It may wait timeout_ms again, after begin_batch() has used up to as much.
    const std::optional<FeedReport> report =
        _feed.finish_batch(identity, journal.document.last_record(), timeout_ms);
    if (report)
        return *report;
    FeedReport none;
    none.complete = false;
    none.error = QStringLiteral("выгрузка не ответила");
    return none;
}
