// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "epcis/EpcisOutbox.h"
#include "epcis/EpcisSettings.h"
#include "epcis/EventDeriver.h"
#include "epcis/FeedRecordLog.h"
#include "journal/AggregationSnapshot.h"
#include "journal/JournalStore.h"

class DocumentTransport;

// What a journal held before the first record the feed is handed: a new
// journal holds no codes and the box it began with. `journal` names its file.
struct FeedBaseline
{
    quint64 position = 0;
    qint64 time_ms = 0;
    int utc_offset_minutes = 0;
    QStringList codes;
    // Then these, in order: the journal's own chunks, shared rather than
    // copied, so that the window never flattens a long batch's code list.
    QList<QStringList> code_chunks;
    nlohmann::ordered_json box_state;
    // The journal's box state as it keeps it, when it is a snapshot: made
    // into box_state on the feed's thread rather than the window's.
    std::optional<AggregationSnapshot> box_snapshot;
    QString journal;
    // The journal holds every record after this one (0: every record). A
    // feed whose state is older catches up from the codes and boxes above.
    quint64 kept_after = 0;
};

// How a batch began: the number of the last record the feed has kept durably
// (records after it must be handed over), or why it did not begin.
struct FeedStart
{
    bool ok = false;
    bool unknown = false; // asked only to continue, and the feed has no state of the batch
    quint64 position = 0;
    QString error;
};

// The feed's figures of a batch, for the reconciliation at СТОП.
struct FeedReport
{
    bool held = true;      // the feed has the batch
    bool complete = true;  // every record up to the one asked for is in a document in the outbox
    QString error;
    quint64 position = 0;  // the last record taken
    quint64 checkpointed = 0; // the last record the feed's state on the disk covers
    EventDeriver::Counts counts;
    EpcisOutbox::BatchCounts documents;
};

// A batch whose state the feed keeps, and the journal it comes from.
struct FeedBatch
{
    QString identity;
    QString journal;
};

// The feed's work, on a thread of its own: it derives the events from the
// journal's records, gathers them into documents (a document closes half a
// second after its first event, or at 1,000 packs; events derived at once,
// such as a baseline, go into as many documents of at most 1,000 packs as
// they need), writes each into the outbox before anything is sent, and delivers the outbox in order through
// its transport, one document at a time. A failed delivery is tried again
// with a growing pause (0.5 s up to 30 s); the event log hears of it once
// when delivery starts failing and once when it works again.
//
// For every batch it keeps a checkpoint, what it had derived up to a record,
// and a log of the journal's records it has taken since (FeedRecordLog),
// flushed a few times a second; the checkpoint is written again once the
// log has grown about as large as it, so that the writing stays linear. The
// journal keeps the records after the last one the feed has on the disk
// (`checkpointed`). After a restart it restores the checkpoint, derives the
// log's records again and needs the journal's records after them; those
// whose events are already in a document are derived again only to rebuild
// its state. One batch is worked on at a time; the state of others stays
// until they are forgotten (their journal deleted).
class FeedWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDocumentWindowMs = 500;
    static constexpr int kMaxEpcsPerDocument = 1000;
    static constexpr int kFirstRetryMs = 500;
    static constexpr int kLastRetryMs = 30000;
    // Codes in a row that cannot be exported before the event log hears of it.
    static constexpr int kNotExportedRun = 10;
    // A document the destination answers with its own internal error more
    // often than this in a row is set aside, so that the ones after it go.
    // (Only 500: 502, 503 and 504 are a receiver away, not a document.)
    static constexpr int kMaxServerFaults = 5;
    // How often the records taken reach the disk: the journal keeps them in
    // the window's memory until they have.
    static constexpr int kRecordLogFlushMs = 200;

    explicit FeedWorker(const EpcisSettings &settings);
    ~FeedWorker() override;

    // Everything below runs on the worker's thread.
    void open();
    // Starts or continues the batch of the journal with this identity; with
    // `known_only`, only a batch whose state the feed keeps.
    FeedStart begin_batch(const QString &identity, const FeedBaseline &baseline, bool known_only);
    // The journal's records of the batch, in order; records of another batch
    // than the one begun are passed over.
    void take(const QString &identity, const std::vector<JournalStore::Record> &records);
    // Puts everything derived into the outbox, writes the checkpoint and
    // gives the batch's figures; complete when the records up to
    // `expected_last` are all kept so.
    FeedReport finish_batch(const QString &identity, quint64 expected_last);
    // The batch's journal is gone: its state is of no more use.
    void forget_batch(const QString &identity);
    // The batches whose state is kept; those whose journal is gone are
    // forgotten on the way.
    QList<FeedBatch> held_batches();
    int pending_documents() const { return int(_outbox.pending().size()); }

Q_SIGNALS:
    void line(const QString &text);
    // The feed keeps the batch's events up to this record durably: the
    // journal need not keep the records up to it any longer.
    void checkpointed(const QString &identity, quint64 position);
    // A batch asked for without waiting did not begin.
    void batch_refused(const QString &identity, const QString &reason);
    void document_outboxed(const QString &name);
    void document_delivered(const QString &name);

private:
    struct Unwritten
    {
        QByteArray document;
        quint64 first = 0;
        quint64 last = 0;
    };

    void _close_document();
    // The events in documents of at most kMaxEpcsPerDocument packs each.
    static std::vector<std::vector<EpcisEvent>> _documents_of(std::vector<EpcisEvent> events);
    // Takes the events derived up to `position`, whose documents the outbox
    // has, and writes those it lacks (the rest of a range cut into several
    // documents that a crash interrupted).
    void _resume_outboxed(quint64 position);
    bool _write_unwritten();
    // The journal let go of records the feed had not kept: the batch is
    // compared with the journal's whole state instead.
    void _catch_up(const FeedBaseline &baseline);
    // Derives the records (after a restart, the log's again).
    void _derive(const std::vector<JournalStore::Record> &records);
    // Puts the records taken on the disk; true when none waits.
    bool _flush_log();
    void _advance_checkpointed(quint64 position);
    // True when a checkpoint of the deriver's position is on the disk; without
    // `force`, written only once the log is about as large as it.
    bool _checkpoint(bool force);
    // Writes what the batch worked on has derived, and lets go of it.
    void _set_aside();
    void _drop_current();
    void _kick();
    void _on_delivered(const QString &name);
    void _on_progress(const QString &name, int events);
    void _on_server_fault(const QString &name);
    // Moves a waiting document to the refused ones with the reason; false when it cannot.
    bool _set_aside(const QString &name, const QString &reason, const QByteArray &answer);
    void _on_part_refused(const QString &name, const QByteArray &events, const QString &reason,
                          const QByteArray &answer);
    void _on_refused(const QString &name, const QString &reason, const QByteArray &answer);
    void _on_failed(const QString &name, const QString &reason);
    const EpcisOutbox::Entry *_pending_entry(const QString &name) const;

    EpcisSettings _settings;
    EpcisOutbox _outbox;
    bool _outbox_open = false;
    QString _outbox_error; // why it could not be opened, said once
    std::unique_ptr<DocumentTransport> _transport;
    QString _blocked; // why nothing can be sent with these settings

    QString _batch;
    QString _identity;
    std::unique_ptr<EventDeriver> _deriver;
    quint64 _checkpointed = 0;
    quint64 _replay_until = 0;
    quint64 _document_first = 0;
    qint64 _checkpoint_size = 0;
    FeedRecordLog _log;
    bool _log_failing = false;
    quint64 _gap_at = 0; // the first record after a gap in the log (0: none)
    std::deque<Unwritten> _unwritten;
    bool _write_failing = false;
    // Children, so that they move to the worker's thread with it.
    QTimer _document_timer{this};
    QTimer _write_retry{this};
    QTimer _log_timer{this};

    // A refused part of this document could not be set aside: it is not
    // counted as done, so that it is refused (and set aside) again.
    QString _part_unsaved;
    QString _fault_name;     // the document answered 500 lately
    int _faults = 0;         // its 500s in a row
    bool _fault_this_send = false;
    bool _sending = false;
    bool _failing = false;
    int _retry_ms = kFirstRetryMs;
    QTimer _retry{this};
};
