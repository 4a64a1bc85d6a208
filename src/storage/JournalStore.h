// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "storage/DurableFile.h"
#include "storage/JournalDocument.h"

class QTimer;

// Keeps one journal document on disk so that a crash or a power cut loses no
// change that was reported as saved, at a cost per change that does not grow
// with the document and without the window ever waiting for the disk.
//
// The document file is only ever replaced whole and atomically, so it is
// always complete. The changes since its last replacement go to a side log
// "<document>.wal" beside it, one checksummed record per change. Loading
// replays the side log onto the document; the side log names the exact
// document (size and SHA-1) it continues, so a side log left over from another
// document is ignored. The side log's name matches neither "backup_*.json"
// nor "backup_*.txt".
//
// One flusher thread, owned by the store, owns the journal's files: nothing
// else writes, renames or stamps them. The owning thread changes the document
// in memory and hands the change's record to commit(), which queues it and
// returns at once. The flusher writes whatever is queued as one group with one
// flush to the disk (a flush can take a fifth of a second on a busy disk, and
// a fast line queues many changes meanwhile) and reports back, queued to the
// owning thread, up to which change the journal is durable. A change counts as
// saved only then: after_durable() runs a step once every change committed
// before it is durable, in the order the steps were given, so whatever tells
// the outside world that a change is saved is handed to it.
//
// The document is rewritten whole from a copy of the one in memory ("fold")
// when the side log has grown as large as the document, so the writing stays
// linear over a shift; and by time, so that whoever opens the document while
// the batch runs finds it up to date: when changes have stopped for
// kFoldQuietMs, and while they keep coming at the latest kFoldBoundMs after the
// oldest change the document lacks. The fold runs on the flusher in its turn:
// records queued before it are in the copy and in the old side log, records
// queued after it go to the new side log, and a crash between the two renames
// leaves the new document beside a side log that names the old one, which
// loading ignores. Time-driven folds and the reports need the event loop of
// the owning thread; without one, wait_until_durable() takes the reports.
//
// A failed write leaves the side log in doubt: the flusher writes no further
// records until a whole document has been written. The owner hears of the
// failed changes through flush_failed (which may start the journal afresh
// with start_afresh()); otherwise the store rewrites the document from memory.
// The changes count as saved after that rewrite, whether it worked or not. A
// document or side log changed by someone else since the flusher last wrote
// them is noticed before the next write and replaced from memory the same way.
class JournalStore
{
public:
    using Json = nlohmann::ordered_json;

    static constexpr int kFoldQuietMs = 150;
    static constexpr int kFoldBoundMs = 700;

    JournalStore();
    ~JournalStore();
    JournalStore(const JournalStore &) = delete;
    JournalStore &operator=(const JournalStore &) = delete;

    static QString side_log_path(const QString &document_path);
    static QString next_side_log_path(const QString &document_path);

    bool is_open() const { return _open; }
    const QString &path() const { return _path; }
    JournalDocument &document() { return _document; }
    const JournalDocument &document() const { return _document; }

    // These wait for everything queued before they do their work.
    //
    // Reads the document and replays its side log. In Salvage mode a damaged
    // document gives back what it holds; *salvaged tells whether that was needed
    // (and *error then names the damage).
    bool load(const QString &path, JournalJson::Mode mode, QString *error, bool *salvaged = nullptr);
    // Makes the document the journal at the path, durably, with a fresh side log.
    bool replace(const QString &path, JournalDocument document, QString *error);
    // Writes the in-memory document whole and starts the side log afresh.
    bool compact(QString *error);
    // True while the document and side log are as this store left them: a
    // few bytes of metadata, no reading.
    bool unchanged_on_disk();
    // Writes the document whole and removes the side log: one plain file
    // stays for whoever reads the journal next. Closes the store.
    bool finish(QString *error);
    // Closes the store, removing the side files of a document that someone
    // has removed (an empty batch's journal at Stop).
    void discard();
    void close();
    // Waits until every change committed so far is durable (or has failed and
    // been dealt with), running the steps and reports due meanwhile.
    void wait_until_durable();

    // Queues the changes already applied to the in-memory document. `kind`
    // comes back through flush_failed. False only when no journal is open.
    bool commit(const Json &ops, int kind, QString *error);
    // Runs the step once every change committed so far is durable: at once
    // when none is waiting, else from the event loop, in the order given.
    void after_durable(std::function<void()> step);
    // Replaces the document in memory and writes it whole in the background;
    // the changes committed so far count as saved once it is written.
    void start_afresh(JournalDocument document);

    // Called when a fold or finish() has replaced a document or side log that
    // someone else had changed since this store last wrote them.
    std::function<void()> replaced_outside_change;
    // Called with the kinds of the changes a failed write left unsaved, in
    // commit order, and the reason.
    std::function<void(const std::vector<int> &kinds, const QString &error)> flush_failed;
    // Called when writing a document given to start_afresh() failed.
    std::function<void(const QString &error)> afresh_failed;

    // True while changes are in memory that the document on disk lacks.
    bool has_unfolded_changes() const { return _unfolded; }
    // Queues a fold now unless one is queued or there is nothing to fold (for
    // tests and benchmarks). True when one was queued.
    bool fold_now();
    // True while a whole write is queued or running (for tests).
    bool rewrite_pending() const { return _rewrites_posted != _rewrites_written.load(); }
    // Bytes queued for the side log since the last whole write (for tests
    // and benchmarks).
    qint64 side_log_size() const { return _log_bytes; }
    // Groups written to the side log, each with one flush (for tests).
    quint64 flush_count();
    // Runs on the flusher before each of its writes to the disk, as a slow or
    // failing disk would (for tests).
    void set_before_disk_write(std::function<void()> hook);

private:
    enum class JobType { Append, Rewrite, Call };
    struct Job
    {
        JobType type = JobType::Append;
        quint64 seq = 0;
        QByteArray record;
        std::shared_ptr<const JournalDocument> document; // Rewrite
        bool afresh = false;
        std::function<void()> call;
    };
    enum class Outcome { Durable, Failed, Skipped };
    struct Report
    {
        JobType type = JobType::Append;
        quint64 seq = 0;
        Outcome outcome = Outcome::Durable;
        QString error;
        bool afresh = false;
        bool replaced_outside = false;
    };
    struct PendingChange
    {
        quint64 seq;
        int kind;
    };
    // What the flusher knows of the files; touched on the flusher only (or by
    // a Call, while the owning thread waits for it).
    struct Disk
    {
        QString path;
        qint64 document_size = 0;
        qint64 log_size = 0;
        bool broken = false;
        bool stamps_valid = false;
        DurableFile::Stamp document_stamp;
        DurableFile::Stamp log_stamp;
        quint64 flushes = 0;
    };

    // Owning thread.
    quint64 _post(Job job);
    void _post_rewrite(bool afresh);
    void _call(const std::function<void()> &work);
    void _take_reports();
    void _on_report(const Report &report);
    void _report_failed(quint64 up_to, const QString &error);
    void _settle(quint64 seq);
    void _schedule_fold();
    void _on_fold_due();

    // Flusher.
    void _run();
    Report _append(const QByteArray &records, quint64 last_seq);
    Report _rewrite(const Job &job);
    bool _write_whole(const JournalDocument &document, QString *error);
    bool _replay(const QByteArray &document_bytes, const QString &log_path);
    bool _stamps_match() const;
    void _take_stamps();

    // Owning thread's side.
    bool _open = false;
    QString _path;
    JournalDocument _document;
    quint64 _last_seq = 0;
    quint64 _settled_seq = 0;
    quint64 _reported_seq = 0;  // failed changes up to here have been reported
    quint64 _last_rewrite_seq = 0;
    // Counted on the flusher, so that the side log's growth is bounded
    // without waiting for reports (a tool without an event loop).
    quint64 _rewrites_posted = 0;
    std::atomic<quint64> _rewrites_written{0};
    std::atomic<qint64> _written_document_size{0};
    bool _needs_full_write = false;
    std::deque<PendingChange> _changes;
    std::deque<std::pair<quint64, std::function<void()>>> _steps;
    bool _unfolded = false;
    QElapsedTimer _unfolded_since;
    qint64 _log_bytes = 0;
    std::unique_ptr<QTimer> _fold_timer;
    // Started by the flusher, through the event loop, when it has reports.
    std::unique_ptr<QTimer> _report_timer;

    Disk _disk;

    // Shared, under _mutex.
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<Job> _queue;
    std::deque<Report> _reports;
    bool _busy = false;
    bool _quit = false;
    std::function<void()> _before_disk_write;
    std::thread _thread;
};
