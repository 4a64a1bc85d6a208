// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QThread>
#include <optional>
#include <vector>

#include "epcis/EpcisSettings.h"
#include "epcis/FeedWorker.h"

// The station's EPCIS feed as the window sees it: started and stopped, handed
// the journal's records, asked for its figures at the end of a batch. All the
// work runs on the feed's own thread (FeedWorker); the calls that wait for an
// answer wait only for local disk work, and at most as long as they are told.
class EpcisFeed : public QObject
{
    Q_OBJECT
public:
    explicit EpcisFeed(QObject *parent = nullptr);
    ~EpcisFeed() override;

    // Starts the feed with these settings, stopping one that runs. Documents
    // left in the outbox by an earlier run are delivered from now on.
    void start(const EpcisSettings &settings);
    void stop();
    bool is_running() const { return _worker != nullptr; }
    const EpcisSettings &settings() const { return _settings; }

    // See FeedWorker. The calls that wait give nothing when the feed does
    // not run or the answer did not come in time.
    FeedStart begin_batch(const QString &identity, const FeedBaseline &baseline, bool known_only = false,
                          int timeout_ms = 10000);
    // The same without waiting: the answer comes as `checkpointed`, or as
    // `batch_refused` with the reason.
    void begin_batch_later(const QString &identity, const FeedBaseline &baseline);
    void take(const QString &identity, std::vector<JournalStore::Record> records);
    std::optional<FeedReport> finish_batch(const QString &identity, quint64 expected_last, int timeout_ms = 10000);
    void forget_batch(const QString &identity);
    std::optional<QList<FeedBatch>> held_batches(int timeout_ms = 10000);
    // Documents waiting in the outbox (for tests and benchmarks); -1 when unknown.
    int pending_documents(int timeout_ms = 5000);

    // The reconciliation line of the event log.
    static QString reconciliation_text(const FeedReport &report);

Q_SIGNALS:
    void event_line(const QString &text);
    void checkpointed(const QString &identity, quint64 position);
    void batch_refused(const QString &identity, const QString &reason);
    void document_outboxed(const QString &name);
    void document_delivered(const QString &name);

private:
    template <typename Result, typename Work>
    std::optional<Result> _call(Work work, int timeout_ms);

    EpcisSettings _settings;
    QThread *_thread = nullptr;
    FeedWorker *_worker = nullptr;
};
