// SPDX-License-Identifier: MIT
#include "base/DailyFolder.h"

#include <QDir>

// Builds a day's folder path from year, month and day levels, with names taken from fixed Russian
// tables and an empty name for a number out of range.
QString DailyFolder::month_name(int month)
{
    static const char *const names[] = {"январь", "февраль", "март",     "апрель",
                                        "май",    "июнь",    "июль",     "август",
                                        "сентябрь", "октябрь", "ноябрь", "декабрь"};
    return month >= 1 && month <= 12 ? QString::fromUtf8(names[month - 1]) : QString();
}

// Days count from Monday as 1, as QDate::dayOfWeek() does: 7 picks index 6, the Sunday name.
QString DailyFolder::weekday_name(int day_of_week)
{
    static const char *const names[] = {"понедельник", "вторник", "среда",      "четверг",
                                        "пятница",     "суббота", "воскресенье"};
    return day_of_week >= 1 && day_of_week <= 7 ? QString::fromUtf8(names[day_of_week - 1])
                                                : QString();
}

QString DailyFolder::path_for(const QString &reports_base_folder, const QDate &date)
{
    // An invalid date has zero for each part, so it yields "0/00 ()/00 ()" and no error.
    const QString year = QString::number(date.year());
    // Padding to two digits keeps the folders in calendar order when sorted by name.
    const QString month = QStringLiteral("%1 (%2)")
                              .arg(date.month(), 2, 10, QLatin1Char('0'))
                              .arg(month_name(date.month()));
    const QString day = QStringLiteral("%1 (%2)")
                            .arg(date.day(), 2, 10, QLatin1Char('0'))
                            .arg(weekday_name(date.dayOfWeek()));
    return QDir(reports_base_folder).filePath(year + QLatin1Char('/') + month + QLatin1Char('/') + day);
}
