// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

// One event of the feed, as derived from the journal's records.
struct EpcisEvent
{
    enum class Kind {
        Commissioning,   // ObjectEvent ADD: codes accepted into the batch
        Decommissioning, // ObjectEvent DELETE: codes taken out of the batch
        Packing,         // AggregationEvent ADD: a completed box and its packs
        Unpacking,       // AggregationEvent DELETE: packs taken out of a box
    };

    Kind kind = Kind::Commissioning;
    QString event_id;
    qint64 time_ms = 0;
    int utc_offset_minutes = 0;
    QString parent;     // the box, for the aggregation events
    QStringList epcs;   // epcList or childEPCs, as URIs
    QString read_point;
    QString biz_location;
    QString lot;        // commissioning only
    QString expiry;     // commissioning only, YYYY-MM-DD
};
