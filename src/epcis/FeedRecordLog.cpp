// SPDX-License-Identifier: MIT
#include "epcis/FeedRecordLog.h"

#include <QFile>
#include <algorithm>

#include "base/DurableFile.h"
#include "journal/JournalRecordFormat.h"

namespace {

QByteArray encoded(const JournalStore::Record &record)
{
    JournalEntry entry;
    entry.first = record.number;
    entry.utc_ms = record.utc_ms;
    entry.utc_offset_min = record.utc_offset_min;
    entry.ops.push_back(record.op);
    return JournalRecordFormat::encode(entry);
}

} // namespace

bool FeedRecordLog::open(const QString &path, const QString &journal_identity, quint64 after,
                         std::vector<Record> *records, QString *error)
{
    close();
    records->clear();
    QByteArray bytes;
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            if (error)
                *error = file.errorString();
            return false;
        }
        bytes = file.readAll();
        file.close();
    }
    const QByteArray header = JournalRecordFormat::segment_header(journal_identity);
    QByteArray kept = header;
    quint64 next = after + 1;
    const JournalRecordFormat::Segment segment = JournalRecordFormat::parse_segment(bytes);
    if (segment.has_header && segment.identity_hash == JournalRecordFormat::identity_hash(journal_identity)) {
        for (const JournalEntry &entry : segment.entries) {
            // Past damage, or past a gap, nothing follows the checkpoint for
            // sure: the journal gives those records again, or the feed says
            // that they are missing.
            if (std::find(segment.damaged_before.cbegin(), segment.damaged_before.cend(), entry.first)
                != segment.damaged_before.cend())
                break;
            bool gap = false;
            for (std::size_t k = 0; k < entry.ops.size(); ++k) {
                const quint64 number = entry.first + k;
                if (number < next)
                    continue;
                if (number > next) {
                    gap = true;
                    break;
                }
                records->push_back(Record{number, entry.utc_ms, entry.utc_offset_min, entry.ops[k]});
                kept += encoded(records->back());
                ++next;
            }
            if (gap)
                break;
        }
    }
    // Written anew whenever it held more than that (a torn last line, records
    // the checkpoint already has, another journal's file): appends then
    // always follow sound lines.
    if (bytes != kept && !DurableFile::write_atomic(path, kept, error)) {
        records->clear();
        return false;
    }
    _path = path;
    _header = header;
    _size = kept.size();
    _last_added = _last_durable = next - 1;
    return true;
}

void FeedRecordLog::close()
{
    _path.clear();
    _queued.clear();
    _size = 0;
    _last_added = _last_durable = 0;
}

void FeedRecordLog::add(const std::vector<Record> &records)
{
    if (!is_open())
        return;
    for (const Record &record : records) {
        if (record.number <= _last_added)
            continue;
        _queued += encoded(record);
        _last_added = record.number;
    }
}

bool FeedRecordLog::flush(QString *error)
{
    if (_queued.isEmpty())
        return true;
    // From the end of the last sound write: whatever a failed one left there
    // is written over by the same bytes and more.
    if (!DurableFile::write_at(_path, _size, _queued, error))
        return false;
    _size += _queued.size();
    _queued.clear();
    _last_durable = _last_added;
    return true;
}

bool FeedRecordLog::reset(quint64 position, QString *error)
{
    if (!is_open())
        return false;
    if (!DurableFile::write_atomic(_path, _header, error))
        return false;
    _size = _header.size();
    _queued.clear();
    _last_added = _last_durable = position;
    return true;
}
