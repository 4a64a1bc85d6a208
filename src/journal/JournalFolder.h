// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "journal/JournalDocument.h"
#include "journal/OutsideEditCheck.h"

// The thread that owns a journal's document file: it writes the document
// whole from a copy of the one in memory (a fold), through a temporary file
// that is flushed and then moved over the old one, so the file is always one
// complete document. It runs beside the side log's flusher, so a fold of a
// big document never holds up an acknowledgement.
//
// A fold that the acknowledgements wait for (after the side log was given
// up) is tried again, 50 ms later and then twice as long each time up to a
// second, until it is written or a newer one takes its place; any other fold
// that fails is reported and left to the next one.
class JournalFolder
{
public:
    struct Report
    {
        enum Kind {
            Written, // the document holds every change up to `checkpoint`
            Failed,  // that fold was not written
        };
        Kind kind = Written;
        quint64 checkpoint = 0;
        qint64 bytes = 0;
        bool replaced_outside = false; // Written over someone else's change
        bool needed = false;           // a fold the acknowledgements wait for
        QString error;
        quint64 generation = 0;
    };

    // `notify` runs on the folder thread whenever reports are waiting;
    // `give_way`, between the pieces of a big document, while the side log's
    // flusher writes (a fold must not hold up an acknowledgement).
    JournalFolder(std::function<void()> notify, std::function<void()> give_way);
    ~JournalFolder();
    JournalFolder(const JournalFolder &) = delete;
    JournalFolder &operator=(const JournalFolder &) = delete;

    // The journal's document from now on; `written` when this process has
    // just read or written it (its stamp is taken).
    void open(quint64 generation, const QString &path, bool written);
    void fold(std::shared_ptr<const JournalDocument> document, quint64 checkpoint, bool needed);
    // Whether the file is as this thread left it (true while it is writing
    // it, or knows nothing of it): any thread may ask.
    bool document_unchanged();
    // Waits for everything queued, then writes at once, without retrying.
    bool write_now(const JournalDocument &document, qint64 *bytes, bool *replaced_outside, QString *error);
    bool unchanged();
    void close();

    std::deque<Report> take_reports();
    qint64 bytes_written() const { return _bytes_written.load(); }
    void set_before_write(std::function<void()> hook);

private:
    struct Job
    {
        enum Kind { Open, Fold, Call } kind = Fold;
        quint64 generation = 0;
        QString path;
        bool written = false;
        std::shared_ptr<const JournalDocument> document;
        quint64 checkpoint = 0;
        bool needed = false;
        std::function<void()> call;
    };
    using Clock = std::chrono::steady_clock;

    void _run();
    void _post(Job job);
    void _call(std::function<void()> work);
    void _report(Report report);
    bool _write(const JournalDocument &document, qint64 *bytes, bool *replaced_outside, QString *error);
    void _fold(const Job &job);

    std::function<void()> _notify;
    std::function<void()> _give_way;

    // Folder thread only.
    quint64 _generation = 0;
    // Changed on the folder thread under _stamp_mutex, which other threads
    // take to look at the file.
    std::mutex _stamp_mutex;
    OutsideEditCheck _check;
    bool _have_journal = false;
    bool _writing_document = false;
    std::unique_ptr<Job> _retry; // a needed fold waiting for its next try
    int _backoff_ms = 0;
    Clock::time_point _retry_at;

    std::atomic<qint64> _bytes_written{0};

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<Job> _queue;
    std::deque<Report> _reports;
    bool _quit = false;
    bool _retry_waiting = false;
    std::function<void()> _before_write;
    std::thread _thread;
};
