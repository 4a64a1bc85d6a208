// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QStringView>

// Pieces of the JSON report text, whose exact layout downstream systems read:
// strings as UTF-8 with only the escapes JSON requires, and the local time
// stamp with microseconds.
class JsonText
{
public:
    // Appends the string in double quotes: \" \\ \b \f \n \r \t, every other
    // control character as \u00xx (lower-case hex), everything else as is.
    static void append_string(QByteArray &out, QStringView text);
    // "YYYY-MM-DDTHH:MM:SS.ffffff", the fraction left out when it is zero.
    static QString timestamp(const QDateTime &moment);
};
