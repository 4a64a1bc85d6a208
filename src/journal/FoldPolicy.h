// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

// When the journal's side log is folded into its document (the document
// written anew, whole, from memory).
//
// By time, so that whoever opens the document finds the batch in it: a fold
// is due kQuietMs after the last change, and while changes keep coming at the
// latest kBoundMs after the oldest change the document lacks.
//
// By size: once the side log since the last fold is as large as the document
// (at least kMinimumLogBytes), a fold is due at once, so that loading never
// repeats more than about the document's worth of changes.
//
// By bytes, so that a long batch does not wear out the disk: every fold
// rewrites the whole document, and on a slow line a fold after every code
// writes bytes that grow with the square of the batch. Over a journal's life
// folds may write kFreeBytes plus kBytesPerLogByte times what the side log
// took; a fold that does not fit waits until the side log has grown enough.
// Past the first few MiB of folds the document therefore trails the side log
// by up to about a third of the batch on a slow line; loading a journal always
// reads both (JournalReader).
//
// Times are milliseconds of a monotonic clock, given by the caller.
class FoldPolicy
{
public:
    static constexpr qint64 kQuietMs = 150;
    static constexpr qint64 kBoundMs = 700;
    static constexpr qint64 kFreeBytes = 4 * 1024 * 1024;
    static constexpr qint64 kBytesPerLogByte = 2;
    static constexpr qint64 kMinimumLogBytes = 64 * 1024;

    // A change went to the side log with this many bytes.
    void changed(qint64 now_ms, qint64 entry_bytes);
    // A fold of about this many bytes holds every change so far.
    void folding(qint64 document_bytes);
    // The document was written whole by other means (open, continue): the
    // side log is empty, nothing is due.
    void caught_up();
    // A fold that failed wrote nothing that lasts: its bytes are given back
    // and its changes are due again.
    void fold_failed(qint64 now_ms, qint64 document_bytes);

    bool has_unfolded() const { return _oldest_unfolded >= 0; }
    // Milliseconds until a fold of a document of about this size is due: 0
    // now, -1 when nothing is to be folded or the bytes do not allow it yet
    // (the next change asks again).
    qint64 due_in(qint64 now_ms, qint64 document_bytes) const;
    // Whether a fold of this size fits the byte budget now.
    bool affordable(qint64 document_bytes) const;

    qint64 log_bytes() const { return _log_bytes; }
    // Side log bytes since the last fold.
    qint64 unfolded_bytes() const { return _log_bytes - _log_bytes_at_fold; }
    qint64 fold_bytes() const { return _fold_bytes; }

private:
    qint64 _oldest_unfolded = -1;
    qint64 _last_change = -1;
    qint64 _log_bytes = 0;
    qint64 _log_bytes_at_fold = 0;
    qint64 _fold_bytes = 0;
};
