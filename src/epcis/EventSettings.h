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
    // The product group's fixed serial length: ends the serial of a code
    // read without its group separator (0: not set).
    int serial_length = 0;
    // An event names at most this many packs.
    int max_epcs_per_event = 1000;

    bool operator==(const EventSettings &o) const
    {
        return read_point == o.read_point && biz_location == o.biz_location && lot == o.lot
            && expiry == o.expiry && box_uri_prefix == o.box_uri_prefix
            && max_epcs_per_event == o.max_epcs_per_event && serial_length == o.serial_length;
    }
    bool operator!=(const EventSettings &o) const { return !(*this == o); }
};
