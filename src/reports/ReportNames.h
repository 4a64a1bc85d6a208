// SPDX-License-Identifier: MIT
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <optional>

// The base names of the report files of one batch.
//
// A batch number belongs to the day the batch counter was last loaded or
// advanced. A station left running across midnight stops its next batch with
// the earlier day's number but files the reports under the new day; the new
// day's counter restarts at 1 and, once it reaches the same number, an
// ordinary batch would get the very same names and replace those reports.
// Such a batch therefore carries the day its number belongs to as one more
// part of its base name. Every other batch keeps the plain names.
class ReportNames
{
public:
    // Zero-filled to at least four digits; longer numbers in full.
    static QString batch_number_text(qint64 batch_number);
    // "%d%m%Y"
    static QString date_text(const QDate &date);

    // "serialization_batch_{NNNN}_{DDMMYYYY}", the date being the day of
    // writing; number_date is the day the batch number belongs to, when known.
    static QString serialization_base_name(qint64 batch_number, const QDate &written_on,
                                           const std::optional<QDate> &number_date = {});
    // "aggregation_batch_{NNNN}_{DDMMYYYY}"; the files add "_aggregation".
    static QString aggregation_base_name(qint64 batch_number, const QDate &written_on,
                                         const std::optional<QDate> &number_date = {});

    // Every file name the reports of a batch may have (both kinds, every
    // format), without folder.
    static QStringList file_names(qint64 batch_number, const QDate &written_on,
                                  const std::optional<QDate> &number_date = {});

private:
    static QString _base_name(const QString &prefix, qint64 batch_number, const QDate &written_on,
                              const std::optional<QDate> &number_date);
};
