// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "storage/DurableFile.h"
#include "storage/JournalDocument.h"

class QTimer;

// Keeps one journal document on disk so that a crash or a power cut loses no
// change that was reported as saved, at a cost per change that does not grow
// with the document.
//
// The document file is only ever replaced whole and atomically, so it is
// always complete. The changes since its last replacement go to a side log
// "<document>.wal" beside it, one checksummed record per change, each flushed
// to the disk before the change counts. When the side log has grown as large
// as the document, the document is rewritten with everything and the side log
// starts afresh: a rewrite of n bytes follows at least n bytes of changes, so
// the writing stays linear over a whole shift. Loading replays the side log
// onto the document; the side log names the exact document (size and SHA-1) it
// continues, so a side log left over from another document is ignored.
// The side log's name matches neither "backup_*.json" nor "backup_*.txt".
//
// The rewrite that a growing side log calls for runs on a worker thread, so
// that a journal of many thousands of codes never holds up the window: a copy
// of the document as it stands is written to "<document>.tmp" in the
// background, with a next side log "<document>.wal.next" that continues it,
// while further changes go to the side log as before and are kept in memory.
// When the worker is done, those changes are added to the next side log, the
// new document is moved over the old one, and then the next side log over the
// side log. A crash before the first move leaves the old document with a side
// log holding every change; a crash after it leaves the new document with the
// next side log holding every later change; loading tries both.
//
// So that whoever opens the document while the batch runs finds it up to
// date, the side log is also folded in by time, the same way: when changes
// have stopped for kFoldQuietMs, and while they keep coming at the latest
// kFoldBoundMs after the oldest change the document lacks. One fold runs at a
// time; a change made during a fold is taken by the next one. Time-driven
// folds need the event loop of the thread that owns the store.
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
    bool unchanged_on_disk() const;
    // Makes the changes already applied to the in-memory document durable.
    bool commit(const Json &ops, QString *error);
    // Writes the document whole and removes the side log: one plain file
    // stays for whoever reads the journal next. Closes the store.
    bool finish(QString *error);
    void close();

    // Called when a fold or finish() has replaced a document or side log that
    // someone else had changed since this store last wrote them.
    std::function<void()> replaced_outside_change;

    // True while the side log holds changes that the document on disk lacks.
    bool has_unfolded_changes() const { return _unfolded; }
    // Starts folding the side log into the document in the background now,
    // unless a fold runs or there is nothing to fold (for tests and
    // benchmarks). True when one was started.
    bool fold_now();

    // Bytes in the side log since the last full write (for tests and benchmarks).
    qint64 side_log_size() const { return _log_size; }
    // True while a rewrite runs in the background (for tests).
    bool rewrite_pending() const { return _pending != nullptr; }
    // Waits for the background write of the new document without moving it
    // into place (for tests).
    void wait_for_background_write();
    // Waits for a background rewrite and moves its files into place.
    void settle_rewrite();
    // While held, a finished background write is not moved into place by
    // further changes, as on a slow disk (for tests).
    void hold_rewrite(bool held) { _rewrite_held = held; }

private:
    struct PendingRewrite;

    bool _write_side_log_header(const QByteArray &document_bytes, QString *error);
    bool _replay(const QByteArray &document_bytes, const QString &log_path);
    void _take_stamps();
    void _begin_rewrite();
    void _finish_rewrite(bool wait);
    void _drop_rewrite();
    void _schedule_fold();
    void _on_fold_due();
    void _on_fold_written();

    std::unique_ptr<PendingRewrite> _pending;
    // Single-shot; also the object through which the worker reports back to
    // the store's thread.
    std::unique_ptr<QTimer> _fold_timer;
    bool _unfolded = false;
    QElapsedTimer _unfolded_since;
    bool _rewrite_held = false;

    bool _open = false;
    QString _path;
    JournalDocument _document;
    qint64 _document_size = 0;
    qint64 _log_size = 0;
    bool _needs_full_write = false;
    DurableFile::Stamp _document_stamp;
    DurableFile::Stamp _log_stamp;
};
