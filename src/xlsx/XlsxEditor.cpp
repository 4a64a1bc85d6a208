// SPDX-License-Identifier: MIT
#include "xlsx/XlsxEditor.h"

#include <algorithm>

#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "xlsx/XlsxReader.h"
#include "xlsx/XlsxWorkbookMap.h"
#include "xlsx/XlsxXml.h"
#include "xlsx/XmlRewriter.h"
#include "xlsx/ZipPackage.h"

namespace {

// Edits an existing .xlsx package in place, either putting one whole sheet into the workbook or
// restyling one header cell of the active sheet. The overloads that take a path load the package,
// run the package overload and save only if it succeeded, so a failed edit never reaches the file.
// The package overloads read the workbook map first, then extend the styles part, and only then
// touch sheet parts, because the cell markup needs the index of the new format. Parts are changed
// through XmlRewriter hooks, and errors travel back as a false flag with a message.
const QString kContentTypesPart = QStringLiteral("[Content_Types].xml");

std::pair<bool, QString> load(const QString &path, ZipPackage *package)
{
    return XlsxReader::open_package(path, package, XlsxReader::Limits());
}

std::pair<bool, QString> save(const QString &path, const ZipPackage &package)
{
    return XlsxXml::replace_file(path, package);
}

// The hooks of the rewriter decide what changes; this only moves the bytes. The result goes into a
// separate buffer, so when the rewrite fails the part keeps its old content and the message is
// prefixed with the part name.
std::pair<bool, QString> rewrite_part(ZipPackage *package, const QString &part, const XmlRewriter &rewriter)
{
    QByteArray out;
    const auto [ok, error] = rewriter.rewrite(package->part(part), &out);
    if (!ok)
        return {false, QStringLiteral("%1: %2").arg(part, error)};
    package->set_part(part, out);
    return {true, QString()};
}

// The prefix a part's root binds to a namespace ("r:"), or empty when the
// namespace is not declared there.
QString declared_prefix(const QByteArray &xml_bytes, const QString &ns)
{
    QXmlStreamReader xml(xml_bytes);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            // Only a declaration with a prefix is of use here: the caller needs it for an
            // attribute, and in XML an attribute without a prefix does not take the default
            // namespace. A root with xmlns:r bound to `ns` gives "r:".
            for (const QXmlStreamNamespaceDeclaration &decl : xml.namespaceDeclarations()) {
                if (decl.namespaceUri() == ns && !decl.prefix().isEmpty())
                    return decl.prefix().toString() + QLatin1Char(':');
            }
            // The search ends at the root. A prefix declared deeper would not be in scope for the
            // elements the caller adds.
            return QString();
        }
    }
    return QString();
}

// Style parts added to a stylesheet: the new entries go to the end of their
// lists, so every index the workbook already uses stays valid.
struct StyleAdditions {
    // Each string is one complete element in plain, unprefixed markup; write_fragment adds the
    // prefix that the stylesheet uses.
    QStringList fonts;
    QStringList fills;
    QStringList borders;
    // Entries for cellXfs. Their fontId, fillId and borderId must already be final indexes, since
    // add_styles copies them as they stand.
    QStringList xfs;
};

// Copies elements and attributes but no character data, so a fragment must not rely on text
// content. The prefix goes on element names only: with "x:", <font><b/></font> becomes
// <x:font><x:b/></x:font>, while attributes such as val keep their names.
void write_fragment(QXmlStreamWriter &writer, const QString &prefix, const QString &fragment)
{
    // Fragments are tiny fixed markup; parse them so the writer escapes and
    // prefixes them like the rest of the part.
    QXmlStreamReader piece(QStringLiteral("<root>%1</root>").arg(fragment));
    // The first token is the start of the document, which the reader reports even without an XML
    // declaration.
    piece.readNext();
    piece.readNext(); // <root>
    int depth = 0;
    while (!piece.atEnd()) {
        piece.readNext();
        if (piece.isStartElement()) {
            if (piece.name() == QLatin1String("root"))
                continue;
            ++depth;
            writer.writeStartElement(prefix + piece.name().toString());
            for (const QXmlStreamAttribute &attr : piece.attributes())
                writer.writeAttribute(attr.qualifiedName().toString(), attr.value().toString());
        } else if (piece.isEndElement() && depth > 0) {
            // The depth check skips the end tag of the wrapping root, which was never written and
            // so must not close an element of the caller.
            --depth;
            writer.writeEndElement();
        }
    }
}

// Adds the entries to the styles part; `first_index` receives, per list, the
// index the first new entry takes. Fails when a list is missing.
std::pair<bool, QString> add_styles(ZipPackage *package, const QString &styles_part, const StyleAdditions &add,
                                    QHash<QString, int> *first_index)
{
    const QByteArray styles = package->part(styles_part);
    static const QStringList containers{QStringLiteral("fonts"), QStringLiteral("fills"), QStringLiteral("borders"),
                                        QStringLiteral("cellXfs")};
    const QHash<QString, int> counts = XmlRewriter::count_children(styles, containers);
    // All four lists must be present, even those that receive nothing, and this is checked before
    // the package is changed.
    for (const QString &container : containers) {
        if (!counts.contains(container))
            return {false, QStringLiteral("в таблице стилей нет списка %1").arg(container)};
    }
    *first_index = counts;
    // Indexes in these lists start at zero, so the old length is the index of the first new entry:
    // with 3 fonts present, the added one is number 3.
    const QHash<QString, QStringList> added{{QStringLiteral("fonts"), add.fonts},
                                            {QStringLiteral("fills"), add.fills},
                                            {QStringLiteral("borders"), add.borders},
                                            {QStringLiteral("cellXfs"), add.xfs}};
    XmlRewriter rewriter;
    // Depth 1 is the root, so depth 2 limits the change to the top-level lists. The count
    // attribute is rebuilt from the children actually found and not from the stored value: a list
    // marked count="2" that holds 3 entries and gains 1 ends up with count="4".
    rewriter.adjust = [&](QStringView local, QXmlStreamAttributes &attributes, int depth) {
        if (depth != 2 || !added.contains(local.toString()))
            return;
        const int count = counts.value(local.toString()) + static_cast<int>(added.value(local.toString()).size());
        QXmlStreamAttributes changed;
        for (const QXmlStreamAttribute &attr : attributes) {
            if (attr.qualifiedName() != QLatin1String("count"))
                changed.append(attr);
        }
        changed.append(QStringLiteral("count"), QString::number(count));
        attributes = changed;
    };
    // Uses the same depth and names as `adjust`, so the entries written here match the count set
    // there. Both hooks capture locals by reference and must run before this function returns.
    rewriter.append = [&](QStringView local, const QString &prefix, QXmlStreamWriter &writer, int depth) {
        if (depth != 2)
            return;
        for (const QString &fragment : added.value(local.toString()))
            write_fragment(writer, prefix, fragment);
    };
    return rewrite_part(package, styles_part, rewriter);
}

// The attributes of one cell format (<xf> of cellXfs) by index.
QXmlStreamAttributes cell_format(const QByteArray &styles, int index)
{
    QXmlStreamReader xml(styles);
    // The xf elements of cellStyleXfs have the same name but their own numbering, so only those
    // inside cellXfs are counted.
    bool in_cell_xfs = false;
    int seen = -1;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("cellXfs")) {
            in_cell_xfs = true;
        } else if (xml.isEndElement() && xml.name() == QLatin1String("cellXfs")) {
            break;
        } else if (in_cell_xfs && xml.isStartElement() && xml.name() == QLatin1String("xf")) {
            // Starting from -1, the first xf becomes number 0, which is how the s attribute of a
            // cell refers to it.
            if (++seen == index)
                return xml.attributes();
            xml.skipCurrentElement();
        }
    }
    return {};
}

// Makes sure the workbook has a styles part, adding our default one when it
// has none.
std::pair<bool, QString> ensure_styles(ZipPackage *package, XlsxWorkbookMap *map)
{
    if (!map->styles_part.isEmpty() && package->contains(map->styles_part))
        return {true, QString()};
    const QString part = XlsxWorkbookMap::resolve_target(map->workbook_part, QStringLiteral("styles.xml"));
    package->set_part(part, XlsxXml::default_styles_xml());
    QString id;
    // Takes the lowest free id: with rId1 and rId2 in use, the result is rId3.
    for (int n = 1;; ++n) {
        id = QStringLiteral("rId%1").arg(n);
        if (!map->rel_ids.contains(id))
            break;
    }
    // Recorded in the map at once, so that put_sheet, which picks another id later from the same
    // map, cannot choose this one again.
    map->rel_ids.append(id);
    XmlRewriter rels;
    rels.append = [&](QStringView local, const QString &prefix, QXmlStreamWriter &writer, int depth) {
        if (depth != 1 || local != QLatin1String("Relationships"))
            return;
        writer.writeEmptyElement(prefix + QStringLiteral("Relationship"));
        writer.writeAttribute(QStringLiteral("Id"), id);
        writer.writeAttribute(QStringLiteral("Type"), XlsxXml::kStylesType);
        // The leading slash makes the target absolute within the package, so it does not depend on
        // the folder of the workbook part.
        writer.writeAttribute(QStringLiteral("Target"), QLatin1Char('/') + part);
    };
    auto done = rewrite_part(package, map->workbook_rels_part, rels);
    if (!done.first)
        return done;
    XmlRewriter types;
    types.append = [&](QStringView local, const QString &prefix, QXmlStreamWriter &writer, int depth) {
        if (depth != 1 || local != QLatin1String("Types"))
            return;
        writer.writeEmptyElement(prefix + QStringLiteral("Override"));
        writer.writeAttribute(QStringLiteral("PartName"), QLatin1Char('/') + part);
        writer.writeAttribute(QStringLiteral("ContentType"), XlsxXml::kStylesContentType);
    };
    done = rewrite_part(package, kContentTypesPart, types);
    if (!done.first)
        return done;
    // Set only after both rewrites succeeded, so the map does not name a part that is only half
    // registered.
    map->styles_part = part;
    return {true, QString()};
}

// Drops the calculation chain: it lists formula cells of the replaced sheet,
// and a chain that names cells without formulas makes Excel repair the file.
std::pair<bool, QString> drop_calc_chain(ZipPackage *package, const XlsxWorkbookMap &map)
{
    if (map.calc_chain_part.isEmpty())
        return {true, QString()};
    package->remove_part(map.calc_chain_part);
    XmlRewriter rels;
    // Comparing only the end of the type covers both the Transitional and the Strict form of the
    // relationship, which differ in the URI before it.
    rels.drop = [](QStringView local, const QXmlStreamAttributes &attributes, int) {
        return local == QLatin1String("Relationship")
               && attributes.value(QLatin1String("Type")).endsWith(QLatin1String("/calcChain"));
    };
    auto done = rewrite_part(package, map.workbook_rels_part, rels);
    if (!done.first)
        return done;
    // Content types list parts by absolute name, hence the slash. Part names in a package are
    // equal regardless of case, hence the comparison below.
    const QString part_name = QLatin1Char('/') + map.calc_chain_part;
    XmlRewriter types;
    types.drop = [&](QStringView local, const QXmlStreamAttributes &attributes, int) {
        return local == QLatin1String("Override")
               && attributes.value(QLatin1String("PartName")).compare(part_name, Qt::CaseInsensitive) == 0;
    };
    return rewrite_part(package, kContentTypesPart, types);
}

// Sets the style attribute of the one start tag that ends at `tag_end` (in
// characters), touching no other byte of the part. A sheet is large and the
// cell is near its top, so this spares a full rewrite; when the offset does
// not lead to a cell tag (another encoding, a byte-order mark) it gives up.
bool patch_cell_style(QByteArray *part, qint64 tag_end, const QString &style)
{
    const QString text = QString::fromUtf8(*part);
    // The reader does not count a byte-order mark.
    if (text.startsWith(QChar(0xFEFF)))
        ++tag_end;
    if (tag_end <= 1 || tag_end > text.size() || text.at(tag_end - 1) != u'>')
        return false;
    // Well-formed XML has no bare '<' inside an attribute value, so the nearest one to the left
    // opens this very tag.
    const qsizetype start = text.lastIndexOf(u'<', tag_end - 1);
    if (start < 0)
        return false;
    const QString tag = text.mid(start, tag_end - start);
    // Accepts c with or without a prefix, such as <c r="A1"> or <x:c r="A1"/>, but not col or
    // cols, because the name must be followed by a space, a slash or the bracket. The first group
    // is the full name, and its length gives the insertion point below.
    static const QRegularExpression cell_tag(
        QStringLiteral("^<((?:[A-Za-z_][\\w.-]*:)?c)(\\s[^<>]*)?/?>$"));
    const QRegularExpressionMatch name = cell_tag.match(tag);
    if (!name.hasMatch())
        return false;
    // The space in front is required, so an attribute whose name merely ends in s does not match.
    // It is captured to be put back: with style 5, <c r="A1" s="2"> becomes <c r="A1" s="5">, and
    // <c r="A1"> becomes <c s="5" r="A1">.
    static const QRegularExpression style_attr(QStringLiteral("(\\s)s\\s*=\\s*(\"[^\"]*\"|'[^']*')"));
    QString patched = tag;
    const QRegularExpressionMatch existing = style_attr.match(tag);
    if (existing.hasMatch())
        patched.replace(existing.capturedStart(), existing.capturedLength(),
                        existing.captured(1) + QStringLiteral("s=\"%1\"").arg(style));
    else
        patched.insert(1 + name.capturedLength(1), QStringLiteral(" s=\"%1\"").arg(style));
    // The decoder may drop a byte-order mark that the bytes still hold.
    const qsizetype skipped = (part->startsWith("\xEF\xBB\xBF") && !text.startsWith(QChar(0xFEFF))) ? 3 : 0;
    // Offsets so far count characters, while the part is bytes: one Cyrillic letter ahead of the
    // tag is one character but two bytes. Encoding the text before the tag again gives the byte
    // position.
    const qsizetype byte_start = skipped + QStringView(text).left(start).toUtf8().size();
    const QByteArray old_tag = tag.toUtf8();
    // Bytes that were not valid UTF-8 decode to replacement characters of another length and shift
    // the position. Comparing with the old tag catches this before anything is overwritten.
    if (part->mid(byte_start, old_tag.size()) != old_tag)
        return false;
    *part = part->left(byte_start) + patched.toUtf8() + part->mid(byte_start + old_tag.size());
    return true;
}

} // namespace

std::pair<bool, QString> XlsxEditor::put_sheet(const QString &path, const XlsxSheet &sheet)
{
    ZipPackage package;
    auto done = load(path, &package);
    if (!done.first)
        return done;
    done = put_sheet(&package, sheet);
    if (!done.first)
        return done;
    return save(path, package);
}

// Replaces the sheet of that name or appends a new one. Steps run directly on the package, so
// after a failure it may be partly changed and the caller should discard it.
std::pair<bool, QString> XlsxEditor::put_sheet(ZipPackage *package, const XlsxSheet &sheet)
{
    if (!XlsxXml::is_valid_sheet_name(sheet.name))
        return {false, QStringLiteral("недопустимое имя листа: %1").arg(sheet.name)};
    XlsxWorkbookMap map;
    auto done = XlsxWorkbookMap::read(*package, &map);
    if (!done.first)
        return done;
    if (!package->contains(kContentTypesPart))
        return {false, QStringLiteral("в книге нет части %1").arg(kContentTypesPart)};

    // Format 0 is what the sheet gets when no styled header was asked for; the styles part is then
    // left alone.
    int header_style = 0;
    if (sheet.styled_header) {
        done = ensure_styles(package, &map);
        if (!done.first)
            return done;
        StyleAdditions add;
        add.fonts.append(QStringLiteral("<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"));
        add.borders.append(QStringLiteral(
            "<border><left style=\"thin\"><color auto=\"1\"/></left><right style=\"thin\"><color auto=\"1\"/></right>"
            "<top style=\"thin\"><color auto=\"1\"/></top><bottom style=\"thin\"><color auto=\"1\"/></bottom>"
            "<diagonal/></border>"));
        QHash<QString, int> first;
        // The new xf refers to the font and border added in the same step:
        // their indexes are the current list lengths.
        const QHash<QString, int> counts = XmlRewriter::count_children(
            package->part(map.styles_part), {QStringLiteral("fonts"), QStringLiteral("borders")});
        // With 1 font and 1 border in the stylesheet this refers to fontId 1 and borderId 1, the
        // places the two entries above are about to take. The counts must therefore be read after
        // ensure_styles and before add_styles.
        add.xfs.append(QStringLiteral("<xf numFmtId=\"0\" fontId=\"%1\" fillId=\"0\" borderId=\"%2\" xfId=\"0\" "
                                      "applyFont=\"1\" applyBorder=\"1\" applyAlignment=\"1\">"
                                      "<alignment horizontal=\"center\"/></xf>")
                           .arg(counts.value(QStringLiteral("fonts")))
                           .arg(counts.value(QStringLiteral("borders"))));
        done = add_styles(package, map.styles_part, add, &first);
        if (!done.first)
            return done;
        header_style = first.value(QStringLiteral("cellXfs"));
    }
    const QByteArray sheet_bytes = XlsxXml::sheet_xml(sheet, header_style);

    int existing = -1;
    for (int i = 0; i < map.sheets.size(); ++i) {
        // Excel treats sheet names that differ only in case as the same, so "Data" replaces "data"
        // instead of adding a second sheet that would clash with it.
        if (map.sheets.at(i).name.compare(sheet.name, Qt::CaseInsensitive) == 0) {
            existing = i;
            break;
        }
    }
    if (existing >= 0 && !map.sheets.at(existing).part.isEmpty()) {
        // The old sheet goes with everything that hung off it; its place in
        // the workbook and its relationship stay.
        const QString part = map.sheets.at(existing).part;
        package->set_part(part, sheet_bytes);
        package->remove_part(XlsxWorkbookMap::rels_part_of(part));
        // Needed only when a sheet is replaced; adding one leaves the existing formula cells where
        // the chain expects them.
        return drop_calc_chain(package, map);
    }
    // The workbook lists the sheet but has no part for it. Going on would append a second entry
    // with the same name.
    if (existing >= 0)
        return {false, QStringLiteral("в книге нет части листа \"%1\"").arg(sheet.name)};

    QString part;
    // The sheet count is only a first guess, as part numbers can have gaps: with 2 sheets and a
    // sheet3.xml already in the package, sheet4.xml is taken.
    for (int n = static_cast<int>(map.sheets.size()) + 1;; ++n) {
        part = XlsxWorkbookMap::resolve_target(map.workbook_part, QStringLiteral("worksheets/sheet%1.xml").arg(n));
        if (!package->contains(part))
            break;
    }
    QString id;
    // Same probing for the relationship id; the list includes an id that ensure_styles may have
    // just added.
    for (int n = static_cast<int>(map.rel_ids.size()) + 1;; ++n) {
        id = QStringLiteral("rId%1").arg(n);
        if (!map.rel_ids.contains(id))
            break;
    }
    // One above the highest id in use, not the sheet count: ids 1 and 5 give 6. An id that is not
    // a number counts as 0, and a workbook without sheets starts at 1.
    int sheet_id = 0;
    for (const XlsxWorkbookMap::Sheet &s : map.sheets)
        sheet_id = std::max(sheet_id, s.sheet_id.toInt());
    ++sheet_id;

    package->set_part(part, sheet_bytes);

    // The id attribute of a sheet entry must be in the relationships namespace, so the prefix the
    // workbook already binds to it is reused.
    const QString rel_prefix = declared_prefix(package->part(map.workbook_part), XlsxXml::kRelNs);
    XmlRewriter workbook;
    // The entry goes to the end of the list, so the positions of the other sheets, which the
    // active tab refers to, do not shift.
    workbook.append = [&](QStringView local, const QString &prefix, QXmlStreamWriter &writer, int depth) {
        if (depth != 2 || local != QLatin1String("sheets"))
            return;
        writer.writeEmptyElement(prefix + QStringLiteral("sheet"));
        writer.writeAttribute(QStringLiteral("name"), sheet.name);
        writer.writeAttribute(QStringLiteral("sheetId"), QString::number(sheet_id));
        if (rel_prefix.isEmpty()) {
            // The workbook root binds no prefix to the namespace, so the new element declares one
            // for itself.
            writer.writeAttribute(QStringLiteral("xmlns:r"), XlsxXml::kRelNs);
            writer.writeAttribute(QStringLiteral("r:id"), id);
        } else {
            writer.writeAttribute(rel_prefix + QStringLiteral("id"), id);
        }
    };
    done = rewrite_part(package, map.workbook_part, workbook);
    if (!done.first)
        return done;

    // This relationship carries the id written into the sheet entry above and leads from it to the
    // part; the two must stay equal.
    XmlRewriter rels;
    rels.append = [&](QStringView local, const QString &prefix, QXmlStreamWriter &writer, int depth) {
        if (depth != 1 || local != QLatin1String("Relationships"))
            return;
        writer.writeEmptyElement(prefix + QStringLiteral("Relationship"));
        writer.writeAttribute(QStringLiteral("Id"), id);
        writer.writeAttribute(QStringLiteral("Type"), XlsxXml::kWorksheetType);
        writer.writeAttribute(QStringLiteral("Target"), QLatin1Char('/') + part);
    };
    done = rewrite_part(package, map.workbook_rels_part, rels);
    if (!done.first)
        return done;

    // The override gives the new part its worksheet type; otherwise it would have only the default
    // type for its extension, if there is one.
    XmlRewriter types;
    types.append = [&](QStringView local, const QString &prefix, QXmlStreamWriter &writer, int depth) {
        if (depth != 1 || local != QLatin1String("Types"))
            return;
        writer.writeEmptyElement(prefix + QStringLiteral("Override"));
        writer.writeAttribute(QStringLiteral("PartName"), QLatin1Char('/') + part);
        writer.writeAttribute(QStringLiteral("ContentType"), XlsxXml::kWorksheetContentType);
    };
    return rewrite_part(package, kContentTypesPart, types);
}

std::pair<bool, QString> XlsxEditor::highlight_header_cell(const QString &path, const QString &text,
                                                           const QString &rgb)
{
    ZipPackage package;
    auto done = load(path, &package);
    if (!done.first)
        return done;
    done = highlight_header_cell(&package, text, rgb);
    if (!done.first)
        return done;
    return save(path, package);
}

// Looks for `text` in row 1 of the active sheet and gives that cell a new format with bold font,
// solid fill and centred text, keeping its number format and border. `rgb` is expected as six hex
// digits and is placed in the markup unchecked apart from upper case.
std::pair<bool, QString> XlsxEditor::highlight_header_cell(ZipPackage *package, const QString &text,
                                                           const QString &rgb)
{
    XlsxWorkbookMap map;
    auto done = XlsxWorkbookMap::read(*package, &map);
    if (!done.first)
        return done;
    // Needs active_tab to be a valid index into the sheet list. The reference stays good below
    // because ensure_styles changes other fields of the map but not the sheets.
    const XlsxWorkbookMap::Sheet &active = map.sheets.at(map.active_tab);
    if (active.part.isEmpty() || !package->contains(active.part))
        return {false, QStringLiteral("в книге нет части листа \"%1\"").arg(active.name)};
    // A workbook may keep its text inline and have no shared strings; the list then stays empty.
    QStringList shared;
    if (!map.shared_strings_part.isEmpty() && package->contains(map.shared_strings_part)) {
        done = XlsxReader::read_shared_strings(package->part(map.shared_strings_part), &shared);
        if (!done.first)
            return done;
    }
    // The lookup fills in the cell's position among the c elements, its current format index and
    // the end of its start tag. The last serves the quick patch, the first the full rewrite.
    int ordinal = -1;
    int style = 0;
    qint64 tag_end = -1;
    done = XlsxReader::find_row1_cell(package->part(active.part), shared, text, &ordinal, &style, &tag_end);
    if (!done.first)
        return done;
    // No matching header is a success, not an error. Returning before ensure_styles keeps the
    // package free of style entries that nothing would use.
    if (ordinal < 0)
        return {true, QString()};

    done = ensure_styles(package, &map);
    if (!done.first)
        return done;
    const QXmlStreamAttributes old_format = cell_format(package->part(map.styles_part), style);
    // Both are indexes read from the file; anything but a plain number would
    // be written into the markup as it stands, so it falls back to the default.
    const auto index_or_zero = [&old_format](QLatin1String name) {
        // A missing attribute, "-1" or "abc" all fail the conversion and give "0", while "14"
        // stays "14".
        bool ok = false;
        const uint index = old_format.value(name).toUInt(&ok);
        return QString::number(ok ? index : 0u);
    };
    const QString number_format = index_or_zero(QLatin1String("numFmtId"));
    const QString border = index_or_zero(QLatin1String("borderId"));
    const QHash<QString, int> counts = XmlRewriter::count_children(
        package->part(map.styles_part), {QStringLiteral("fonts"), QStringLiteral("fills")});
    StyleAdditions add;
    add.fonts.append(QStringLiteral("<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"));
    // The FF in front is the opaque alpha pair: "ffcc00" becomes "FFFFCC00". A single arg() call
    // fills both places, since it replaces every occurrence of the same marker.
    add.fills.append(QStringLiteral("<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF%1\"/>"
                                    "<bgColor rgb=\"FF%1\"/></patternFill></fill>")
                         .arg(rgb.toUpper()));
    add.xfs.append(QStringLiteral("<xf numFmtId=\"%1\" fontId=\"%2\" fillId=\"%3\" borderId=\"%4\" xfId=\"0\" "
                                  "applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" applyAlignment=\"1\">"
                                  "<alignment horizontal=\"center\"/></xf>")
                       .arg(number_format, QString::number(counts.value(QStringLiteral("fonts"))),
                            QString::number(counts.value(QStringLiteral("fills"))), border));
    QHash<QString, int> first;
    done = add_styles(package, map.styles_part, add, &first);
    if (!done.first)
        return done;
    const QString new_style = QString::number(first.value(QStringLiteral("cellXfs")));

    // `tag_end` was measured on this part and is still right, as the steps since then changed only
    // the styles, relationships and content types.
    QByteArray patched = package->part(active.part);
    if (patch_cell_style(&patched, tag_end, new_style)) {
        package->set_part(active.part, patched);
        return {true, QString()};
    }
    // The slower way rewrites the whole sheet and finds the cell by counting c elements from 0.
    // This agrees with `ordinal` only while both count the same elements in document order.
    int seen = -1;
    XmlRewriter sheet;
    sheet.adjust = [&](QStringView local, QXmlStreamAttributes &attributes, int) {
        // The name is tested first, so the counter moves on c elements alone.
        if (local != QLatin1String("c") || ++seen != ordinal)
            return;
        QXmlStreamAttributes changed;
        for (const QXmlStreamAttribute &attr : attributes) {
            // The old s has to go before the new one is added, because a repeated attribute would
            // make the XML malformed.
            if (attr.qualifiedName() != QLatin1String("s"))
                changed.append(attr);
        }
        changed.append(QStringLiteral("s"), new_style);
        attributes = changed;
    };
    return rewrite_part(package, active.part, sheet);
}
