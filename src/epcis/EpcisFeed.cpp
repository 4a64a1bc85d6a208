// SPDX-License-Identifier: MIT
#include "epcis/EpcisFeed.h"

#include <future>
#include <memory>

// Runs a FeedWorker on a thread of its own and passes calls to it as queued events. Calls that
// need an answer go through _call(), which blocks the caller on a future until the worker replies
// or the time runs out; the others post and return. One queue serves them all, so the worker takes
// them in the order they were made, and a batch has to be begun before its records are handed
// over. The worker's signals are passed on as signals of this object.
EpcisFeed::EpcisFeed(QObject *parent) : QObject(parent) {}

EpcisFeed::~EpcisFeed()
{
    stop();
}

// Blocks the calling thread, so it must not be used from the feed's own thread: the queued work
// could not start and the wait would run out. A time-out does not cancel the work, which may still
// run later with its answer unread.
template <typename Result, typename Work>
std::optional<Result> EpcisFeed::_call(Work work, int timeout_ms)
{
    if (!_worker)
        return std::nullopt;
    // Shared with the worker: an answer that comes too late lands here
    // without harm.
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    FeedWorker *worker = _worker;
    QMetaObject::invokeMethod(_worker, [promise, worker, work] { promise->set_value(work(worker)); },
                              Qt::QueuedConnection);
    if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

void EpcisFeed::start(const EpcisSettings &settings)
{
    stop();
    _settings = settings;
    _thread = new QThread;
    _thread->setObjectName(QStringLiteral("epcis-feed"));
    _worker = new FeedWorker(settings);
    _worker->moveToThread(_thread);
    connect(_worker, &FeedWorker::line, this, &EpcisFeed::event_line);
    connect(_worker, &FeedWorker::checkpointed, this, &EpcisFeed::checkpointed);
    connect(_worker, &FeedWorker::batch_refused, this, &EpcisFeed::batch_refused);
    connect(_worker, &FeedWorker::document_outboxed, this, &EpcisFeed::document_outboxed);
    connect(_worker, &FeedWorker::document_delivered, this, &EpcisFeed::document_delivered);
    _thread->start();
    FeedWorker *worker = _worker;
    // Queued first, so open() runs on the feed's thread ahead of any call made after start().
    QMetaObject::invokeMethod(_worker, [worker] { worker->open(); }, Qt::QueuedConnection);
}

void EpcisFeed::stop()
{
    if (!_worker)
        return;
    // The worker goes on its own thread: its network access and timers live there.
    const bool deleted = _call<bool>([](FeedWorker *worker) {
                             delete worker;
                             return true;
                         }, 10000).value_or(false);
    _worker = nullptr;
    _thread->quit();
    // A worker stuck in a disk that hangs is left to the system when the
    // process ends; a running thread must not be destroyed.
    if (deleted && _thread->wait(10000))
        delete _thread;
    _thread = nullptr;
}

FeedStart EpcisFeed::begin_batch(const QString &identity, const FeedBaseline &baseline, bool known_only,
                                int timeout_ms)
{
    const std::optional<FeedStart> start = _call<FeedStart>(
        [identity, baseline, known_only](FeedWorker *worker) {
            return worker->begin_batch(identity, baseline, known_only);
        },
        timeout_ms);
    // An answer is passed on even when it is a refusal; only silence is turned into an error here,
    // and _worker tells a time-out from a feed that is off.
    if (start)
        return *start;
    FeedStart none;
    none.error = _worker ? QStringLiteral("выгрузка не ответила") : QStringLiteral("выгрузка выключена");
    return none;
}

void EpcisFeed::begin_batch_later(const QString &identity, const FeedBaseline &baseline)
{
    if (!_worker) {
        // Emitted before the call returns, unlike the queued answers, so the caller has to be
        // ready for it beforehand.
        Q_EMIT batch_refused(identity, QStringLiteral("выгрузка выключена"));
        return;
    }
    FeedWorker *worker = _worker;
    QMetaObject::invokeMethod(
        _worker,
        [worker, identity, baseline] {
            const FeedStart start = worker->begin_batch(identity, baseline, false);
            // Only the refusal is said here; success is left to the worker's checkpointed signal.
            // Emitting through the worker sends it down the connection made in start().
            if (!start.ok)
                Q_EMIT worker->batch_refused(identity, start.error);
        },
        Qt::QueuedConnection);
}

void EpcisFeed::take(const QString &identity, std::vector<JournalStore::Record> records)
{
    if (!_worker || records.empty())
        return;
    FeedWorker *worker = _worker;
    QMetaObject::invokeMethod(
        _worker, [worker, identity, records = std::move(records)] { worker->take(identity, records); },
        Qt::QueuedConnection);
}

std::optional<FeedReport> EpcisFeed::finish_batch(const QString &identity, quint64 expected_last, int timeout_ms)
{
    // Queued behind the take() calls already made, so the worker gets their records before it
    // draws up the report.
    return _call<FeedReport>(
        [identity, expected_last](FeedWorker *worker) { return worker->finish_batch(identity, expected_last); },
        timeout_ms);
}

void EpcisFeed::forget_batch(const QString &identity)
{
    if (!_worker)
        return;
    FeedWorker *worker = _worker;
    QMetaObject::invokeMethod(_worker, [worker, identity] { worker->forget_batch(identity); },
                              Qt::QueuedConnection);
}

std::optional<QList<FeedBatch>> EpcisFeed::held_batches(int timeout_ms)
{
    return _call<QList<FeedBatch>>([](FeedWorker *worker) { return worker->held_batches(); }, timeout_ms);
}

int EpcisFeed::pending_documents(int timeout_ms)
{
    return _call<int>([](FeedWorker *worker) { return worker->pending_documents(); }, timeout_ms).value_or(-1);
}

QString EpcisFeed::reconciliation_text(const FeedReport &report)
{
    // Refused codes are taken off the first figure and named separately: 1000 commissioned with 40
    // refused gives 960 here and 40 at the end. The first five figures stand in the line even at
    // zero; the later ones appear only above zero.
    const EventDeriver::Counts &c = report.counts;
    QString text = QStringLiteral("EPCIS: введено в оборот кодов: %1, упаковано коробов: %2, "
                                  "кодов не выгружено: %3, документов доставлено: %4, ожидают отправки: %5")
                       .arg(c.codes_commissioned - report.documents.refused_codes)
                       .arg(c.boxes_packed)
                       .arg(c.codes_not_exported)
                       .arg(report.documents.delivered())
                       .arg(report.documents.pending);
    if (c.codes_decommissioned > 0)
        text += QStringLiteral(", выведено из оборота: %1").arg(c.codes_decommissioned);
    if (c.codes_repeated > 0)
        text += QStringLiteral(", повторов кода под другим написанием: %1").arg(c.codes_repeated);
    if (c.boxes_not_exported > 0)
        text += QStringLiteral(", коробов без идентификатора GS1: %1").arg(c.boxes_not_exported);
    if (report.documents.refused > 0)
        text += QStringLiteral(", отклонено: %1").arg(report.documents.refused);
    if (report.documents.refused_codes > 0)
        text += QStringLiteral(", кодов не доставлено (отклонены): %1").arg(report.documents.refused_codes);
    return text;
}
