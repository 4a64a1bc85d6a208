// SPDX-License-Identifier: MIT
#include "reports/WrittenReports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <nlohmann/json.hpp>

#include "base/DailyFolder.h"
#include "reports/AggregationReports.h"
#include "reports/ReportNames.h"
#include "reports/SerializationReports.h"
#include "xlsx/XlsxReader.h"
#include "xlsx/XlsxWriter.h"

namespace {

using Json = nlohmann::ordered_json;

// Each entry serves three times: as the key of the flag in the format map, as the file extension
// under which complete() looks for reports, and as the suffix on which the two readers branch. A
// format added here needs a branch in both readers, or a file of that format makes complete()
// return false.
const char *const kFormats[] = {"txt", "csv", "json", "xlsx"};

// The file is opened without the Text flag, so CR LF arrives unchanged; the readers compare whole
// files byte for byte and depend on that.
bool read_bytes(const QString &path, QByteArray *bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    // readAll() has no failure result of its own. Without this check a read broken off halfway
    // would pass for a shorter file.
    return file.error() == QFileDevice::NoError;
}

// Lines ended by CR LF; false when the bytes do not end with one.
bool crlf_lines(const QByteArray &bytes, QList<QByteArray> *lines)
{
    // Empty input is accepted and ends as an empty list.
    if (!bytes.isEmpty() && !bytes.endsWith("\r\n"))
        return false;
    *lines = bytes.split('\n');
    // "a\r\nb\r\n" splits into "a\r", "b\r" and an empty piece after the last LF; that piece is
    // not a line. Empty input splits into one empty piece, which goes the same way.
    lines->removeLast();
    // The last byte is cut without looking at it. A line ended by a bare LF loses a real character
    // here, and the callers notice when they rebuild the file and compare it with the bytes.
    for (QByteArray &line : *lines)
        line.chop(1);
    return true;
}

bool parse_json(const QByteArray &bytes, Json *out)
{
    try {
        *out = Json::parse(bytes.constBegin(), bytes.constEnd());
        // Valid JSON of another kind, such as an array, is refused too, so callers can look up
        // keys at once. The parser throws on malformed text, which is turned into false below.
        return out->is_object();
    } catch (const std::exception &) {
        return false;
    }
}

// The report's JSON object, when it is one and names the batch's number.
bool json_of_batch(const QByteArray &bytes, qint64 batch_number, Json *doc)
{
    if (!parse_json(bytes, doc))
        return false;
    const auto number = doc->find("batch_number");
    // The type is tested before get(), so a number kept as a string ("7") or with a fraction (7.0)
    // does not count as the batch's number.
    return number != doc->end() && number->is_number_integer() && number->get<qint64>() == batch_number;
}

// The rows of a report's one sheet under its header. A batch longer than a
// sheet goes on in further sheets: not read here.
bool sheet_rows(const QString &path, const QString &header, QList<QStringList> *rows)
{
    XlsxTable table;
    // The header takes one row, so a sheet with max_sheet_rows - 1 data rows is full and may have
    // a successor. An exactly full sheet is therefore refused as well.
    if (!XlsxReader::read_first_sheet(path, &table).first || table.header.value(0) != header
        || table.rows.size() >= XlsxWriter::max_sheet_rows - 1)
        return false;
    *rows = table.rows;
    return true;
}

// Order does not matter, but a repeated code does: for a = [X, X] the set has one element against
// a size of two, and the answer is false even when b is the same list. With a free of repeats and
// the sizes equal, equal sets mean b has no repeats either.
bool same_codes(const QStringList &a, const QStringList &b)
{
    if (a.size() != b.size())
        return false;
    const QSet<QString> set_a(a.begin(), a.end());
    return set_a.size() == a.size() && set_a == QSet<QString>(b.begin(), b.end());
}

bool same_boxes(const AggregationMapping &a, const AggregationMapping &b)
{
    return a.entries() == b.entries();
}

} // namespace

// The suffix picks the parser, and the comparison is case-sensitive, so "TXT" falls through to
// false. The batch number is compared for JSON alone. The list is cleared once the file has been
// read and may be partly filled when false is returned, so use it after true.
bool WrittenReports::serialization_codes(const QString &path, qint64 batch_number, QStringList *codes)
{
    QByteArray bytes;
    if (!read_bytes(path, &bytes))
        return false;
    codes->clear();
    const QString extension = QFileInfo(path).suffix();
    if (extension == QLatin1String("txt") || extension == QLatin1String("csv")) {
        QList<QByteArray> lines;
        if (!crlf_lines(bytes, &lines))
            return false;
        const bool csv = extension == QLatin1String("csv");
        // takeFirst() also removes the header, leaving just codes for the loop; the isEmpty() test
        // must come first because takeFirst() needs an element.
        if (csv && (lines.isEmpty() || lines.takeFirst() != QByteArrayLiteral("Код маркировки")))
            return false;
        for (const QByteArray &line : std::as_const(lines)) {
            QByteArray field = line;
            // Undoes CSV quoting: "a""b" in quotes becomes a"b. The size test keeps a field of one
            // lone quote, which both starts and ends with that character, from being cut to a
            // negative length.
            if (csv && field.startsWith('"') && field.endsWith('"') && field.size() >= 2)
                field = field.mid(1, field.size() - 2).replace("\"\"", "\"");
            codes->append(QString::fromUtf8(field));
        }
        // Read back exactly as it was written: a file torn or of another
        // form does not pass.
        return (csv ? SerializationReports::csv_content(*codes) : SerializationReports::txt_content(*codes)) == bytes;
    }
    if (extension == QLatin1String("json")) {
        Json doc;
        if (!json_of_batch(bytes, batch_number, &doc))
            return false;
        const auto total = doc.find("total_codes");
        const auto list = doc.find("codes");
        if (total == doc.end() || !total->is_number_integer() || list == doc.end() || !list->is_array())
            return false;
        for (const Json &code : *list) {
            if (!code.is_string())
                return false;
            codes->append(QString::fromStdString(code.get<std::string>()));
        }
        // The stated total must agree with the list, so a file whose two fields contradict each
        // other is not accepted.
        return total->get<qint64>() == codes->size();
    }
    if (extension == QLatin1String("xlsx")) {
        QList<QStringList> rows;
        if (!sheet_rows(path, QStringLiteral("Код маркировки"), &rows))
            return false;
        // No byte comparison is made for a workbook; the header and the first column decide. A row
        // without cells yields an empty code.
        for (const QStringList &row : std::as_const(rows))
            codes->append(row.value(0));
        return true;
    }
    return false;
}

// Rebuilds the mapping pair by pair in file order. For CSV and TXT the parsing may be loose,
// because the mapping is then written out again and must give the very same bytes. As above, the
// result counts after true.
bool WrittenReports::aggregation_boxes(const QString &path, qint64 batch_number, AggregationMapping *boxes)
{
    QByteArray bytes;
    if (!read_bytes(path, &bytes))
        return false;
    *boxes = AggregationMapping();
    const auto add = [&](const QString &box, const QString &code) { boxes->append(box, code); };
    const QString extension = QFileInfo(path).suffix();
    if (extension == QLatin1String("csv")) {
        // A line is box~code~third field. The third is not stored but still takes part in the byte
        // comparison. A code containing '~' gives more than three fields and fails.
        for (const QByteArray &line : bytes.split('\n')) {
            if (line.isEmpty())
                continue;
            const QList<QByteArray> fields = line.split('~');
            if (fields.size() != 3)
                return false;
            add(QString::fromUtf8(fields.at(0)), QString::fromUtf8(fields.at(1)));
        }
        return AggregationReports::csv_content(*boxes) == bytes;
    }
    if (extension == QLatin1String("txt")) {
        QList<QByteArray> lines;
        if (!crlf_lines(bytes, &lines))
            return false;
        QString box;
        for (const QByteArray &line : std::as_const(lines)) {
            const QString text = QString::fromUtf8(line);
            if (text.startsWith(QStringLiteral("Код агрегата: "))) {
                // 14 is the length of the prefix in characters, not UTF-8 bytes, which is why the
                // line is decoded first. The box stays current for the code lines that follow.
                box = text.mid(14);
            } else if (text.startsWith(QLatin1String("  "))) {
                // In "  1. ABC" the first ". " is at 3, so the code starts at 5. Searching for the
                // first one keeps a ". " inside the code itself intact.
                const qsizetype dot = text.indexOf(QLatin1String(". "));
                if (dot < 0)
                    return false;
                add(box, text.mid(dot + 2));
            }
        }
        return AggregationReports::txt_content(*boxes) == bytes;
    }
    if (extension == QLatin1String("json")) {
        Json doc;
        if (!json_of_batch(bytes, batch_number, &doc))
            return false;
        const auto data = doc.find("aggregation_data");
        if (data == doc.end() || !data->is_array())
            return false;
        for (const Json &box : *data) {
            // find() on a value that is not an object gives end(), so these lookups may stand
            // before the is_object() test.
            const auto code = box.find("aggregation_code");
            const auto codes = box.find("marking_codes");
            if (!box.is_object() || code == box.end() || !code->is_string() || codes == box.end() || !codes->is_array())
                return false;
            // A box with an empty list adds nothing to the mapping and so leaves no trace in the
            // comparison.
            for (const Json &marking : *codes) {
                if (!marking.is_string())
                    return false;
                add(QString::fromStdString(code->get<std::string>()), QString::fromStdString(marking.get<std::string>()));
            }
        }
        return true;
    }
    if (extension == QLatin1String("xlsx")) {
        QList<QStringList> rows;
        if (!sheet_rows(path, QStringLiteral("Код агрегата"), &rows))
            return false;
        for (const QStringList &row : std::as_const(rows))
            add(row.value(0), row.value(1));
        return true;
    }
    return false;
}

// Goes through the formats and stops at the first missing or differing file. With txt and json
// asked for and boxes present, four files must exist and match.
bool WrittenReports::complete(const QString &reports_base_folder, const SettingsMap &formats, bool xlsx_available,
                              const Batch &batch)
{
    if (batch.codes.isEmpty() || !batch.written_on.isValid())
        return false;
    // The folder follows the day the batch was written, not the current day, so a check made after
    // midnight still looks in the right place.
    const QDir folder(DailyFolder::path_for(reports_base_folder, batch.written_on));
    const std::optional<QDate> number_date = batch.number_date.isValid() ? std::optional<QDate>(batch.number_date)
                                                                         : std::nullopt;
    const QString serialization =
        ReportNames::serialization_base_name(batch.batch_number, batch.written_on, number_date);
    const QString aggregation = ReportNames::aggregation_base_name(batch.batch_number, batch.written_on, number_date)
        + QStringLiteral("_aggregation");
    bool any_asked = false;
    for (const char *format : kFormats) {
        const QString extension = QStringLiteral(".") + QLatin1String(format);
        // Where XLSX cannot be written it is not demanded, yet an .xlsx file that exists is still
        // compared below.
        const bool asked = formats.value(QLatin1String(format)).toBool()
            && (xlsx_available || extension != QLatin1String(".xlsx"));
        any_asked = any_asked || asked;
        const QString serialization_path = folder.filePath(serialization + extension);
        const QString aggregation_path = folder.filePath(aggregation + extension);
        const bool has_serialization = QFileInfo::exists(serialization_path);
        const bool has_aggregation = QFileInfo::exists(aggregation_path);
        // The aggregation file is required just for a batch that has boxes.
        if (asked && (!has_serialization || (!batch.boxes.isEmpty() && !has_aggregation)))
            return false;
        // Every file under the batch's names counts, asked for or not: one
        // left by an earlier attempt with other codes must not stand beside.
        QStringList codes;
        if (has_serialization
            && (!serialization_codes(serialization_path, batch.batch_number, &codes) || !same_codes(codes, batch.codes)))
            return false;
        AggregationMapping boxes;
        if (has_aggregation
            && (!aggregation_boxes(aggregation_path, batch.batch_number, &boxes) || !same_boxes(boxes, batch.boxes)))
            return false;
    }
    // With no format in effect the loop finds nothing to object to; that must not count as
    // reported, so the answer is false.
    return any_asked;
}
