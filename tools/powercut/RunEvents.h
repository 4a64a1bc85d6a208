// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

#include "FileOpLog.h"

namespace powercut {

// Where the moments of a recorded run that a power cut is most likely to
// find fault with fall among its operations, each as a range [first, last]:
//
//  - Fold: the journal's document written anew (as `.tmp`, flushed, moved
//    over it, the folder flushed) while a batch runs, that is between a
//    pressed СТАРТ and the next СТОП (one whose flush failed ends there);
//  - SegmentSwitch: the side log's entries going to the other segment (a
//    write with entries to `.wal.N` after the journal's last ones went to
//    another segment), up to that segment's flush;
//  - DayChange: from the first reading of the shifted wall clock past
//    midnight to the end of the СТОП that follows (the next СТАРТ pressed);
//  - IoError: from a write or flush the recorder made fail to the next flush
//    of the same file that succeeded (or the next operation, if none; or
//    the next fault): while the station has not yet written again what the
//    failed call was to keep.
//
// A cut is at a moment when some of its operations had been made and not all
// of them: first < cut <= last + 1 (counting the cut right after the last).
class RunEvents
{
public:
    enum class Moment { Fold, SegmentSwitch, DayChange, IoError };
    struct Span
    {
        Moment kind;
        int first;
        int last;
    };

    explicit RunEvents(const QList<FileOp> &ops);

    QList<Span> spans(Moment kind) const;
    // Whether one of `cuts` falls at a moment of this kind.
    bool at(Moment kind, const QList<int> &cuts) const;
    static QString name(Moment kind);
    static QList<Moment> moments() { return {Moment::Fold, Moment::SegmentSwitch, Moment::DayChange, Moment::IoError}; }

private:
    QList<Span> _spans;
};

} // namespace powercut
