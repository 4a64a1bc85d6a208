// SPDX-License-Identifier: MIT
#include "xlsx/XlsxWriter.h"

#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>
#include <QSet>
#include <QXmlStreamWriter>

#include "xlsx/XlsxXml.h"
#include "xlsx/ZipPackage.h"

namespace {

// Builds a complete workbook package from a list of sheets and delivers it as bytes, to a device
// or to a file. make_package checks the sheets, then fills a ZipPackage with the shared parts and
// one worksheet part per sheet; the public methods differ mainly in where that package goes. The
// parts find each other by number: the first sheet is sheet1.xml and rId1 in each builder, so the
// numbering must change in all of them together. Only rewrite_workbook keeps anything between
// calls, namely the sheet buffers.
QByteArray content_types_xml(int sheet_count)
{
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeStartElement(QStringLiteral("Types"));
    xml.writeDefaultNamespace(QStringLiteral("http://schemas.openxmlformats.org/package/2006/content-types"));
    xml.writeEmptyElement(QStringLiteral("Default"));
    xml.writeAttribute(QStringLiteral("Extension"), QStringLiteral("rels"));
    xml.writeAttribute(QStringLiteral("ContentType"),
                       QStringLiteral("application/vnd.openxmlformats-package.relationships+xml"));
    xml.writeEmptyElement(QStringLiteral("Default"));
    xml.writeAttribute(QStringLiteral("Extension"), QStringLiteral("xml"));
    xml.writeAttribute(QStringLiteral("ContentType"), QStringLiteral("application/xml"));
    // An override takes precedence over the extension default for its one part. Part names here
    // start with a slash, while the same parts are stored in the package without one.
    auto override_part = [&xml](const QString &part, const QString &type) {
        xml.writeEmptyElement(QStringLiteral("Override"));
        xml.writeAttribute(QStringLiteral("PartName"), part);
        xml.writeAttribute(QStringLiteral("ContentType"), type);
    };
    override_part(QStringLiteral("/xl/workbook.xml"),
                  QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"));
    for (int i = 1; i <= sheet_count; ++i)
        override_part(QStringLiteral("/xl/worksheets/sheet%1.xml").arg(i), XlsxXml::kWorksheetContentType);
    override_part(QStringLiteral("/xl/styles.xml"), XlsxXml::kStylesContentType);
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

QByteArray package_rels_xml()
{
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeStartElement(QStringLiteral("Relationships"));
    xml.writeDefaultNamespace(XlsxXml::kPackageRelNs);
    xml.writeEmptyElement(QStringLiteral("Relationship"));
    xml.writeAttribute(QStringLiteral("Id"), QStringLiteral("rId1"));
    xml.writeAttribute(QStringLiteral("Type"), QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"));
    xml.writeAttribute(QStringLiteral("Target"), QStringLiteral("xl/workbook.xml"));
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

// Sheet order is tab order. The second sheet gets sheetId 2 and r:id rId2, which must be the id
// workbook_rels_xml gives to sheet2.xml.
QByteArray workbook_xml(const QList<XlsxSheet> &sheets)
{
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeStartElement(QStringLiteral("workbook"));
    xml.writeDefaultNamespace(XlsxXml::kMainNs);
    xml.writeNamespace(XlsxXml::kRelNs, QStringLiteral("r"));
    xml.writeStartElement(QStringLiteral("bookViews"));
    xml.writeEmptyElement(QStringLiteral("workbookView"));
    xml.writeAttribute(QStringLiteral("activeTab"), QStringLiteral("0"));
    // workbookView was written as an empty element and needs no end tag, so this closes bookViews.
    xml.writeEndElement();
    xml.writeStartElement(QStringLiteral("sheets"));
    for (int i = 0; i < sheets.size(); ++i) {
        xml.writeEmptyElement(QStringLiteral("sheet"));
        xml.writeAttribute(QStringLiteral("name"), sheets.at(i).name);
        xml.writeAttribute(QStringLiteral("sheetId"), QString::number(i + 1));
        // Written by namespace, so that the writer uses the prefix r declared on the root.
        xml.writeAttribute(XlsxXml::kRelNs, QStringLiteral("id"), QStringLiteral("rId%1").arg(i + 1));
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

QByteArray workbook_rels_xml(int sheet_count)
{
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeStartElement(QStringLiteral("Relationships"));
    xml.writeDefaultNamespace(XlsxXml::kPackageRelNs);
    for (int i = 1; i <= sheet_count; ++i) {
        xml.writeEmptyElement(QStringLiteral("Relationship"));
        xml.writeAttribute(QStringLiteral("Id"), QStringLiteral("rId%1").arg(i));
        xml.writeAttribute(QStringLiteral("Type"), XlsxXml::kWorksheetType);
        // Relative to the folder of the workbook part, so this leads to xl/worksheets/.
        xml.writeAttribute(QStringLiteral("Target"), QStringLiteral("worksheets/sheet%1.xml").arg(i));
    }
    // The stylesheet takes the first id after the sheets: with three sheets they hold rId1 to rId3
    // and the styles rId4.
    xml.writeEmptyElement(QStringLiteral("Relationship"));
    xml.writeAttribute(QStringLiteral("Id"), QStringLiteral("rId%1").arg(sheet_count + 1));
    xml.writeAttribute(QStringLiteral("Type"), XlsxXml::kStylesType);
    xml.writeAttribute(QStringLiteral("Target"), QStringLiteral("styles.xml"));
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

// Every sheet is checked before the first part is set, so a refusal leaves the package as it was.
// With sheet_buffers the worksheet XML is built in the caller's buffers, otherwise in local ones.
std::pair<bool, QString> make_package(const QList<XlsxSheet> &sheets, bool compressed, ZipPackage *package,
                                      QList<QByteArray> *sheet_buffers = nullptr)
{
    if (sheets.isEmpty())
        return {false, QStringLiteral("в книге нет ни одного листа")};
    QSet<QString> names;
    for (const XlsxSheet &sheet : sheets) {
        if (sheet.rows.size() > XlsxWriter::max_sheet_rows)
            return {false, QStringLiteral("на листе %1 больше %2 строк").arg(sheet.name).arg(XlsxWriter::max_sheet_rows)};
        if (!XlsxXml::is_valid_sheet_name(sheet.name))
            return {false, QStringLiteral("недопустимое имя листа: %1").arg(sheet.name)};
        // Spreadsheet programs compare sheet names without regard to case, so "Data" and "DATA"
        // count as a repeat.
        const QString folded = sheet.name.toCaseFolded();
        if (names.contains(folded))
            return {false, QStringLiteral("повторяющееся имя листа: %1").arg(sheet.name)};
        names.insert(folded);
    }

    package->set_compressed(compressed);
    package->set_part(QStringLiteral("[Content_Types].xml"), content_types_xml(static_cast<int>(sheets.size())));
    package->set_part(QStringLiteral("_rels/.rels"), package_rels_xml());
    package->set_part(QStringLiteral("xl/workbook.xml"), workbook_xml(sheets));
    package->set_part(QStringLiteral("xl/_rels/workbook.xml.rels"), workbook_rels_xml(static_cast<int>(sheets.size())));
    package->set_part(QStringLiteral("xl/styles.xml"), XlsxXml::default_styles_xml());
    QList<QByteArray> fresh;
    QList<QByteArray> &buffers = sheet_buffers ? *sheet_buffers : fresh;
    // The list only grows. After five sheets, a call with two fills the first two buffers and
    // leaves the other three, with their memory, for later.
    buffers.resize(std::max(buffers.size(), sheets.size()));
    for (int i = 0; i < sheets.size(); ++i) {
        // The part set from this buffer shares its bytes rather than copying them, because
        // QByteArray is implicitly shared. Writing to the buffer while a package still holds it
        // would force a copy.
        XlsxXml::sheet_xml(sheets.at(i), XlsxXml::kDefaultHeaderStyle, &buffers[i]);
        package->set_part(QStringLiteral("xl/worksheets/sheet%1.xml").arg(i + 1), buffers.at(i));
    }
    return {true, QString()};
}

} // namespace

// Ten rows with max_rows 4 leave room for three data rows per sheet, so rows 1-3, 4-6 and 7-9
// (counted from 0) go to three sheets, each below a copy of row 0.
QList<XlsxSheet> XlsxWriter::split_long_sheet(XlsxSheet sheet, qsizetype max_rows)
{
    // With max_rows below 2 there is no room for a data row beside the header, and per_sheet would
    // be 0 or less, so the loop would never advance. Such a sheet comes back whole.
    if (sheet.rows.size() <= max_rows || max_rows < 2)
        return {std::move(sheet)};
    const QStringList header = sheet.rows.first();
    const qsizetype per_sheet = max_rows - 1;
    QList<XlsxSheet> sheets;
    for (qsizetype first = 1; first < sheet.rows.size(); first += per_sheet) {
        XlsxSheet part;
        // The first part keeps the plain name. When the second is made the list holds one sheet,
        // which gives "(2)".
        part.name = sheets.isEmpty() ? sheet.name : QStringLiteral("%1 (%2)").arg(sheet.name).arg(sheets.size() + 1);
        part.column_widths = sheet.column_widths;
        part.styled_header = sheet.styled_header;
        // last is exclusive, and the last sheet may be shorter than the others. The reserve adds
        // one row for the header.
        const qsizetype last = std::min(sheet.rows.size(), first + per_sheet);
        part.rows.reserve(last - first + 1);
        part.rows.append(header);
        // Rows can be moved out because the sheet was taken by value and no later part reads them
        // again.
        for (qsizetype r = first; r < last; ++r)
            part.rows.append(std::move(sheet.rows[r]));
        sheets.append(std::move(part));
    }
    return sheets;
}

std::pair<bool, QString> XlsxWriter::build_workbook(const QList<XlsxSheet> &sheets, QByteArray *archive,
                                                    bool compressed)
{
    ZipPackage package;
    const auto made = make_package(sheets, compressed, &package);
    return made.first ? package.write(archive) : made;
}

// The archive is built before the device is touched, so sheets that are refused never open or
// truncate it.
std::pair<bool, QString> XlsxWriter::write_workbook(QIODevice *device, const QList<XlsxSheet> &sheets)
{
    if (!device)
        return {false, QStringLiteral("нет устройства для записи")};
    QByteArray archive;
    const auto built = build_workbook(sheets, &archive);
    if (!built.first)
        return built;
    // A device the caller had open is written from its current position and stays open; one opened
    // here is also closed here.
    const bool opened_here = !device->isOpen();
    if (opened_here && !device->open(QIODevice::WriteOnly))
        return {false, device->errorString()};
    if (!device->isWritable())
        return {false, QStringLiteral("устройство не открыто для записи")};
    const qint64 written = device->write(archive);
    // Taken before close(), which clears the device's error text.
    const QString error = device->errorString();
    if (opened_here)
        device->close();
    if (written != archive.size())
        return {false, error};
    return {true, QString()};
}

// Uses the writer's own buffers, so two calls on one writer must not overlap.
std::pair<bool, QString> XlsxWriter::rewrite_workbook(const QString &path, const QList<XlsxSheet> &sheets,
                                                      bool compressed)
{
    std::pair<bool, QString> result;
    {
        // The package shares the buffers; it is gone before they are used again.
        ZipPackage package;
        result = make_package(sheets, compressed, &package, &_sheet_buffers);
        if (result.first)
            result = XlsxXml::replace_file(path, package);
    }
    return result;
}

// If the sheets are refused, replace_file is not reached and the target stays untouched.
std::pair<bool, QString> XlsxWriter::write_workbook(const QString &path, const QList<XlsxSheet> &sheets,
                                                    bool compressed)
{
    ZipPackage package;
    const auto made = make_package(sheets, compressed, &package);
    return made.first ? XlsxXml::replace_file(path, package) : made;
}
