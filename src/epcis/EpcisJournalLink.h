// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QTimer>
#include <QString>
#include <optional>
#include <vector>

#include "epcis/FeedWorker.h"
#include "journal/JournalReader.h"
#include "journal/JournalStore.h"

class EpcisFeed;

// The EPCIS feed as the consumer of the batch's journal. The journal hands
// it every record once the record is durable, in order, and keeps the
// records after the feed's last checkpoint (across folds, closing and
// restarts) until the feed reports them kept in its own state; so a crash on
// either side leaves no gap, and the records after the checkpoint give the
// same events again.
//
// Nothing here waits for the feed while a batch runs: a journal that opens
// asks the feed for its batch without waiting and hands over everything it
// still holds; the feed passes over what it already has. A batch the feed
// could not begin is asked for again every few seconds until it is.
class EpcisJournalLink : public QObject
{
    Q_OBJECT
public:
    explicit EpcisJournalLink(EpcisFeed &feed, QObject *parent = nullptr);
    ~EpcisJournalLink() override;

    // The store has a journal open (made, loaded or loaded again): the feed
    // follows it. A reported journal is not followed (see hand_over); without
    // a running feed the journal has no consumer.
    void attach(JournalStore &store);
    void detach();
    bool attached() const { return _store != nullptr; }
    const QString &identity() const { return _identity; }

    // The end of the store's batch: everything the feed has taken goes into
    // its outbox with its checkpoint; complete when that covers every record
    // of the journal. Nothing when the feed does not answer in time.
    std::optional<FeedReport> finish(int timeout_ms);
    // The rest of a reported journal (as read from its file), for a batch
    // whose state the feed keeps: the records after the feed's checkpoint are
    // handed over and the batch finished. `held` is false when the feed does
    // not keep the batch. Waits for the feed.
    // `known_only` false also begins a batch the feed never had (one it
    // could not begin while it ran).
    FeedReport hand_over(const QString &path, const JournalReader::Result &journal, int timeout_ms,
                         bool known_only = true);

    // The batch attached last is one the feed refused and has not begun.
    bool waiting_for_feed() const { return _store != nullptr && !_refusal.isEmpty(); }
    // Asks the feed once more for such a batch and waits for the answer
    // (Stop's last chance before the batch is reported). True when the feed
    // has the batch now.
    bool begin_now(int timeout_ms);

    // What the journal held at its last record, for a batch the feed begins
    // with this journal.
    static FeedBaseline baseline(const QString &path, const JournalDocument &document, quint64 kept_after);
    // The feed's reason, when it did not take the batch attached last.
    const QString &refusal() const { return _refusal; }

Q_SIGNALS:
    void event_line(const QString &text);

private:
    void _deliver(const QString &journal, const std::vector<JournalStore::Record> &records);
    void _on_checkpointed(const QString &identity, quint64 position);
    void _on_refused(const QString &identity, const QString &reason);

    void _retry_begin();
    // The feed has begun a batch it had refused: retries end, and the log says so.
    void _begun();
    // The store holds the journal of the batch followed, and the feed runs.
    bool _follows_open_journal() const;

    EpcisFeed &_feed;
    // A batch the feed could not begin (its folders not writable at СТАРТ)
    // is asked for again this often, with the journal as it is then; the
    // journal keeps every record for the feed meanwhile.
    static constexpr int kRetryMs = 5000;
    QTimer _retry{this};
    JournalStore *_store = nullptr;
    QString _identity;
    quint64 _delivered = 0; // the last record handed to the feed
    QString _refusal;
};
