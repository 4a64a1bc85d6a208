// SPDX-License-Identifier: MIT
#include "reports/ReportNames.h"

// Builds report file names from a batch number and one or two dates, without touching the disk.
// Both public base names go through _base_name and differ in their prefix alone. file_names
// combines them with the four extensions, giving eight names per batch.
QString ReportNames::batch_number_text(qint64 batch_number)
{
    // 7 becomes "0007", and 12345 stays "12345".
    return QStringLiteral("%1").arg(batch_number, 4, 10, QLatin1Char('0'));
}

QString ReportNames::date_text(const QDate &date)
{
    return date.toString(QStringLiteral("ddMMyyyy"));
}

QString ReportNames::serialization_base_name(qint64 batch_number, const QDate &written_on,
                                             const std::optional<QDate> &number_date)
{
    return _base_name(QStringLiteral("serialization_batch_"), batch_number, written_on, number_date);
}

QString ReportNames::aggregation_base_name(qint64 batch_number, const QDate &written_on,
                                           const std::optional<QDate> &number_date)
{
    return _base_name(QStringLiteral("aggregation_batch_"), batch_number, written_on, number_date);
}

QString ReportNames::_base_name(const QString &prefix, qint64 batch_number, const QDate &written_on,
                                const std::optional<QDate> &number_date)
{
    QString name = prefix + batch_number_text(batch_number) + QLatin1Char('_') + date_text(written_on);
    // Batch 12 written on 2 May 2024 with a number from 1 May ends in "0012_02052024_01052024";
    // with equal, absent or invalid number dates the last part is left out.
    if (number_date && number_date->isValid() && *number_date != written_on)
        name += QLatin1Char('_') + date_text(*number_date);
    return name;
}

QStringList ReportNames::file_names(qint64 batch_number, const QDate &written_on,
                                    const std::optional<QDate> &number_date)
{
    const QString serialization = serialization_base_name(batch_number, written_on, number_date);
    // Must match the ending that the aggregation report writers put on their files.
    const QString aggregation = aggregation_base_name(batch_number, written_on, number_date) + QStringLiteral("_aggregation");
    QStringList names;
    for (const char *extension : {".txt", ".csv", ".json", ".xlsx"})
        names << serialization + QLatin1String(extension) << aggregation + QLatin1String(extension);
    return names;
}
