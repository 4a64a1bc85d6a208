// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "journal/OutsideEditCheck.h"

// The thread that owns a journal's side log and nothing else: it appends the
// entries handed to it, everything queued since its last turn as one group
// with one flush to the disk, and reports up to which entry the side log is
// durable.
//
// The side log is two segment files, "<document>.wal.1" and ".wal.2"; entries
// go to one of them until the document holds everything in the other (and no
// consumer still needs it), which is then started afresh and written from
// then on. So appending never waits for a fold, and the side log holds only
// about what the document lacks.
//
// The segments are made ahead of their use, filled with zeros, and entries
// are written over the zeros: a flush that changes no file size writes no
// file system metadata, so it does not wait for the journal of the file
// system, which a fold writing megabytes beside it keeps busy. A segment is
// made longer a piece at a time; reading stops at the zeros.
//
// A write that fails is tried again at the same place, after 50 ms and then
// twice as long each time up to one second, with everything that arrived
// meanwhile; nothing is reported durable in between. A segment that someone
// else changed is given up: the owner writes the document whole and then
// resets the side log (reset()), which also drops the entries the document
// now holds.
class JournalFlusher
{
public:
    struct Report
    {
        enum Kind {
            Durable,    // every entry up to `number` is on the disk (with the document)
            Failing,    // a write failed; retried (once per run of failures)
            NeedsReset, // the side log cannot be trusted any more
        };
        Kind kind = Durable;
        quint64 number = 0;
        QString error;
        bool outside = false; // NeedsReset: someone else changed the side log
        quint64 generation = 0;
        quint64 resets = 0;   // resets done so far (reset() returns their count)
    };

    static QString segment_path(const QString &document_path, int index);

    // `notify` runs on the flusher thread whenever reports are waiting;
    // `document_unchanged` tells it whether the document is as its writer
    // left it (entries appended after someone else's change to it might
    // never be read back onto it).
    JournalFlusher(std::function<void()> notify, std::function<bool()> document_unchanged);
    ~JournalFlusher();
    JournalFlusher(const JournalFlusher &) = delete;
    JournalFlusher &operator=(const JournalFlusher &) = delete;

    // Starts the journal's side log anew: segment 1 holds the header and the
    // retained entries (`retained_last` the number of the last), segment 2 is
    // empty. Entries up to `covered` are
    // in the document and dropped. Waits for the outcome when `wait` is true
    // (and then does not retry); otherwise retries like a failed append.
    bool reset(quint64 generation, const QString &document_path, const QByteArray &header,
               const QByteArray &retained, quint64 retained_first, quint64 retained_last, quint64 covered, bool wait,
               QString *error);
    // Resets asked for so far; a report whose `resets` has reached it comes
    // after the last of them.
    quint64 resets_asked() const { return _resets_asked; }
    void append(quint64 first, quint64 last, QByteArray bytes);
    // The document on the disk holds every entry up to here.
    void checkpoint(quint64 number);
    // A consumer still needs the entries after this one.
    void retain_after(quint64 number);
    // Waits, then: whether the segments are as this thread left them.
    bool unchanged();
    // Waits, then removes the side log of the journal at the path (of
    // either version) and forgets the journal.
    void remove_files(const QString &document_path);
    // Waits, then forgets the journal; the files stay.
    void close();

    std::deque<Report> take_reports();
    quint64 flushes() const { return _flushes.load(); }
    // True while this thread writes to the disk: another writer of the same
    // disk may wait for it to end (any thread may ask).
    bool writing() const { return _writing.load(); }
    qint64 bytes_written() const { return _bytes_written.load(); }
    // Runs on this thread before each write to the disk, as a slow or failing
    // disk would (for tests).
    void set_before_write(std::function<void()> hook);

private:
    struct Job
    {
        enum Kind { Reset, Append, Checkpoint, Retain, Call } kind = Append;
        quint64 first = 0;
        quint64 last = 0;
        QByteArray bytes;
        // Reset
        quint64 generation = 0;
        QString path;
        QByteArray header;
        quint64 covered = 0;
        quint64 ticket = 0;
        bool wait = false;
        std::function<void()> call;
    };
    struct Pending
    {
        quint64 first;
        quint64 last;
        QByteArray bytes;
    };
    using Clock = std::chrono::steady_clock;

    void _run();
    void _post(Job job);
    void _call(std::function<void()> work);
    void _report(Report report);
    // Flusher thread.
    void _take_reset(const Job &job);
    bool _do_reset(QString *error);
    void _flush();
    void _failed(const QString &error);
    void _give_up(const QString &error, bool outside);

    std::function<void()> _notify;
    std::function<bool()> _document_unchanged;
    quint64 _resets_asked = 0; // owning thread

    // Flusher thread only.
    quint64 _generation = 0;
    quint64 _resets_done = 0;
    quint64 _reset_ticket = 0;
    QString _path;
    QByteArray _header;
    bool _have_journal = false;
    bool _reset_due = false;
    QByteArray _reset_bytes;
    quint64 _reset_first = 0;
    quint64 _reset_last = 0;
    bool _needs_reset = false;
    int _current = 0;
    OutsideEditCheck _check[2];
    qint64 _good_size[2] = {0, 0}; // where the next entry goes
    qint64 _allocated[2] = {0, 0};  // the file's length, zeros past _good_size
    quint64 _highest[2] = {0, 0}; // the last entry written to each segment
    quint64 _lowest[2] = {0, 0};  // the first, 0 while it holds none
    bool _fresh[2] = {false, false};
    quint64 _checkpoint = 0;
    quint64 _retain_after = std::numeric_limits<quint64>::max();
    std::deque<Pending> _pending;
    bool _failing = false;
    int _backoff_ms = 0;
    Clock::time_point _retry_at;

    std::atomic<quint64> _flushes{0};
    std::atomic<bool> _writing{false};
    std::atomic<qint64> _bytes_written{0};

    // Shared, under _mutex.
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<Job> _queue;
    std::deque<Report> _reports;
    bool _busy = false;
    bool _quit = false;
    bool _retry_waiting = false;
    std::function<void()> _before_write;
    std::thread _thread;
};
