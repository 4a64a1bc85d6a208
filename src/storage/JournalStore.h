// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "storage/DurableFile.h"
#include "storage/JournalDocument.h"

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
class JournalStore
{
public:
    using Json = nlohmann::ordered_json;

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

    std::unique_ptr<PendingRewrite> _pending;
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
