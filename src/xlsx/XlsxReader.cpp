// SPDX-License-Identifier: MIT
#include "xlsx/XlsxReader.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <cmath>

#include "xlsx/XlsxWorkbookMap.h"
#include "xlsx/XlsxXml.h"

namespace {

// Turns the first worksheet of an XLSX package into rows of text, with row 1 split off as the
// header. The read_first_sheet overloads for a path or raw bytes open a ZipPackage and hand it to
// the package overload, which maps the workbook, loads the shared strings and then scans the
// sheet. The strings have to be loaded before a scan because cells refer to them by index.
// read_cell decodes cells for both read_sheet and find_row1_cell, so a header search compares the
// same text the table would hold. The helpers share one forward-only XML reader, so where each
// leaves it matters to its caller. Failures come back as false with a message.
QString xml_error(const QString &part, const QXmlStreamReader &xml)
{
    return QStringLiteral("ошибка XML в %1, строка %2: %3").arg(part, QString::number(xml.lineNumber()), xml.errorString());
}

// The text of a rich or plain string element (<si> or <is>): its <t> pieces
// joined, phonetic runs left out.
QString read_string_item(QXmlStreamReader &xml)
{
    QString text;
    int phonetic_depth = 0;
    // Starts at 1 for the element the caller has already entered. The loop ends when that
    // element's own end tag brings the count to 0.
    int depth = 1;
    while (depth > 0 && !xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            ++depth;
            if (xml.name() == QLatin1String("rPh"))
                ++phonetic_depth;
            else if (xml.name() == QLatin1String("t") && phonetic_depth == 0) {
                // Reading the text consumes the closing tag as well.
                text += xml.readElementText(QXmlStreamReader::IncludeChildElements);
                --depth;
            }
        } else if (xml.isEndElement()) {
            --depth;
            if (xml.name() == QLatin1String("rPh"))
                --phonetic_depth;
        }
    }
    return XlsxXml::unescape_text(text);
}

// Gives a numeric cell one spelling however the file wrote it: "12", "12.0" and "1.2E1" all become
// "12", while "0.5" stays "0.5". Text that does not parse as a number is kept, only trimmed.
QString number_text(const QString &raw)
{
    bool ok = false;
    const double value = raw.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return raw.trimmed();
    // Box codes and counts are often stored as numbers; a whole number must
    // read back as its digits, without a fraction or an exponent.
    if (std::floor(value) == value && std::fabs(value) < 9007199254740992.0)
        return QString::number(static_cast<qint64>(value));
    // The shortest form that parses back to the same double, so 0.1 does not turn into a long tail
    // of digits.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// The column counts from 0; -1 means no position has been worked out.
struct CellText {
    int column = -1;
    QString text;
};

// Expects the reader on the start tag of a <c> and normally leaves it on the matching end tag.
// When the reference is bad it returns before consuming the cell, so after a non-empty error the
// caller must stop rather than go on reading. The caller passes next_column for cells that carry
// no reference of their own.
CellText read_cell(QXmlStreamReader &xml, const QStringList &shared, int next_column, QString *error)
{
    CellText cell;
    const auto attrs = xml.attributes();
    const QStringView reference = attrs.value(QLatin1String("r"));
    cell.column = reference.isEmpty() ? next_column : XlsxXml::column_of_reference(reference);
    if (cell.column < 0) {
        *error = QStringLiteral("неверная ссылка на ячейку: %1").arg(reference.toString());
        return cell;
    }
    const QString type = attrs.value(QLatin1String("t")).toString();
    QString value;
    QString inline_text;
    bool has_inline = false;
    // Each branch below consumes its child through the child's end tag, so the loop itself only
    // meets the end tag of the cell. The type is applied after the loop, once both <v> and <is>
    // have been seen.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement() && xml.name() == QLatin1String("c"))
            break;
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("v")) {
            value = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        } else if (xml.name() == QLatin1String("is")) {
            inline_text = read_string_item(xml);
            has_inline = true;
        } else {
            // Other children, such as the formula in <f>, are passed over. A formula cell
            // therefore reads as the result stored in its <v>; nothing is calculated here.
            xml.skipCurrentElement();
        }
    }
    // The index counts from 0: with three shared strings, 0 to 2 are accepted and 3 is an error.
    // The range check has to come before shared.at().
    if (type == QLatin1String("s")) {
        bool ok = false;
        const int index = value.trimmed().toInt(&ok);
        if (!ok || index < 0 || index >= shared.size()) {
            *error = QStringLiteral("ссылка на несуществующую общую строку: %1").arg(value);
            return cell;
        }
        cell.text = shared.at(index);
    } else if (type == QLatin1String("inlineStr")) {
        // read_string_item has already unescaped its result, so only the fallback to <v> is
        // unescaped here.
        cell.text = has_inline ? inline_text : XlsxXml::unescape_text(value);
    } else if (type == QLatin1String("str") || type == QLatin1String("d")) {
        cell.text = XlsxXml::unescape_text(value);
    } else if (type == QLatin1String("b")) {
        // An empty flag stays an empty cell; a value other than "1" or "true" in any letter case
        // reads as False.
        const QString flag = value.trimmed();
        cell.text = flag.isEmpty() ? QString()
                    : (flag == QLatin1String("1") || flag.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
                        ? QStringLiteral("True")
                        : QStringLiteral("False");
    } else if (type == QLatin1String("e")) {
        // An error value (#N/A, #REF!) carries no data.
        cell.text = QString();
    } else {
        cell.text = value.isEmpty() ? QString() : number_text(value);
    }
    return cell;
}

// Builds the rows in a local list and assigns *table only at the end, so a failed read leaves the
// caller's table untouched. Reading stops at the end of <sheetData>, so what follows it in the
// part is not parsed.
std::pair<bool, QString> read_sheet(const QByteArray &data, const QString &part, const QStringList &shared,
                                    const XlsxReader::Limits &limits, XlsxTable *table)
{
    QList<QStringList> rows;
    qint64 cells = 0;
    QXmlStreamReader xml(data);
    bool in_sheet_data = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.tokenType() == QXmlStreamReader::DTD)
            return {false, QStringLiteral("недопустимое объявление DTD в %1").arg(part)};
        if (xml.isEndElement() && xml.name() == QLatin1String("sheetData"))
            break;
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("sheetData")) {
            in_sheet_data = true;
            continue;
        }
        if (!in_sheet_data || xml.name() != QLatin1String("row"))
            continue;

        const QStringView r = xml.attributes().value(QLatin1String("r"));
        // A row without a number follows the previous one. An explicit number may jump ahead but
        // not repeat or go back, because rows are only ever appended: after three rows, r="3" is
        // an error and r="7" is accepted.
        qint64 row_number = rows.size() + 1;
        if (!r.isEmpty()) {
            bool ok = false;
            row_number = r.toLongLong(&ok);
            if (!ok || row_number < static_cast<qint64>(rows.size()) + 1)
                return {false, QStringLiteral("неверный номер строки %1 в %2").arg(r.toString(), part)};
        }
        // Tested before the gap is filled, so a single row with a huge number fails here instead
        // of making the loop below allocate that many rows.
        if (row_number > limits.max_rows)
            return {false, QStringLiteral("на листе больше %1 строк").arg(limits.max_rows)};
        // Fills gaps with empty rows so that list index plus one stays equal to the sheet's row
        // number. With three rows read and r="7", it adds four: rows 4 to 6 stay empty and row 7
        // is the one filled next.
        while (rows.size() < row_number)
            rows.append(QStringList());
        QStringList &row = rows.last();

        int next_column = 0;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isEndElement() && xml.name() == QLatin1String("row"))
                break;
            if (!xml.isStartElement())
                continue;
            if (xml.name() != QLatin1String("c")) {
                xml.skipCurrentElement();
                continue;
            }
            QString error;
            const CellText cell = read_cell(xml, shared, next_column, &error);
            if (!error.isEmpty())
                return {false, error};
            // Advanced even when the cell turns out empty, so that a following cell without a
            // reference still lands in the right column.
            next_column = cell.column + 1;
            // Spreadsheet programs write styled empty cells far to the right;
            // only a value counts toward the width.
            if (cell.text.isEmpty())
                continue;
            if (cell.column >= limits.max_columns)
                return {false, QStringLiteral("на листе больше %1 столбцов").arg(limits.max_columns)};
            if (row.size() <= cell.column) {
                // Padding counts as well as values, since it takes memory too. A row holding 2
                // texts that gets a value in column index 5 adds 4 to the total: three blanks and
                // the value. The check comes before the row grows.
                cells += cell.column + 1 - row.size();
                if (cells > limits.max_cells)
                    return {false, QStringLiteral("на листе слишком много ячеек")};
                while (row.size() <= cell.column)
                    row.append(QString());
            }
            row[cell.column] = cell.text;
        }
    }
    // Broken XML ends both loops through atEnd(), so a truncated sheet shows up only here and must
    // not be returned as a shorter table.
    if (xml.hasError())
        return {false, xml_error(part, xml)};

    // Row 1 is the header, even when it is empty; empty rows after the last
    // data row belong to no one, empty rows in between stay as rows without
    // values.
    while (!rows.isEmpty() && rows.last().isEmpty())
        rows.removeLast();
    XlsxTable result;
    if (!rows.isEmpty()) {
        result.header = rows.first();
        result.rows = rows.mid(1);
    }
    *table = result;
    return {true, QString()};
}

} // namespace

// Appends one entry for each <si>, even an empty one, because cells address the table by position
// and a dropped entry would shift all later indexes. *strings is assigned only on success.
std::pair<bool, QString> XlsxReader::read_shared_strings(const QByteArray &data, QStringList *strings)
{
    QStringList out;
    QXmlStreamReader xml(data);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.tokenType() == QXmlStreamReader::DTD)
            return {false, QStringLiteral("недопустимое объявление DTD в таблице строк")};
        if (xml.isStartElement() && xml.name() == QLatin1String("si"))
            out.append(read_string_item(xml));
    }
    if (xml.hasError())
        return {false, xml_error(QStringLiteral("таблице строк"), xml)};
    *strings = out;
    return {true, QString()};
}

// Looks at the leading bytes before unpacking, so an old XLS file gets advice on how to save it
// and other non-archives a plain message, rather than an archive error from ZipPackage.
std::pair<bool, QString> XlsxReader::open_package(const QByteArray &archive, ZipPackage *package,
                                                  const Limits &limits)
{
    if (archive.startsWith(QByteArrayLiteral("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")))
        return {false, QStringLiteral("формат XLS не поддерживается, сохраните файл в формате XLSX")};
    if (!archive.startsWith(QByteArrayLiteral("PK\x03\x04")) && !archive.startsWith(QByteArrayLiteral("PK\x05\x06")))
        return {false, QStringLiteral("файл не является книгой XLSX")};
    const auto [ok, error] = ZipPackage::read(archive, package, limits.package);
    if (!ok)
        return {false, QStringLiteral("повреждённый архив XLSX: %1").arg(error)};
    return {true, QString()};
}

std::pair<bool, QString> XlsxReader::open_package(const QString &path, ZipPackage *package, const Limits &limits)
{
    const QFileInfo info(path);
    if (!info.exists())
        return {false, QStringLiteral("Файл не найден: %1").arg(QDir::toNativeSeparators(path))};
    // Tested before the file is opened, so an oversized file is turned away without loading it.
    if (info.size() > limits.max_file_size)
        return {false, QStringLiteral("файл слишком большой: %1").arg(QDir::toNativeSeparators(path))};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {false, QStringLiteral("не удалось открыть файл: %1").arg(file.errorString())};
    const QByteArray archive = file.read(limits.max_file_size + 1);
    // read() returns a byte array with no status of its own, so a failed read can be told from a
    // short file only through error().
    if (file.error() != QFileDevice::NoError)
        return {false, QStringLiteral("не удалось прочитать файл: %1").arg(file.errorString())};
    return open_package(archive, package, limits);
}

// Finding no match is still a success, with *ordinal left at -1 and *tag_end not written, so
// callers must test the ordinal before using the offset. An error in a cell ahead of the match
// ends the search with that error.
std::pair<bool, QString> XlsxReader::find_row1_cell(const QByteArray &sheet, const QStringList &shared,
                                                    const QString &text, int *ordinal, int *style,
                                                    qint64 *tag_end)
{
    *ordinal = -1;
    *style = 0;
    QXmlStreamReader xml(sheet);
    int cell_ordinal = -1;
    qint64 row_number = 0;
    bool in_sheet_data = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.tokenType() == QXmlStreamReader::DTD)
            return {false, QStringLiteral("недопустимое объявление DTD на листе")};
        if (xml.isEndElement() && xml.name() == QLatin1String("sheetData"))
            break;
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("sheetData")) {
            in_sheet_data = true;
        } else if (in_sheet_data && xml.name() == QLatin1String("row")) {
            const QStringView r = xml.attributes().value(QLatin1String("r"));
            // Starting from 0, a first row without a number becomes row 1. Any row beyond 1 ends
            // the scan, so the rest of the sheet is not parsed.
            row_number = r.isEmpty() ? row_number + 1 : r.toLongLong();
            if (row_number > 1)
                break;
        } else if (in_sheet_data && xml.name() == QLatin1String("c")) {
            ++cell_ordinal;
            // The style and the offset are taken before read_cell, which moves the reader on to
            // the cell's end tag. A cell without a style attribute gives 0. The offset counts
            // characters, not bytes, so it fits the decoded text rather than the raw UTF-8.
            const int cell_style = xml.attributes().value(QLatin1String("s")).toInt();
            const qint64 end_of_tag = xml.characterOffset();
            QString error;
            // The column result is not used here, so 0 serves as the fallback for cells without a
            // reference.
            const CellText cell = read_cell(xml, shared, 0, &error);
            if (!error.isEmpty())
                return {false, error};
            if (cell.text == text) {
                *ordinal = cell_ordinal;
                *style = cell_style;
                if (tag_end)
                    *tag_end = end_of_tag;
                return {true, QString()};
            }
        } else if (!in_sheet_data) {
            continue;
        }
    }
    if (xml.hasError())
        return {false, xml_error(QStringLiteral("листе"), xml)};
    return {true, QString()};
}

std::pair<bool, QString> XlsxReader::read_first_sheet(const QString &path, XlsxTable *table)
{
    return read_first_sheet(path, table, Limits());
}

std::pair<bool, QString> XlsxReader::read_first_sheet(const QString &path, XlsxTable *table, const Limits &limits)
{
    ZipPackage package;
    const auto opened = open_package(path, &package, limits);
    if (!opened.first)
        return opened;
    return read_first_sheet(package, table, limits);
}

std::pair<bool, QString> XlsxReader::read_first_sheet(const QByteArray &archive, XlsxTable *table,
                                                      const Limits &limits)
{
    ZipPackage package;
    const auto opened = open_package(archive, &package, limits);
    if (!opened.first)
        return opened;
    return read_first_sheet(package, table, limits);
}

std::pair<bool, QString> XlsxReader::read_first_sheet(const ZipPackage &package, XlsxTable *table,
                                                       const Limits &limits)
{
    XlsxWorkbookMap map;
    const auto mapped = XlsxWorkbookMap::read(package, &map);
    if (!mapped.first)
        return mapped;
    // A successful XlsxWorkbookMap::read guarantees at least one sheet, so first() is valid. This
    // is the first sheet in workbook order, whatever active_tab says.
    const XlsxWorkbookMap::Sheet &first = map.sheets.first();
    if (first.part.isEmpty() || !package.contains(first.part))
        return {false, QStringLiteral("в книге нет части листа \"%1\"").arg(first.name)};
    // A workbook without a string table is fine: the list stays empty, and only a cell that refers
    // to a shared string then fails.
    QStringList shared;
    if (!map.shared_strings_part.isEmpty() && package.contains(map.shared_strings_part)) {
        const auto strings = read_shared_strings(package.part(map.shared_strings_part), &shared);
        if (!strings.first)
            return strings;
    }
    return read_sheet(package.part(first.part), first.part, shared, limits, table);
}
