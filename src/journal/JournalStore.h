// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "journal/FoldPolicy.h"
#include "journal/JournalDocument.h"
#include "journal/JournalFlusher.h"
#include "journal/JournalFolder.h"
#include "journal/JournalReader.h"

class QTimer;

// Keeps one journal on disk so that no change reported as saved is lost to a
// crash or a power cut, at a cost per change that does not grow with the
// journal, without the window ever waiting for the disk.
//
// The owning thread changes the document in memory and commits the change:
// it gets the next numbers (one per op), the wall-clock time, and goes to the
// side log's flusher (JournalFlusher) as one entry. A change counts as saved
// once the flusher reports it durable; after_durable() runs a step once every
// change committed before it is, in order, so whatever tells the outside
// world that a change is saved is handed to it. A write that fails is
// retried until it succeeds, and nothing after it counts as saved meanwhile.
//
// From time to time the document is written whole (a fold) by its own thread
// (JournalFolder) from a copy of the one in memory; it names the last change
// it holds ("last_record"), so loading skips what it holds. When folds are due
// is FoldPolicy's; a fold never holds up a change.
//
// Reading is JournalReader's. Reports from the threads reach the owning
// thread through its event loop; without one (a tool), the waiting calls
// take them.
class JournalStore
{
public:
    using Json = nlohmann::ordered_json;

    // A change waiting this long for the disk counts as unsaved.
    static constexpr int kUnsavedAfterMs = 2000;
    // A wait for the disk this long is told to the operator.
    static constexpr int kSlowWaitMs = 3000;

    struct Record
    {
        quint64 number = 0;
        qint64 utc_ms = 0;
        int utc_offset_min = 0;
        Json op;
    };

    JournalStore();
    ~JournalStore();
    JournalStore(const JournalStore &) = delete;
    JournalStore &operator=(const JournalStore &) = delete;

    // The first segment of the side log (tests).
    static QString side_log_path(const QString &document_path);
    static QStringList side_files(const QString &document_path) { return JournalReader::side_files(document_path); }

    bool is_open() const { return _open; }
    const QString &path() const { return _path; }
    JournalDocument &document() { return _document; }
    const JournalDocument &document() const { return _document; }

    // Reads the document and repeats its side log (JournalReader). In Salvage
    // mode a damaged document gives back what it holds; *salvaged tells
    // whether that was needed (and *error then names the damage). Nothing is
    // written until the first change.
    bool load(const QString &path, JournalJson::Mode mode, QString *error, bool *salvaged = nullptr);
    // Makes the document the journal at the path, durably, with a new side log.
    bool replace(const QString &path, JournalDocument document, QString *error);
    // Writes the document in memory whole and starts the side log anew.
    bool compact(QString *error);
    // True while the document and side log are as this store left them.
    bool unchanged_on_disk();
    // Writes the document whole and removes the side log: one plain file
    // stays for whoever reads the journal next (with a side log of the
    // records a consumer has not kept yet, if any). On success the store is
    // closed; on failure it stays open with everything in memory.
    bool finish(QString *error);
    // Closes the store, removing the side files of a document that someone
    // has removed (an empty batch's journal at Stop).
    void discard();
    // Closes the store, files as they are.
    void close();
    // Waits until every change committed so far is durable, running the
    // steps due meanwhile; tells slow_wait every few seconds while it lasts.
    // Nothing is dropped: on a disk that never recovers it never returns.
    void wait_until_durable() { wait_until_durable_for(-1); }
    // The same, giving up after the time (-1: never): false then.
    bool wait_until_durable_for(int timeout_ms);

    // Numbers the ops, already applied to the document in memory, and queues
    // them for the disk. `kind` comes back through flush_failed. False only
    // when no journal is open.
    bool commit(const Json &ops, int kind, QString *error);
    void after_durable(std::function<void()> step);

    // Someone else had changed the document or side log; it was written again
    // from memory.
    std::function<void()> replaced_outside_change;
    // A write failed: the kinds of the changes waiting, in commit order, once
    // per run of failures.
    std::function<void(const std::vector<int> &kinds, const QString &error)> flush_failed;
    // Changes are unsaved (a write failed, or the disk has not answered for
    // kUnsavedAfterMs), and again when every change is saved after that.
    std::function<void(const QString &reason)> unsaved;
    std::function<void()> saved_again;
    // wait_until_durable() has waited this many seconds.
    std::function<void(int seconds)> slow_wait;
    // A journal has been loaded or made: the moment to set its consumer.
    std::function<void()> opened;

    // Numbers and time. The identity names the journal for its whole life
    // (JournalDocument::identity); numbers run 1, 2, 3, ... within it.
    QString journal_identity() const { return _document.identity(); }
    quint64 last_record() const { return _last_number; }
    quint64 durable_record() const { return _durable; }
    // One consumer of the records (a feed to another system). `deliver` gets
    // every record once it is durable, in order, on the owning thread, with
    // the journal's identity; it must not do disk work there. The consumer
    // says with consumer_durable() up to which record it has kept itself; the
    // side log keeps the records after that across folds, and records_after()
    // gives them back (after a restart too, once the journal is loaded).
    // Without a consumer nothing is kept for one. A consumer follows one
    // journal: closing the store lets it go.
    void set_consumer(std::function<void(const QString &journal, const std::vector<Record> &records)> deliver,
                      quint64 durable_up_to);
    void consumer_durable(quint64 number);
    std::vector<Record> records_after(quint64 number) const;
    // Every record after this one is still held (records_after gives them).
    quint64 kept_after() const { return _entries.empty() ? _last_number : _entries.front().first - 1; }
    // A consumer that has not kept the records it was given is let go once
    // this many wait for it: the journal keeps them in memory and, across
    // folds, in the side log, and neither may grow without end. It is told
    // (consumer_let_go, with the last record given) and goes on getting the
    // records as they come; whatever it had not kept it must make up for from
    // the document (kept_after() tells how far the journal still reaches).
    static constexpr quint64 kMostKeptForConsumer = 100000;
    std::function<void(quint64 given)> consumer_let_go;
    void set_most_kept_for_consumer(quint64 records) { _most_kept_for_consumer = records; } // tests

    // True while changes are in memory that the document on disk lacks.
    bool has_unfolded_changes() const { return _policy.has_unfolded() || _doc_behind; }
    // Queues a fold now unless one is on its way or nothing is to be folded
    // (tests, benchmarks). True when one was queued.
    bool fold_now();
    // Folds when the policy says it is due at the clock's time: what the
    // store's timer does, for a caller without an event loop.
    bool fold_if_due();
    bool fold_pending() const { return _fold_in_flight; }
    bool rewrite_pending() const { return fold_pending(); }
    // Bytes written to the side log since the last fold (tests, benchmarks).
    qint64 side_log_size() const { return _policy.unfolded_bytes(); }
    // Flushes of the side log (tests).
    quint64 flush_count();
    // Bytes this store has written to the disk, all files together.
    qint64 bytes_written() const { return _flusher->bytes_written() + _folder->bytes_written(); }
    // Seams: run before each write of the side log, or of the document, on
    // the thread that writes it, as a slow or failing disk would (tests).
    void set_before_disk_write(std::function<void()> hook);
    void set_before_document_write(std::function<void()> hook);
    // The monotonic milliseconds folds are timed by (a simulated clock).
    void set_clock(std::function<qint64()> monotonic_ms);

private:
    struct Entry
    {
        quint64 first;
        quint64 last;
        qint64 utc_ms;
        int utc_offset_min;
        QByteArray bytes;
        Json ops; // kept only while a consumer may still need it
    };

    void _notify();
    void _take_reports();
    void _on_flusher(const JournalFlusher::Report &report);
    void _on_folder(const JournalFolder::Report &report);
    void _set_durable(quint64 number);
    void _settle();
    void _deliver();
    void _trim_entries();
    void _start_writing();
    bool _reset_side_log(quint64 covered, bool wait, QString *error);
    void _fold(bool needed);
    void _schedule_fold();
    void _alarm(const QString &reason);
    void _check_unsaved();
    bool _open_with(const QString &path, JournalDocument document, QString *error);
    void _forget();
    qint64 _now_ms() const;
    qint64 _estimate() const;
    void _give_way();

    std::unique_ptr<JournalFlusher> _flusher;
    std::unique_ptr<JournalFolder> _folder;

    bool _open = false;
    bool _writing = false; // the side log has been started for this journal
    QString _path;
    JournalDocument _document;
    quint64 _generation = 0;
    quint64 _last_number = 0;
    quint64 _durable = 0;
    quint64 _document_durable = 0; // the document file holds everything up to here
    bool _doc_behind = false;      // changes without numbers that the file lacks
    std::deque<Entry> _entries;    // from the document's checkpoint (or the consumer's) on
    std::deque<std::pair<quint64, int>> _kinds;
    std::deque<std::pair<quint64, std::function<void()>>> _steps;

    FoldPolicy _policy;
    qint64 _document_bytes = 0;
    bool _fold_in_flight = false;
    quint64 _fold_checkpoint = 0;
    bool _resetting = false;
    bool _outside_reset = false;     // someone else changed the side log
    bool _reset_outstanding = false; // a new side log on its way
    std::unique_ptr<QTimer> _fold_timer;
    std::function<qint64()> _clock;
    QElapsedTimer _monotonic;

    bool _failing = false;
    bool _alarmed = false;
    QString _failure;
    QElapsedTimer _waiting_since; // the oldest change not yet durable
    std::unique_ptr<QTimer> _unsaved_timer;

    std::function<void(const QString &, const std::vector<Record> &)> _consumer;
    quint64 _consumer_durable = 0;
    quint64 _delivered = 0;
    quint64 _most_kept_for_consumer = kMostKeptForConsumer;

    // Reports from the threads wake the owning thread through this timer, and
    // a waiting call through the condition.
    std::unique_ptr<QTimer> _report_timer;
    // Lets go of the rest of what a consumer has kept, a part a turn.
    std::unique_ptr<QTimer> _trim_timer;
    std::mutex _mailbox_mutex;
    std::condition_variable _mailbox;
    quint64 _mail = 0;
};
