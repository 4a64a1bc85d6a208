// SPDX-License-Identifier: MIT
#include "xlsx/XlsxWorkbookMap.h"

#include <QHash>
#include <QXmlStreamReader>

#include "xlsx/ZipPackage.h"

namespace {

// Follows the package's relationships from the root to the workbook and on to its sheets, styles,
// shared strings and calculation chain. Targets are resolved to full part names first, since the
// <sheet> elements name only a relationship id that is looked up in that table. The sheets keep
// their workbook order, which gives the active tab index its meaning.
struct Relationship {
    QString id;
    QString type;
    QString target;
};

QString error_at(const QString &part, const QXmlStreamReader &xml)
{
    return QStringLiteral("ошибка XML в %1, строка %2: %3")
        .arg(part, QString::number(xml.lineNumber()), xml.errorString());
}

// Appends to *out as it goes, so after a failure the list may be partly filled and should be
// dropped.
std::pair<bool, QString> read_relationships(const ZipPackage &package, const QString &part,
                                            QList<Relationship> *out)
{
    QXmlStreamReader xml(package.part(part));
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.tokenType() == QXmlStreamReader::DTD)
            return {false, QStringLiteral("недопустимое объявление DTD в %1").arg(part)};
        if (xml.isStartElement() && xml.name() == QLatin1String("Relationship")) {
            const auto attrs = xml.attributes();
            // An external target lies outside the package, so resolving it as a part name would
            // point at a part that does not exist.
            if (attrs.value(QLatin1String("TargetMode")) == QLatin1String("External"))
                continue;
            out->append({attrs.value(QLatin1String("Id")).toString(),
                         attrs.value(QLatin1String("Type")).toString(),
                         attrs.value(QLatin1String("Target")).toString()});
        }
    }
    if (xml.hasError())
        return {false, error_at(part, xml)};
    return {true, QString()};
}

// Compares only the last segment of the type URI, because transitional and strict files use
// different prefixes. The added slash demands a whole segment: "/styles" matches, "/mystyles" does
// not.
bool type_is(const QString &type, QLatin1String suffix)
{
    return type.endsWith(QLatin1Char('/') + suffix);
}

} // namespace

// Part names carry no leading slash. From "xl/workbook.xml", the target "worksheets/sheet1.xml"
// gives "xl/worksheets/sheet1.xml", "/xl/styles.xml" gives "xl/styles.xml" and "../a.xml" gives
// "a.xml". An empty source resolves from the package root.
QString XlsxWorkbookMap::resolve_target(const QString &source_part, const QString &target)
{
    QString path;
    if (target.startsWith(QLatin1Char('/'))) {
        path = target.mid(1);
    } else {
        const qsizetype slash = source_part.lastIndexOf(QLatin1Char('/'));
        path = (slash < 0 ? QString() : source_part.left(slash + 1)) + target;
    }
    QStringList out;
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            // A ".." above the root is dropped, so the result stays a name inside the package.
            if (!out.isEmpty())
                out.removeLast();
            continue;
        }
        out.append(segment);
    }
    return out.join(QLatin1Char('/'));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". Without a folder, slash is -1 and mid(0)
// takes the whole name, so "a.xml" gives "_rels/a.xml.rels".
QString XlsxWorkbookMap::rels_part_of(const QString &part)
{
    const qsizetype slash = part.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QString() : part.left(slash + 1);
    return folder + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
}

std::pair<bool, QString> XlsxWorkbookMap::read(const ZipPackage &package, XlsxWorkbookMap *map)
{
    if (!package.contains(QStringLiteral("[Content_Types].xml")))
        return {false, QStringLiteral("архив не является книгой XLSX: нет [Content_Types].xml")};

    // Filled locally and copied to *map at the very end, so a failed read leaves the caller's map
    // as it was.
    XlsxWorkbookMap result;
    // The usual location, kept when the root relationships are missing or name no office document.
    // If they name several, the first one wins.
    result.workbook_part = QStringLiteral("xl/workbook.xml");
    if (package.contains(QStringLiteral("_rels/.rels"))) {
        QList<Relationship> root;
        const auto read_root = read_relationships(package, QStringLiteral("_rels/.rels"), &root);
        if (!read_root.first)
            return read_root;
        for (const Relationship &rel : root) {
            if (type_is(rel.type, QLatin1String("officeDocument"))) {
                result.workbook_part = resolve_target(QString(), rel.target);
                break;
            }
        }
    }
    if (!package.contains(result.workbook_part))
        return {false, QStringLiteral("в книге нет части %1").arg(result.workbook_part)};

    result.workbook_rels_part = rels_part_of(result.workbook_part);
    QList<Relationship> rels;
    if (!package.contains(result.workbook_rels_part))
        return {false, QStringLiteral("в книге нет части %1").arg(result.workbook_rels_part)};
    const auto read_rels = read_relationships(package, result.workbook_rels_part, &rels);
    if (!read_rels.first)
        return read_rels;
    // Maps relationship ids to resolved part names for the <sheet> elements read below. If an id
    // occurs twice, the later target replaces the earlier one.
    QHash<QString, QString> target_of;
    for (const Relationship &rel : rels) {
        result.rel_ids.append(rel.id);
        const QString part = resolve_target(result.workbook_part, rel.target);
        target_of.insert(rel.id, part);
        if (type_is(rel.type, QLatin1String("styles")))
            result.styles_part = part;
        else if (type_is(rel.type, QLatin1String("sharedStrings")))
            result.shared_strings_part = part;
        else if (type_is(rel.type, QLatin1String("calcChain")))
            result.calc_chain_part = part;
    }

    QXmlStreamReader xml(package.part(result.workbook_part));
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.tokenType() == QXmlStreamReader::DTD)
            return {false, QStringLiteral("недопустимое объявление DTD в %1").arg(result.workbook_part)};
        if (!xml.isStartElement())
            continue;
        // Only a view that comes before the first sheet counts. A missing or unreadable activeTab
        // gives 0; its range can be checked only after all sheets are known.
        if (xml.name() == QLatin1String("workbookView") && result.sheets.isEmpty()) {
            const QStringView tab = xml.attributes().value(QLatin1String("activeTab"));
            result.active_tab = tab.isEmpty() ? 0 : tab.toInt();
        } else if (xml.name() == QLatin1String("sheet")) {
            Sheet sheet;
            for (const QXmlStreamAttribute &attr : xml.attributes()) {
                if (attr.name() == QLatin1String("name") && attr.namespaceUri().isEmpty())
                    sheet.name = attr.value().toString();
                else if (attr.name() == QLatin1String("sheetId"))
                    sheet.sheet_id = attr.value().toString();
                // The relationship namespace differs between transitional and
                // strict files; both end in "relationships".
                else if (attr.name() == QLatin1String("id")
                         && attr.namespaceUri().endsWith(QLatin1String("relationships")))
                    sheet.rel_id = attr.value().toString();
            }
            // An unknown id gives an empty part name. The sheet is listed all the same, so
            // positions still match the active tab index, and code that opens a sheet must check
            // for an empty part.
            sheet.part = target_of.value(sheet.rel_id);
            result.sheets.append(sheet);
        }
    }
    if (xml.hasError())
        return {false, error_at(result.workbook_part, xml)};
    // Callers rely on this to take the first sheet without checking the list again.
    if (result.sheets.isEmpty())
        return {false, QStringLiteral("в книге нет ни одного листа")};
    // Keeps active_tab a valid index into sheets: with three sheets, an activeTab of 5 falls back
    // to 0.
    if (result.active_tab < 0 || result.active_tab >= result.sheets.size())
        result.active_tab = 0;
    *map = result;
    return {true, QString()};
}
