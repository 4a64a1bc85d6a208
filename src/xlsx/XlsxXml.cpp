// SPDX-License-Identifier: MIT
#include "xlsx/XlsxXml.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <cstdio>
#include <QStringEncoder>
#include <vector>
#include <QXmlStreamWriter>

#include "xlsx/XlsxWriter.h"
#include "xlsx/ZipPackage.h"

namespace XlsxXml {

// Holds the text rules of SpreadsheetML, the worksheet and stylesheet XML, and the replacement of
// a file on disk. sheet_xml names its cells through column_name and sends each value either
// straight to append_utf8 or first through append_escaped, which applies escape_text and then the
// XML entities. column_of_reference and unescape_text do the reverse of column_name and
// escape_text. Nothing is kept between calls; the buffer sheet_xml fills belongs to the caller.
QString column_name(int column)
{
    QString name;
    int n = column + 1;
    while (n > 0) {
        // Letters count from 1 with no zero digit, hence the n - 1. Column 27 starts as n = 28:
        // rest 1 gives B and n becomes 1, then rest 0 gives A, so the name is "AB".
        const int rest = (n - 1) % 26;
        name.prepend(QChar(u'A' + rest));
        n = (n - 1) / 26;
    }
    return name;
}

// Reads letters of either case up to the first other character. "AB12" goes 1, then 1 * 26 + 2 =
// 28, and returns 27.
int column_of_reference(QStringView reference)
{
    int column = 0;
    int letters = 0;
    for (const QChar ch : reference) {
        const char16_t c = ch.unicode();
        if (c >= u'A' && c <= u'Z')
            column = column * 26 + (c - u'A' + 1);
        else if (c >= u'a' && c <= u'z')
            column = column * 26 + (c - u'a' + 1);
        else
            break;
        // A fourth letter makes the reference invalid, which also keeps the sum far from
        // overflowing.
        if (++letters > 3)
            return -1;
    }
    return letters == 0 ? -1 : column - 1;
}

namespace {

// Looks at single UTF-16 units, so both halves of a surrogate pair pass.
bool is_xml_char(char16_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

// Matches exactly seven characters, _xHHHH_. The length is tested first, which keeps the at()
// calls in range.
bool is_escape_at(const QString &text, qsizetype i)
{
    if (i + 7 > text.size() || text.at(i) != u'_' || text.at(i + 1) != u'x' || text.at(i + 6) != u'_')
        return false;
    for (qsizetype k = i + 2; k < i + 6; ++k) {
        if (!isxdigit(text.at(k).toLatin1()))
            return false;
    }
    return true;
}

} // namespace

// U+001D becomes _x001D_, and a literal _x0041_ becomes _x005F_x0041_, so unescape_text can tell
// the two apart. An underscore that starts no such sequence, as in "a_b", stays as it is.
QString escape_text(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'_' && is_escape_at(text, i))
            out += QStringLiteral("_x005F_");
        else if (!is_xml_char(c))
            out += QStringLiteral("_x%1_").arg(QString::number(c, 16).toUpper().rightJustified(4, u'0'));
        else
            out += QChar(c);
    }
    return out;
}

QString unescape_text(const QString &text)
{
    if (!text.contains(QStringLiteral("_x")))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The output is never scanned again: _x005F_x0041_ yields an underscore, then the plain
        // characters x0041_, and so ends as the literal _x0041_.
        if (is_escape_at(text, i)) {
            out += QChar(static_cast<char16_t>(text.mid(i + 2, 4).toUInt(nullptr, 16)));
            // Together with the loop's own increment this steps over all seven characters.
            i += 6;
        } else {
            out += text.at(i);
        }
    }
    return out;
}

bool is_valid_sheet_name(const QString &name)
{
    static const QString forbidden = QStringLiteral("[]:*?/\\");
    if (name.trimmed().isEmpty() || name.size() > 31 || name.startsWith(u'\'') || name.endsWith(u'\''))
        return false;
    for (const QChar ch : name) {
        // Tab, line feed and carriage return are valid in XML, so the separate test below 0x20 is
        // what keeps them out of names.
        if (forbidden.contains(ch) || !is_xml_char(ch.unicode()) || ch.unicode() < 0x20)
            return false;
    }
    return true;
}

namespace {

// A cheap test that may say yes too often, for instance for a lone underscore, but must cover
// every character append_escaped would change, since a no sends the text out as it is.
bool needs_escape_pass(QStringView text)
{
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c < 0x20 || c == u'&' || c == u'<' || c == u'>' || c == u'"' || c == u'_' || c >= 0xFFFE)
            return true;
    }
    return false;
}

// Appends text as XML character data or attribute content.
void append_escaped(QString &out, const QString &text)
{
    if (!needs_escape_pass(text)) {
        out += text;
        return;
    }
    const QString stored = escape_text(text);
    for (const QChar ch : stored) {
        switch (ch.unicode()) {
        case u'&': out += QLatin1String("&amp;"); break;
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        case u'"': out += QLatin1String("&quot;"); break;
        // An XML parser turns a bare carriage return into a line feed; a character reference
        // survives.
        case u'\r': out += QLatin1String("&#13;"); break;
        default: out += ch; break;
        }
    }
}

} // namespace

namespace {

// UTF-8 straight into the buffer: a task file of ten thousand boxes is
// written after every full box, and a temporary per cell costs more than the
// characters. Qt's encoder copies ASCII several characters at a time.
void append_utf8(QByteArray &out, QStringView text)
{
    const qsizetype used = out.size();
    // One UTF-16 unit takes at most three bytes in UTF-8, so the buffer grows to the worst case
    // and is cut to the real end afterwards. Two Cyrillic letters claim six bytes and keep four.
    out.resize(used + text.size() * 3);
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    char *end = encoder.appendToBuffer(out.data() + used, text);
    out.resize(end - out.constData());
}

void append_number(QByteArray &out, int number)
{
    char digits[16];
    const int length = std::snprintf(digits, sizeof digits, "%d", number);
    out.append(digits, length);
}

} // namespace

QByteArray sheet_xml(const XlsxSheet &sheet, int header_style)
{
    QByteArray out;
    sheet_xml(sheet, header_style, &out);
    return out;
}

void sheet_xml(const XlsxSheet &sheet, int header_style, QByteArray *into)
{
    // Built by hand rather than through QXmlStreamWriter: its per-token
    // device writes cost more than the rest of a task file save together.
    QByteArray &out = *into;
    out.resize(0); // keeps the room the buffer has
    // Only a guess to avoid regrowing: 100 rows of five cells give 512 + 100 * (32 + 320) = 35712
    // bytes. Longer text still fits, as the buffer grows.
    qsizetype estimate = 512;
    for (const QStringList &row : sheet.rows)
        estimate += 32 + row.size() * 64;
    out.reserve(estimate);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"";
    append_utf8(out, kMainNs);
    out += "\" xmlns:r=\"";
    append_utf8(out, kRelNs);
    out += "\">";
    // The schema wants cols before sheetData, and not at all when there is no column to describe.
    if (!sheet.column_widths.isEmpty()) {
        out += "<cols>";
        for (int i = 0; i < sheet.column_widths.size(); ++i) {
            out += "<col min=\"";
            append_number(out, i + 1);
            out += "\" max=\"";
            append_number(out, i + 1);
            out += "\" width=\"";
            append_utf8(out, QString::number(sheet.column_widths.at(i)));
            out += "\" customWidth=\"1\"/>";
        }
        out += "</cols>";
    }
    // Rows may differ in length, so the widest one decides how many column names are prepared;
    // each is then built once rather than per cell.
    qsizetype width = 0;
    for (const QStringList &row : sheet.rows)
        width = std::max(width, row.size());
    std::vector<QByteArray> columns;
    for (qsizetype c = 0; c < width; ++c)
        columns.push_back(column_name(static_cast<int>(c)).toLatin1());
    QByteArray header_style_attr = " s=\"";
    append_number(header_style_attr, header_style);
    header_style_attr += '"';

    out += "<sheetData>";
    QString escaped;
    char row_number[16];
    for (int r = 0; r < sheet.rows.size(); ++r) {
        const QStringList &row = sheet.rows.at(r);
        const int row_number_length = std::snprintf(row_number, sizeof row_number, "%d", r + 1);
        out += "<row r=\"";
        out.append(row_number, row_number_length);
        out += "\">";
        for (int c = 0; c < row.size(); ++c) {
            const QString &value = row.at(c);
            // Skipping a cell does not shift the others, because each carries its own reference:
            // "a", "", "c" in row 2 become A2 and C2.
            if (value.isEmpty())
                continue;
            out += "<c r=\"";
            out += columns[static_cast<size_t>(c)];
            out.append(row_number, row_number_length);
            out += '"';
            if (r == 0 && sheet.styled_header)
                out += header_style_attr;
            // Inline strings keep the text in the cell itself, so no shared strings part is needed
            // and digits stay text.
            out += " t=\"inlineStr\"><is>";
            // Without the attribute, programs may drop spaces at either end. front() and back()
            // are valid because empty values were skipped above.
            out += (value.front().isSpace() || value.back().isSpace()) ? "<t xml:space=\"preserve\">" : "<t>";
            if (needs_escape_pass(value)) {
                escaped.clear();
                append_escaped(escaped, value);
                append_utf8(out, escaped);
            } else {
                append_utf8(out, value);
            }
            out += "</t></is></c>";
        }
        out += "</row>";
    }
    out += "</sheetData></worksheet>";
}

// Fonts, borders and formats are referred to by position. The second cellXfs entry is the one
// kDefaultHeaderStyle names, and it picks the second font and the second border; inserting an
// entry before any of them means renumbering, and the count attributes must follow.
QByteArray default_styles_xml()
{
    return QByteArrayLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<fonts count=\"2\">"
        "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
        "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
        "</fonts>"
        "<fills count=\"2\">"
        "<fill><patternFill patternType=\"none\"/></fill>"
        "<fill><patternFill patternType=\"gray125\"/></fill>"
        "</fills>"
        "<borders count=\"2\">"
        "<border><left/><right/><top/><bottom/><diagonal/></border>"
        "<border><left style=\"thin\"><color auto=\"1\"/></left><right style=\"thin\"><color auto=\"1\"/></right>"
        "<top style=\"thin\"><color auto=\"1\"/></top><bottom style=\"thin\"><color auto=\"1\"/></bottom>"
        "<diagonal/></border>"
        "</borders>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
        "<cellXfs count=\"2\">"
        "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
        "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" "
        "applyBorder=\"1\" applyAlignment=\"1\"><alignment horizontal=\"center\"/></xf>"
        "</cellXfs>"
        "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
        "</styleSheet>");
}

std::pair<bool, QString> replace_file(const QString &path, const ZipPackage &package)
{
    const QFileInfo info(path);
    if (info.exists()) {
        if (info.isDir())
            return {false, QStringLiteral("по этому пути находится папка: %1").arg(QDir::toNativeSeparators(path))};
        // The mode bits, not the caller's access: an administrator may write anything,
        // but a file marked read-only is not ours to replace.
        const auto any_write = QFileDevice::WriteOwner | QFileDevice::WriteGroup
                               | QFileDevice::WriteOther;
        if (!(info.permissions() & any_write))
            return {false, QStringLiteral("файл только для чтения: %1").arg(QDir::toNativeSeparators(path))};
    }
    // Data goes to a temporary file until commit() renames it, so each earlier return leaves the
    // target's content alone.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {false, file.errorString()};
    const auto written = package.write(&file);
    if (!written.first) {
        file.cancelWriting();
        // The file's own error, such as a full disk, says more than the package's, which is used
        // when the file reports none.
        return {false, file.error() != QFileDevice::NoError ? file.errorString() : written.second};
    }
    if (!file.commit())
        return {false, file.errorString()};
    return {true, QString()};
}

} // namespace XlsxXml
