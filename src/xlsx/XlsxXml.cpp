// SPDX-License-Identifier: MIT
#include "xlsx/XlsxXml.h"

#include <algorithm>

#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamWriter>

#include "xlsx/XlsxWriter.h"

namespace XlsxXml {

QString column_name(int column)
{
    QString name;
    int n = column + 1;
    while (n > 0) {
        const int rest = (n - 1) % 26;
        name.prepend(QChar(u'A' + rest));
        n = (n - 1) / 26;
    }
    return name;
}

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
        if (++letters > 3)
            return -1;
    }
    return letters == 0 ? -1 : column - 1;
}

namespace {

bool is_xml_char(char16_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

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
        if (is_escape_at(text, i)) {
            out += QChar(static_cast<char16_t>(text.mid(i + 2, 4).toUInt(nullptr, 16)));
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
        if (forbidden.contains(ch) || !is_xml_char(ch.unicode()) || ch.unicode() < 0x20)
            return false;
    }
    return true;
}

namespace {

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
        case u'\r': out += QLatin1String("&#13;"); break;
        default: out += ch; break;
        }
    }
}

} // namespace

QByteArray sheet_xml(const XlsxSheet &sheet, int header_style)
{
    // Built by hand rather than through QXmlStreamWriter: a task file of ten
    // thousand boxes is written after every full box, and the stream writer's
    // per-token device writes cost more than the rest of the save together.
    QString out;
    qsizetype estimate = 512;
    for (const QStringList &row : sheet.rows)
        estimate += 32 + row.size() * 64;
    out.reserve(estimate);
    out += QLatin1String("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"");
    out += kMainNs;
    out += QLatin1String("\" xmlns:r=\"");
    out += kRelNs;
    out += QLatin1String("\">");
    if (!sheet.column_widths.isEmpty()) {
        out += QLatin1String("<cols>");
        for (int i = 0; i < sheet.column_widths.size(); ++i) {
            const QString index = QString::number(i + 1);
            out += QLatin1String("<col min=\"") + index + QLatin1String("\" max=\"") + index
                   + QLatin1String("\" width=\"") + QString::number(sheet.column_widths.at(i))
                   + QLatin1String("\" customWidth=\"1\"/>");
        }
        out += QLatin1String("</cols>");
    }
    qsizetype width = 0;
    for (const QStringList &row : sheet.rows)
        width = std::max(width, row.size());
    QStringList columns;
    for (qsizetype c = 0; c < width; ++c)
        columns.append(column_name(static_cast<int>(c)));
    const QString header_style_attr = QLatin1String(" s=\"") + QString::number(header_style) + QLatin1Char('"');

    out += QLatin1String("<sheetData>");
    for (int r = 0; r < sheet.rows.size(); ++r) {
        const QStringList &row = sheet.rows.at(r);
        const QString row_number = QString::number(r + 1);
        out += QLatin1String("<row r=\"") + row_number + QLatin1String("\">");
        for (int c = 0; c < row.size(); ++c) {
            const QString &value = row.at(c);
            if (value.isEmpty())
                continue;
            out += QLatin1String("<c r=\"") + columns.at(c) + row_number + QLatin1Char('"');
            if (r == 0 && sheet.styled_header)
                out += header_style_attr;
            out += QLatin1String(" t=\"inlineStr\"><is>");
            out += (value.front().isSpace() || value.back().isSpace()) ? QLatin1String("<t xml:space=\"preserve\">")
                                                                       : QLatin1String("<t>");
            append_escaped(out, value);
            out += QLatin1String("</t></is></c>");
        }
        out += QLatin1String("</row>");
    }
    out += QLatin1String("</sheetData></worksheet>");
    return out.toUtf8();
}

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

std::pair<bool, QString> replace_file(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    if (info.exists()) {
        if (info.isDir())
            return {false, QStringLiteral("по этому пути находится папка: %1").arg(path)};
        // The mode bits, not the caller's access: an administrator may write anything,
        // but a file marked read-only is not ours to replace.
        const auto any_write = QFileDevice::WriteOwner | QFileDevice::WriteGroup
                               | QFileDevice::WriteOther;
        if (!(info.permissions() & any_write))
            return {false, QStringLiteral("файл только для чтения: %1").arg(path)};
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {false, file.errorString()};
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return {false, error};
    }
    if (!file.commit())
        return {false, file.errorString()};
    return {true, QString()};
}

} // namespace XlsxXml
