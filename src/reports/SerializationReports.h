// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include "reports/JsonText.h"
#include "settings/SettingsMap.h"
#include "xlsx/XlsxWriter.h"

// The end-of-batch report files of the marking codes: TXT, CSV, JSON and XLSX
// in the daily folder. Made for one use by the Stop step.
class SerializationReports
{
public:
    using LineSink = std::function<void(const QString &)>;

    // reports_folder is the reports base folder; add_event writes one line to
    // the event log.
    SerializationReports(const QString &reports_folder, LineSink add_event);

    // (success, message) for the report map's formats.
    std::pair<bool, QString> _create_serialization_reports(const SettingsMap &report_map,
                                                           qint64 batch_number,
                                                           const QStringList &codes);

    // One writer per format: the file "{folder}/{base_name}.{ext}"; false
    // (with a console line) when it could not be written.
    bool _create_serialization_txt_report(const QString &folder, const QString &base_name,
                                          const QStringList &codes);
    bool _create_serialization_csv_report(const QString &folder, const QString &base_name,
                                          const QStringList &codes);
    bool _create_serialization_json_report(const QString &folder, const QString &base_name,
                                           const QStringList &codes, qint64 batch_number);
    bool _create_serialization_xlsx_report(const QString &folder, const QString &base_name,
                                           const QStringList &codes);

    // File contents.
    static QByteArray txt_content(const QStringList &codes);
    static QByteArray csv_content(const QStringList &codes);
    static QByteArray json_content(qint64 batch_number, qint64 created_at,
                                   const QStringList &codes);
    // The worksheet "Коды маркировки", every value a text cell (split into
    // further sheets beyond xlsx_max_rows when written).
    static XlsxSheet xlsx_sheet(const QStringList &codes);

    // The day the batch number belongs to (the batch counter's date); a batch
    // written on another day gets names of its own (see ReportNames).
    std::optional<QDate> number_date;
    // Whether XLSX may be written at all.
    bool xlsx_available;
    // Rows per worksheet before the XLSX report goes on to a further sheet.
    qsizetype xlsx_max_rows = XlsxWriter::max_sheet_rows;
    // Time of writing, in microseconds since the epoch (JsonText).
    std::function<qint64()> clock = [] { return JsonText::now_microseconds(); };
    // The daily folder; when not set, the one of the moment of writing, from
    // a BackupManager on the reports folder.
    std::function<QString()> daily_folder;
    LineSink console;

private:
    bool _report_failure(const QString &format, const QString &error);

    LineSink _add_event;
    QString _reports_folder;
    // The clock's one reading while the reports are written.
    std::optional<qint64> _moment;
};
