// SPDX-License-Identifier: MIT
#pragma once

#include <QDate>
#include <QString>

// The folder of one calendar day under the reports folder:
// "<reports>/2024/03 (март)/05 (вторник)".
class DailyFolder
{
public:
    static QString month_name(int month);
    static QString weekday_name(int day_of_week);
    // The path for the date; nothing is created.
    static QString path_for(const QString &reports_base_folder, const QDate &date);
};
