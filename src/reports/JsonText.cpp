// SPDX-License-Identifier: MIT
#include "reports/JsonText.h"

#include <chrono>

#include "journal/JournalDocument.h"

qint64 JsonText::now_microseconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

QDateTime JsonText::local_time(qint64 microseconds_since_epoch)
{
    // Rounded down, also before the epoch, so the date is that of the stamp.
    const qint64 fraction = ((microseconds_since_epoch % 1000) + 1000) % 1000;
    return QDateTime::fromMSecsSinceEpoch((microseconds_since_epoch - fraction) / 1000, Qt::LocalTime);
}

QString JsonText::timestamp(qint64 microseconds_since_epoch)
{
    // The journal writes its times in the same form.
    return JournalDocument::timestamp(microseconds_since_epoch);
}
