// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "journal/JournalStore.h"

// The journal's records of one batch that the feed has taken since its last
// checkpoint, in a file of its own beside the checkpoint, in the journal's
// own line format (a header naming the journal, then framed lines).
//
// Records are added as they come and reach the disk a few times a second, so
// the journal need keep them only that long, whatever the batch's length;
// and the checkpoint (the whole derived state, which grows with the batch)
// need be written again only once the log has grown about as large: what the
// feed writes grows with what changed, not with the batch.
//
// After a crash the checkpoint and the log's records that follow it without a
// gap give the position the feed goes on from. A write that fails is tried
// again from the same place, so a torn line never stays between sound ones.
class FeedRecordLog
{
public:
    using Record = JournalStore::Record;

    // Reads the file (made when missing) and gives the records that follow
    // `after` without a gap; a torn or damaged rest is cut off on the disk.
    bool open(const QString &path, const QString &journal_identity, quint64 after,
              std::vector<Record> *records, QString *error);
    void close();
    bool is_open() const { return !_path.isEmpty(); }

    // Queues the records for the disk (those not after the last one added are
    // passed over).
    void add(const std::vector<Record> &records);
    // Writes what is queued and flushes it; true when nothing waits.
    bool flush(QString *error);
    // Empties the log: a checkpoint up to `position` holds all it had.
    bool reset(quint64 position, QString *error);

    bool has_queued() const { return !_queued.isEmpty(); }
    qsizetype queued_bytes() const { return _queued.size(); }
    // Forgets what is queued (a disk that has failed for long): the records
    // added later follow a gap, and a restart reads up to it.
    void drop_queued() { _queued.clear(); }
    // The last record added, and the last one on the disk (or in the
    // checkpoint the log follows).
    quint64 last_added() const { return _last_added; }
    quint64 last_durable() const { return _last_durable; }
    // Bytes in the log, queued ones included.
    qint64 size() const { return _size + _queued.size(); }

private:
    QString _path;
    QByteArray _header;
    qint64 _size = 0; // sound bytes on the disk
    QByteArray _queued;
    quint64 _last_added = 0;
    quint64 _last_durable = 0;
};
