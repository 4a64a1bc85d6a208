// SPDX-License-Identifier: MIT
#include "reports/SerializationReports.h"

#include <QDir>
#include <algorithm>
#include <tuple>

#include "app/Capabilities.h"
#include "base/Console.h"
#include "journal/BackupManager.h"
#include "reports/JsonText.h"
#include "reports/ReportBuffer.h"
#include "reports/ReportFile.h"
#include "reports/ReportNames.h"
#include "xlsx/XlsxWriter.h"

namespace {
// Writes the marking codes of a batch as a flat list to report files, one per chosen format.
// _create_serialization_reports drops blank codes, reads the clock once, makes the folder and the
// base name, and then runs the chosen writers in turn on the same filtered list. The static
// content functions build the bytes or the sheet, and ReportFile puts the result in place. The
// clock reading is shared with the JSON writer through _moment for the length of the run. One
// failed format makes the whole result false, though files already written remain.
const char kHeader[] = "Код маркировки";

QString file_path(const QString &folder, const QString &base_name, const char *extension)
{
    return QDir(folder).filePath(base_name + QLatin1String(extension));
}

// Characters as a reader counts them: a pair of surrogates is one.
qsizetype character_count(const QString &text)
{
    qsizetype count = 0;
    for (const QChar c : text)
        if (!c.isLowSurrogate())
            ++count;
    return count;
}

// Bytes of the codes when they are ASCII, each with extra bytes around it:
// enough for nearly every batch, so the buffer grows at most rarely.
qsizetype ascii_size(const QStringList &codes, qsizetype extra_per_code)
{
    qsizetype size = 0;
    for (const QString &code : codes)
        size += code.size() + extra_per_code;
    return size;
}

// An empty text counts as blank too, since the loop finds nothing in it. One character that is not
// a space is enough to keep a code.
bool is_blank(const QString &code)
{
    for (const QChar c : code)
        if (!c.isSpace())
            return false;
    return true;
}

} // namespace

SerializationReports::SerializationReports(const QString &reports_folder, LineSink add_event)
    : xlsx_available(XLSX_AVAILABLE)
    , console([](const QString &line) { Console::print(line); })
    , _add_event(std::move(add_event))
    , _reports_folder(reports_folder)
{
}

std::pair<bool, QString> SerializationReports::_create_serialization_reports(
    const SettingsMap &report_map, qint64 batch_number, const QStringList &codes)
{
    if (codes.isEmpty())
        return {false, QStringLiteral("Нет данных для создания отчетов сериализации")};

    // Kept codes are copied unchanged: order, duplicates and any spaces around a code survive. All
    // formats and the count in the event lines use this list, so they agree with one another.
    QStringList valid_codes;
    valid_codes.reserve(codes.size());
    for (const QString &code : codes)
        if (!is_blank(code))
            valid_codes.append(code);
    if (valid_codes.isEmpty())
        return {false, QStringLiteral("Нет валидных кодов для создания отчетов сериализации")};

    // One reading of the clock for the folder, the names and created_at:
    // across midnight they must all name the same day.
    const qint64 now = clock();
    // Lets the JSON writer stamp the file with the same moment that gave the date in its name.
    _moment = now;
    const QDate date = JsonText::local_time(now).date();
    const QString folder = daily_folder ? daily_folder() : BackupManager(_reports_folder).date_folder(date);
    // An empty folder text is refused before mkpath, since QDir would resolve file names against
    // the working directory. A folder that already exists is no error.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        const QString error = QStringLiteral("Ошибка создания отчетов сериализации: не удалось создать папку \"%1\"")
                                  .arg(QDir::toNativeSeparators(folder));
        _add_event(error);
        console(error);
        return {false, error};
    }

    const QString base_name = ReportNames::serialization_base_name(batch_number, date, number_date);
    const QString event = QStringLiteral("Создан %1 отчет сериализации: %2 кодов");
    const qsizetype count = valid_codes.size();

    QStringList written;
    QStringList failed;
    // Runs after a writer has finished. A failure is only collected here, because the writer has
    // already printed its error text.
    const auto note = [&](bool ok, const QString &format) {
        if (!ok) {
            failed.append(format);
            return;
        }
        // The first arg fills %1 and the second the remaining %2: TXT with 250 codes reads "Создан
        // TXT отчет сериализации: 250 кодов".
        _add_event(event.arg(format).arg(count));
        written.append(format);
    };
    // A format missing from the map reads as false and is skipped.
    if (report_map.value(QStringLiteral("txt")).toBool())
        note(_create_serialization_txt_report(folder, base_name, valid_codes), QStringLiteral("TXT"));
    if (report_map.value(QStringLiteral("csv")).toBool())
        note(_create_serialization_csv_report(folder, base_name, valid_codes), QStringLiteral("CSV"));
    if (report_map.value(QStringLiteral("json")).toBool())
        note(_create_serialization_json_report(folder, base_name, valid_codes, batch_number),
             QStringLiteral("JSON"));
    // With no XLSX support the format is skipped without counting as failed; chosen alone, it
    // leads to the "none chosen" message below.
    if (xlsx_available && report_map.value(QStringLiteral("xlsx")).toBool())
        note(_create_serialization_xlsx_report(folder, base_name, valid_codes), QStringLiteral("XLSX"));

    // Ends the shared reading before any return below, so a later direct call of the JSON writer
    // takes its own time.
    _moment.reset();
    // Every format asked for, or the batch is not reported.
    if (!failed.isEmpty())
        return {false, QStringLiteral("не записаны форматы: ") + failed.join(QStringLiteral(", "))};
    if (written.isEmpty())
        return {false, QStringLiteral("Не выбран ни один формат отчета сериализации")};
    return {true, QStringLiteral("Созданы отчеты сериализации: ") + written.join(QStringLiteral(", "))};
}

bool SerializationReports::_create_serialization_txt_report(const QString &folder,
                                                            const QString &base_name,
                                                            const QStringList &codes)
{
    const auto [ok, error] = ReportFile::write(file_path(folder, base_name, ".txt"), txt_content(codes));
    return ok || _report_failure(QStringLiteral("TXT"), error);
}

bool SerializationReports::_create_serialization_csv_report(const QString &folder,
                                                            const QString &base_name,
                                                            const QStringList &codes)
{
    const auto [ok, error] = ReportFile::write(file_path(folder, base_name, ".csv"), csv_content(codes));
    return ok || _report_failure(QStringLiteral("CSV"), error);
}

bool SerializationReports::_create_serialization_json_report(const QString &folder,
                                                             const QString &base_name,
                                                             const QStringList &codes,
                                                             qint64 batch_number)
{
    // Outside a run started by _create_serialization_reports there is no stored moment, and the
    // clock is read here.
    const auto [ok, error] = ReportFile::write(file_path(folder, base_name, ".json"),
                                               json_content(batch_number, _moment ? *_moment : clock(), codes));
    return ok || _report_failure(QStringLiteral("JSON"), error);
}

bool SerializationReports::_create_serialization_xlsx_report(const QString &folder,
                                                             const QString &base_name,
                                                             const QStringList &codes)
{
    QByteArray workbook;
    auto [ok, error] = XlsxWriter::build_workbook(XlsxWriter::split_long_sheet(xlsx_sheet(codes), xlsx_max_rows), &workbook);
    // Skipped when the workbook could not be built, which leaves any earlier file alone; error
    // then still holds the reason from the build.
    if (ok)
        std::tie(ok, error) = ReportFile::write(file_path(folder, base_name, ".xlsx"), workbook);
    return ok || _report_failure(QStringLiteral("XLSX"), error);
}

// Returning false lets the writers end in "ok || _report_failure(...)". The line goes to the
// console and not to the event log, where the aggregation reports send theirs.
bool SerializationReports::_report_failure(const QString &format, const QString &error)
{
    console(QStringLiteral("Ошибка создания %1 отчета сериализации: %2").arg(format, error));
    return false;
}

QByteArray SerializationReports::txt_content(const QStringList &codes)
{
    // Two extra bytes per code for the CRLF: three ASCII codes of 31 characters need 3 * 33 = 99
    // bytes.
    ReportBuffer out(ascii_size(codes, 2));
    for (const QString &code : codes) {
        out.append_utf8(code);
        out.append_literal("\r\n");
    }
    return out.take();
}

QByteArray SerializationReports::csv_content(const QStringList &codes)
{
    // The header takes 27 bytes in UTF-8 and its line end 2, so the 32 spare bytes cover it.
    // Quotes added around a field are not counted in; the buffer grows if they need more room.
    ReportBuffer out(ascii_size(codes, 2) + 32);
    out.append_literal(kHeader);
    out.append_literal("\r\n");
    for (const QString &code : codes) {
        // Codes may contain commas or double quotes, which would otherwise split or break the
        // field.
        out.append_csv_field(code);
        out.append_literal("\r\n");
    }
    return out.take();
}

XlsxSheet SerializationReports::xlsx_sheet(const QStringList &codes)
{
    XlsxSheet sheet;
    sheet.name = QStringLiteral("Коды маркировки");
    // One row more than the codes, for the header.
    sheet.rows.reserve(codes.size() + 1);
    sheet.rows.append(QStringList{QString::fromUtf8(kHeader)});
    qsizetype longest = 0;
    for (const QString &code : codes) {
        // A row with a single cell, so the sheet has one column.
        sheet.rows.append(QStringList{code});
        longest = std::max(longest, character_count(code));
    }
    // Two characters of margin, and at least 15 so that the 14 characters of the header fit: a
    // longest code of 31 gives 33, one of 8 gives 15.
    sheet.column_widths = {double(std::max<qsizetype>(15, longest + 2))};
    sheet.styled_header = false;
    return sheet;
}

QByteArray SerializationReports::json_content(qint64 batch_number, qint64 created_at,
                                              const QStringList &codes)
{
    // A code costs nine bytes besides its text: comma, CRLF, four spaces and two quotes. The other
    // seven of the 16 leave room for escapes, and the 128 are for the fields around the list.
    ReportBuffer out(ascii_size(codes, 16) + 128);
    out.append_literal("{\r\n  \"batch_number\": ");
    out.append_number(batch_number);
    out.append_literal(",\r\n  \"created_at\": ");
    out.append_json_string(JsonText::timestamp(created_at));
    out.append_literal(",\r\n  \"total_codes\": ");
    // Counts the list as passed in; blank codes are dropped by the caller and not here.
    out.append_number(codes.size());
    out.append_literal(",\r\n  \"codes\": ");
    // Not reached with an empty list from _create_serialization_reports, which returns early, but
    // a direct call still gets a valid empty array.
    if (codes.isEmpty()) {
        out.append_literal("[]");
    } else {
        out.append_literal("[");
        for (qsizetype i = 0; i < codes.size(); ++i) {
            // The separator goes before a code and not after it, so no comma follows the last one.
            if (i == 0)
                out.append_literal("\r\n    ");
            else
                out.append_literal(",\r\n    ");
            out.append_json_string(codes.at(i));
        }
        out.append_literal("\r\n  ]");
    }
    out.append_literal("\r\n}");
    return out.take();
}
