// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// What the events say besides what the records hold.
struct EventSettings
{
    QString read_point;
    QString biz_location;
    QString lot;
    QString expiry;
    // The URI prefix of box codes that are neither SSCCs nor GTIN + serial.
    QString box_uri_prefix;
    // An event names at most this many packs.
    int max_epcs_per_event = 1000;

    bool operator==(const EventSettings &o) const
    {
        return read_point == o.read_point && biz_location == o.biz_location && lot == o.lot
            && expiry == o.expiry && box_uri_prefix == o.box_uri_prefix
            && max_epcs_per_event == o.max_epcs_per_event;
    }
    bool operator!=(const EventSettings &o) const { return !(*this == o); }
};
