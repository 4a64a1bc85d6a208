// SPDX-License-Identifier: MIT
#include "RunEvents.h"

#include <QHash>
#include <QRegularExpression>

namespace powercut {

namespace {

// Turns a recorded run into index ranges in one pass over its operations. The constructor
// remembers the path each descriptor was opened by and the segment each journal last used. A
// `*_from` variable of -1 means that no range of its kind is open; any other value is the index
// where one began. close_span() stores the range and resets the variable, and spans() and at()
// later filter the stored list.
const QRegularExpression kDocumentTemp(QStringLiteral("/backup_\\d+\\.json\\.tmp$"));
// Group 1 is the journal, group 2 the segment number. The closing `$` keeps `.wal.1.tmp` out; the
// next pattern takes it.
const QRegularExpression kSegment(QStringLiteral("^(.*/backup_\\d+\\.json)\\.wal\\.(\\d+)$"));
const QRegularExpression kSegmentTemp(QStringLiteral("^(.*/backup_\\d+\\.json)\\.wal\\.(\\d+)\\.tmp$"));

QString parent(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

} // namespace

RunEvents::RunEvents(const QList<FileOp> &ops)
{
    QHash<qint64, QString> paths;      // fd -> the path it was opened by
    QHash<qint64, int> opened_at;      // fd -> its open
    QHash<QString, int> segment_of;    // journal -> the segment its last entries went to
    bool running = false;
    int fold_from = -1;                // the open of a document's .tmp while a batch runs
    QString fold_folder;               // its folder, once moved into place
    int switch_from = -1;
    QString switch_path;
    int fault_from = -1;
    QString fault_path;
    int day_from = -1;

    const auto close_span = [this](Moment kind, int &from, int last) {
        if (from >= 0)
            _spans.append(Span{kind, from, last});
        from = -1;
    };
    for (int i = 0; i < ops.size(); ++i) {
        const FileOp &op = ops.at(i);
        // This is the name given at the open: a later rename of the file does not change it here.
        const QString path = paths.value(op.fd);
        switch (op.kind) {
        case Kind::Open:
            paths.insert(op.fd, op.path);
            opened_at.insert(op.fd, i);
            // While one fold is open, another document `.tmp` does not move its start.
            if (running && fold_from < 0 && kDocumentTemp.match(op.path).hasMatch())
                fold_from = i;
            break;
        case Kind::OpenUnnamed:
            paths.insert(op.fd, QString());
            opened_at.insert(op.fd, i);
            break;
        case Kind::Close:
            paths.remove(op.fd);
            opened_at.remove(op.fd);
            break;
        case Kind::Rename: {
            // From the rename on, the fold waits for a flush of this folder, because only that
            // makes the new name durable.
            if (fold_from >= 0 && kDocumentTemp.match(op.path).hasMatch())
                fold_folder = parent(op.target);
            const QRegularExpressionMatch reset = kSegmentTemp.match(op.path);
            // A segment moved into place from its `.tmp` becomes the journal's last one, so the
            // entries written to it next are not taken for a switch.
            if (reset.hasMatch())
                segment_of.insert(reset.captured(1), reset.captured(2).toInt());
            break;
        }
        case Kind::Write: {
            const QRegularExpressionMatch segment = kSegment.match(path);
            // Data that is empty or all zero bytes holds no entries and must not count as a
            // switch.
            if (!segment.hasMatch() || op.data.count('\0') == op.data.size())
                break;
            const int index = segment.captured(2).toInt();
            const auto last = segment_of.constFind(segment.captured(1));
            // The range starts at the open of the new segment, not at the write. If the last
            // entries went to `.wal.0`, and `.wal.1` is opened at 40, gets entries at 43 and is
            // flushed at 44, the range is [40, 44].
            if (last != segment_of.cend() && last.value() != index && switch_from < 0) {
                switch_from = opened_at.value(op.fd, i);
                switch_path = path;
            }
            segment_of.insert(segment.captured(1), index);
            break;
        }
        case Kind::Sync:
            if (!fold_folder.isEmpty() && path == fold_folder) {
                close_span(Moment::Fold, fold_from, i);
                fold_folder.clear();
            }
            if (switch_from >= 0 && path == switch_path)
                close_span(Moment::SegmentSwitch, switch_from, i);
            if (fault_from >= 0 && path == fault_path)
                close_span(Moment::IoError, fault_from, i);
            break;
        case Kind::Fault:
            // A fold whose document could not be written ends there; the
            // next one is another.
            if (fold_from >= 0 && fold_folder.isEmpty() && kDocumentTemp.match(path).hasMatch())
                close_span(Moment::Fold, fold_from, i);
            // A new fault ends the previous range at its own index, then opens the next one there.
            if (fault_from >= 0)
                close_span(Moment::IoError, fault_from, i);
            fault_from = i;
            fault_path = path;
            break;
        case Kind::DayChange:
            day_from = i;
            break;
        case Kind::Console: {
            const QString text = QString::fromUtf8(op.data);
            if (text.contains(QLatin1String("Кнопка СТОП нажата")))
                running = false;
            if (text.contains(QLatin1String("autopilot: pressed btn_start"))) {
                running = true;
                if (day_from >= 0 && day_from < i)
                    close_span(Moment::DayChange, day_from, i);
            }
            break;
        }
        default:
            break;
        }
    }
    // Ranges still open when the log ends are closed here, except a fold, which is dropped. A
    // fault at the very last operation gives a range of that one operation. An empty log gives -1,
    // but then no range is open either.
    const int end = int(ops.size()) - 1;
    close_span(Moment::SegmentSwitch, switch_from, end);
    close_span(Moment::DayChange, day_from, end);
    if (fault_from >= 0)
        close_span(Moment::IoError, fault_from, qMin(fault_from + 1, end));
}

QList<RunEvents::Span> RunEvents::spans(Moment kind) const
{
    QList<Span> out;
    for (const Span &span : _spans)
        if (span.kind == kind)
            out << span;
    return out;
}

bool RunEvents::at(Moment kind, const QList<int> &cuts) const
{
    for (const Span &span : _spans) {
        if (span.kind != kind)
            continue;
        // A cut is a count of operations made: for the range [40, 44], cuts 41 to 45 match and 40
        // does not.
        for (int cut : cuts)
            if (cut > span.first && cut <= span.last + 1)
                return true;
    }
    return false;
}

QString RunEvents::name(Moment kind)
{
    switch (kind) {
    case Moment::Fold:
        return QStringLiteral("fold");
    case Moment::SegmentSwitch:
        return QStringLiteral("segment_switch");
    case Moment::DayChange:
        return QStringLiteral("day_change");
    case Moment::IoError:
        return QStringLiteral("io_error");
    }
    return {};
}

} // namespace powercut
