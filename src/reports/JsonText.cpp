// SPDX-License-Identifier: MIT
#include "reports/JsonText.h"

QString JsonText::timestamp(const QDateTime &moment)
{
    QString text = moment.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const int msec = moment.time().msec();
    if (msec != 0)
        text += QLatin1Char('.') + QString::number(msec * 1000).rightJustified(6, QLatin1Char('0'));
    return text;
}
