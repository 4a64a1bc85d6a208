// SPDX-License-Identifier: MIT
#include "journal/FoldPolicy.h"

#include <algorithm>

// Keeps byte totals and the times of the oldest and last unfolded change, from which due_in works
// out the wait; -1 stands for no such change, since 0 is a valid time.
void FoldPolicy::changed(qint64 now_ms, qint64 entry_bytes)
{
    if (_oldest_unfolded < 0)
        _oldest_unfolded = now_ms;
    _last_change = now_ms;
    _log_bytes += entry_bytes;
}

void FoldPolicy::folding(qint64 document_bytes)
{
    _fold_bytes += document_bytes;
    _log_bytes_at_fold = _log_bytes;
    _oldest_unfolded = -1;
    _last_change = -1;
}

void FoldPolicy::caught_up()
{
    _log_bytes_at_fold = _log_bytes;
    _oldest_unfolded = -1;
    _last_change = -1;
}

void FoldPolicy::fold_failed(qint64 now_ms, qint64 document_bytes)
{
    _fold_bytes = std::max<qint64>(0, _fold_bytes - document_bytes);
    if (_oldest_unfolded < 0)
        _oldest_unfolded = now_ms;
    if (_last_change < 0)
        _last_change = now_ms;
}

bool FoldPolicy::affordable(qint64 document_bytes) const
{
    // With 3 MiB already folded, another 3 MiB fits only once the side log has taken 1 MiB: 6 <= 4
    // + 2 * 1.
    return _fold_bytes + document_bytes <= kFreeBytes + kBytesPerLogByte * _log_bytes;
}

qint64 FoldPolicy::due_in(qint64 now_ms, qint64 document_bytes) const
{
    if (_oldest_unfolded < 0 || !affordable(document_bytes))
        return -1;
    if (unfolded_bytes() >= std::max(document_bytes, kMinimumLogBytes))
        return 0;
    const qint64 quiet = _last_change + kQuietMs - now_ms;
    const qint64 bound = _oldest_unfolded + kBoundMs - now_ms;
    // Oldest change at 0, last at 600, now 650: quiet is 100, bound is 50, so 50 is returned.
    return std::max<qint64>(0, std::min(quiet, bound));
}
