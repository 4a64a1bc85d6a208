// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

#include "reports/JsonText.h"
#include "settings/SettingsMap.h"
#include "xlsx/XlsxWriter.h"

class AggregationMapping;

// The end-of-batch report files of the boxes: which marking codes went into
// which box, as XLSX, TXT, JSON and CSV in the daily folder. Made for one use
// by the Stop step with the aggregation manager's mapping.
class AggregationReports
{
public:
    using LineSink = std::function<void(const QString &)>;

    // mapping is read, never changed; reports_folder is the reports base
    // folder; add_event writes one line to the event log.
    AggregationReports(const AggregationMapping &mapping, const QString &reports_folder,
                       LineSink add_event);

    // (success, message) for the report map's formats.
    std::pair<bool, QString> create_reports(const SettingsMap &report_map, qint64 batch_number);

    // One writer per format: "{folder}/{base_name}_aggregation.{ext}"; false
    // (with an event line) when it could not be written.
    bool _create_xlsx_aggregation_report(const QString &folder, const QString &base_name);
    bool _create_txt_aggregation_report(const QString &folder, const QString &base_name);
    bool _create_json_aggregation_report(const QString &folder, const QString &base_name,
                                         qint64 batch_number);
    bool _create_csv_aggregation_report(const QString &folder, const QString &base_name);

    // File contents. Boxes without codes are left out; the text formats also
    // skip empty codes.
    static QByteArray txt_content(const AggregationMapping &mapping);
    static QByteArray csv_content(const AggregationMapping &mapping);
    static QByteArray json_content(qint64 batch_number, qint64 created_at,
                                   const AggregationMapping &mapping);
    // The worksheet "Агрегация": box code and marking code per row (split
    // into further sheets beyond xlsx_max_rows when written).
    static XlsxSheet xlsx_sheet(const AggregationMapping &mapping);

    // The day the batch number belongs to (see ReportNames).
    std::optional<QDate> number_date;
    bool xlsx_available;
    // Rows per worksheet before the XLSX report goes on to a further sheet.
    qsizetype xlsx_max_rows = XlsxWriter::max_sheet_rows;
    // Microseconds since the epoch (JsonText).
    std::function<qint64()> clock = [] { return JsonText::now_microseconds(); };
    // The daily folder; when not set, the one of the moment of writing, from
    // a BackupManager on the reports folder.
    std::function<QString()> daily_folder;
    LineSink console;

private:
    bool _report_failure(const QString &format, const QString &error);

    const AggregationMapping &_mapping;
    LineSink _add_event;
    QString _reports_folder;
    // The clock's one reading while the reports are written.
    std::optional<qint64> _moment;
};
