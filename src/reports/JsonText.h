// SPDX-License-Identifier: MIT
#pragma once

#include <QDateTime>
#include <QString>

// The local time stamp of the JSON reports.
class JsonText
{
public:
    // "YYYY-MM-DDTHH:MM:SS.ffffff", the fraction left out when it is zero.
    static QString timestamp(const QDateTime &moment);
};
