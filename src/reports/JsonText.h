// SPDX-License-Identifier: MIT
#pragma once

#include <QDateTime>
#include <QString>

// The local time stamp of the JSON reports. Moments are microseconds since the
// epoch: QDateTime keeps milliseconds only, and the reports give six digits.
class JsonText
{
public:
    // The system clock, to the microsecond.
    static qint64 now_microseconds();
    // The local date and time of a moment, to the millisecond.
    static QDateTime local_time(qint64 microseconds_since_epoch);
    // "YYYY-MM-DDTHH:MM:SS.ffffff", the fraction left out when it is zero.
    static QString timestamp(qint64 microseconds_since_epoch);
};
