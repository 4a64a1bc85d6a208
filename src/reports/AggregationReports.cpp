// SPDX-License-Identifier: MIT
#include "reports/AggregationReports.h"

#include <QDir>
#include <tuple>

#include "aggregation/AggregationMapping.h"
#include "app/Capabilities.h"
#include "base/Console.h"
#include "journal/BackupManager.h"
#include "reports/JsonText.h"
#include "reports/ReportBuffer.h"
#include "reports/ReportFile.h"
#include "reports/ReportNames.h"
#include "xlsx/XlsxWriter.h"

namespace {
// Writes which codes lie in which box to report files, one per chosen format. create_reports first
// makes sure the mapping holds a code, then reads the clock once, makes the folder and the base
// name, and runs the chosen writers one after another. A writer takes its bytes from a static
// content function and hands them to ReportFile. The moment read at the start is shared through
// _moment while the writers run, so the JSON stamp agrees with the date in the file names. A
// failed format does not stop the others, but it makes the whole result false.
QString file_path(const QString &folder, const QString &base_name, const char *extension)
{
    // ReportNames::file_names builds the same "_aggregation" ending on its own, so a change here
    // must be made there too, or its list no longer matches the files written.
    return QDir(folder).filePath(base_name + QLatin1String("_aggregation") + QLatin1String(extension));
}

QStringList non_empty(const QStringList &codes)
{
    QStringList kept;
    kept.reserve(codes.size());
    for (const QString &code : codes)
        if (!code.isEmpty())
            kept.append(code);
    return kept;
}
} // namespace

// The mapping is held by reference, so it must outlive this object. The sink is moved in and later
// called without a check, so it must hold a callable.
AggregationReports::AggregationReports(const AggregationMapping &mapping,
                                       const QString &reports_folder, LineSink add_event)
    : xlsx_available(XLSX_AVAILABLE)
    , console([](const QString &line) { Console::print(line); })
    , _mapping(mapping)
    , _add_event(std::move(add_event))
    , _reports_folder(reports_folder)
{
}

std::pair<bool, QString> AggregationReports::create_reports(const SettingsMap &report_map,
                                                            qint64 batch_number)
{
    if (_mapping.isEmpty())
        return {false, QStringLiteral("Нет данных агрегации для отчета")};
    // Boxes may exist and still hold nothing but empty codes. One non-empty code is enough to go
    // on; this is settled before the clock is read or a folder is made.
    bool any_code = false;
    for (const auto &entry : _mapping.entries()) {
        for (const QString &code : entry.second)
            if (!code.isEmpty()) {
                any_code = true;
                break;
            }
        // The break above leaves just the inner loop over one box's codes; this one ends the walk
        // over the boxes.
        if (any_code)
            break;
    }
    if (!any_code)
        return {false, QStringLiteral("Нет данных для отчета агрегации")};

    // One reading of the clock for the folder, the names and created_at:
    // across midnight they must all name the same day.
    const qint64 now = clock();
    // Kept for the JSON writer, which is called below without a time argument and takes created_at
    // from here.
    _moment = now;
    const QDate date = JsonText::local_time(now).date();
    const QString folder = daily_folder ? daily_folder() : BackupManager(_reports_folder).date_folder(date);
    // mkpath also succeeds when the folder already exists. The test for an empty text comes first
    // because QDir would take an empty path as the working directory.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        const QString error =
            QStringLiteral("Ошибка создания отчетов агрегации: не удалось создать папку \"%1\"")
                .arg(QDir::toNativeSeparators(folder));
        _add_event(error);
        console(error);
        return {false, error};
    }

    const QString base_name = ReportNames::aggregation_base_name(batch_number, date, number_date);

    QStringList written;
    QStringList failed;
    // Sorts a finished writer's result into one of the two lists. On failure it logs nothing, as
    // the writer has already reported the error through _report_failure.
    const auto note = [&](bool ok, const QString &format) {
        if (!ok) {
            failed.append(format);
            return;
        }
        _add_event(QStringLiteral("Создан %1 отчет агрегации").arg(format));
        written.append(format);
    };
    // Without XLSX support the format is passed over and not counted as failed. If it was the only
    // one chosen, both lists stay empty and the call ends with the "none chosen" message.
    if (xlsx_available && report_map.value(QStringLiteral("xlsx")).toBool())
        note(_create_xlsx_aggregation_report(folder, base_name), QStringLiteral("XLSX"));
    if (report_map.value(QStringLiteral("txt")).toBool())
        note(_create_txt_aggregation_report(folder, base_name), QStringLiteral("TXT"));
    if (report_map.value(QStringLiteral("json")).toBool())
        note(_create_json_aggregation_report(folder, base_name, batch_number), QStringLiteral("JSON"));
    if (report_map.value(QStringLiteral("csv")).toBool())
        note(_create_csv_aggregation_report(folder, base_name), QStringLiteral("CSV"));

    // Cleared before any of the returns below, so a JSON writer called directly later reads the
    // clock afresh and does not reuse this run's time.
    _moment.reset();
    // Every format asked for, or the batch is not reported.
    if (!failed.isEmpty())
        return {false, QStringLiteral("не записаны форматы: ") + failed.join(QStringLiteral(", "))};
    // Files already written stay in place when another format failed: with TXT failed and CSV
    // written, the result is false and names TXT, while the CSV file remains.
    if (written.isEmpty())
        return {false, QStringLiteral("Не выбран ни один формат отчета агрегации")};
    return {true, QStringLiteral("Созданы отчеты агрегации: ") + written.join(QStringLiteral(", "))};
}

bool AggregationReports::_create_xlsx_aggregation_report(const QString &folder, const QString &base_name)
{
    QByteArray workbook;
    auto [ok, error] = XlsxWriter::build_workbook(XlsxWriter::split_long_sheet(xlsx_sheet(_mapping), xlsx_max_rows), &workbook);
    // The file is touched only once the whole workbook has been built in memory. The tie reuses ok
    // and error, so the line below reports whichever of the two steps failed.
    if (ok)
        std::tie(ok, error) = ReportFile::write(file_path(folder, base_name, ".xlsx"), workbook);
    return ok || _report_failure(QStringLiteral("XLSX"), error);
}

bool AggregationReports::_create_txt_aggregation_report(const QString &folder, const QString &base_name)
{
    const auto [ok, error] = ReportFile::write(file_path(folder, base_name, ".txt"), txt_content(_mapping));
    return ok || _report_failure(QStringLiteral("TXT"), error);
}

bool AggregationReports::_create_json_aggregation_report(const QString &folder,
                                                         const QString &base_name, qint64 batch_number)
{
    // _moment is set only while create_reports runs; a direct call falls back to the clock.
    const auto [ok, error] = ReportFile::write(file_path(folder, base_name, ".json"),
                                               json_content(batch_number, _moment ? *_moment : clock(), _mapping));
    return ok || _report_failure(QStringLiteral("JSON"), error);
}

bool AggregationReports::_create_csv_aggregation_report(const QString &folder, const QString &base_name)
{
    const auto [ok, error] = ReportFile::write(file_path(folder, base_name, ".csv"), csv_content(_mapping));
    return ok || _report_failure(QStringLiteral("CSV"), error);
}

// Returns false in every case, so that "ok || _report_failure(...)" in the writers logs on failure
// alone and still gives the writer's result.
bool AggregationReports::_report_failure(const QString &format, const QString &error)
{
    _add_event(QStringLiteral("Ошибка создания %1 отчета агрегации: %2").arg(format, error));
    return false;
}

// The box code is repeated on each of its rows. A box B with the codes "a", "" and "c" gives the
// rows (B, a) and (B, c) below the header.
XlsxSheet AggregationReports::xlsx_sheet(const AggregationMapping &mapping)
{
    XlsxSheet sheet;
    sheet.name = QStringLiteral("Агрегация");
    sheet.rows.append(QStringList{QStringLiteral("Код агрегата"), QStringLiteral("Код маркировки")});
    for (const auto &[box, codes] : mapping.entries())
        for (const QString &code : codes)
            if (!code.isEmpty())
                sheet.rows.append(QStringList{box, code});
    // In column order: the box code first, then the marking code.
    sheet.column_widths = {30, 50};
    sheet.styled_header = false;
    return sheet;
}

QByteArray AggregationReports::txt_content(const AggregationMapping &mapping)
{
    ReportBuffer out;
    for (const auto &[box, all_codes] : mapping.entries()) {
        // Filtered before counting, so the count and the numbering agree with the lines shown:
        // "a", "" and "b" give a count of 2 and the lines "1. a" and "2. b".
        const QStringList codes = non_empty(all_codes);
        if (codes.isEmpty())
            continue;
        out.append_literal("Код агрегата: ");
        out.append_utf8(box);
        out.append_literal("\r\nКоличество кодов маркировки: ");
        out.append_number(codes.size());
        out.append_literal("\r\n");
        for (qsizetype i = 0; i < codes.size(); ++i) {
            out.append_literal("  ");
            out.append_number(i + 1);
            out.append_literal(". ");
            out.append_utf8(codes.at(i));
            out.append_literal("\r\n");
        }
        out.append_literal("\r\n");
    }
    return out.take();
}

// Gives one line per code with "~" after both values, such as "B~a~", and no header row. Lines end
// in LF alone, unlike the CRLF of the TXT and JSON contents. The values go in as they are, without
// quoting.
QByteArray AggregationReports::csv_content(const AggregationMapping &mapping)
{
    ReportBuffer out;
    for (const auto &[box, codes] : mapping.entries()) {
        for (const QString &code : codes) {
            if (code.isEmpty())
                continue;
            out.append_utf8(box);
            out.append_literal("~");
            out.append_utf8(code);
            out.append_literal("~\n");
        }
    }
    return out.take();
}

QByteArray AggregationReports::json_content(qint64 batch_number, qint64 created_at,
                                            const AggregationMapping &mapping)
{
    ReportBuffer out;
    out.append_literal("{\r\n  \"batch_number\": ");
    out.append_number(batch_number);
    out.append_literal(",\r\n  \"created_at\": ");
    out.append_json_string(JsonText::timestamp(created_at));
    out.append_literal(",\r\n  \"aggregation_data\": [");
    bool first_box = true;
    for (const auto &[box, codes] : mapping.entries()) {
        // Tests the list and not the texts in it: a box holding "a" and "" is written with both
        // entries and a count of 2, where TXT and CSV would show one code.
        if (codes.isEmpty())
            continue;
        if (first_box)
            out.append_literal("\r\n    {");
        else
            out.append_literal(",\r\n    {");
        // Cleared only after a box has passed the test above, so skipped boxes at the front leave
        // no stray comma.
        first_box = false;
        out.append_literal("\r\n      \"aggregation_code\": ");
        out.append_json_string(box);
        out.append_literal(",\r\n      \"marking_codes\": [");
        for (qsizetype i = 0; i < codes.size(); ++i) {
            if (i == 0)
                out.append_literal("\r\n        ");
            else
                out.append_literal(",\r\n        ");
            out.append_json_string(codes.at(i));
        }
        out.append_literal("\r\n      ],\r\n      \"count\": ");
        out.append_number(codes.size());
        out.append_literal("\r\n    }");
    }
    // Still true when no box was written; the array then closes on the same line as "[]".
    if (first_box)
        out.append_literal("]");
    else
        out.append_literal("\r\n  ]");
    out.append_literal("\r\n}");
    return out.take();
}
