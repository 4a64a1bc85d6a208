// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <utility>

struct XlsxSheet;
class ZipPackage;
class QXmlStreamWriter;

// Pieces of SpreadsheetML shared by the writer and the editor.
namespace XlsxXml {

inline const QString kMainNs = QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
inline const QString kRelNs = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
inline const QString kPackageRelNs = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
inline const QString kWorksheetType = QStringLiteral(
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet");
inline const QString kStylesType = QStringLiteral(
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles");
inline const QString kWorksheetContentType = QStringLiteral(
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
inline const QString kStylesContentType = QStringLiteral(
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");

// "A", "B", ..., "Z", "AA", ... for a 0-based column.
QString column_name(int column);
// 0-based column of a cell reference such as "AB12"; -1 when it has none.
int column_of_reference(QStringView reference);
// Text as SpreadsheetML stores it: characters XML cannot carry (the group
// separator of marking codes among them) become _xHHHH_, and a literal
// _xHHHH_ is protected by escaping its underscore.
QString escape_text(const QString &text);
QString unescape_text(const QString &text);
// Whether a name is a worksheet name the spreadsheet programs accept.
bool is_valid_sheet_name(const QString &name);

// The worksheet part of one sheet; header cells use the given style index.
QByteArray sheet_xml(const XlsxSheet &sheet, int header_style);
// The same into a buffer, replacing what it held but keeping its room: a
// caller that writes a large sheet again and again hands the same buffer
// back, and its memory is not mapped afresh each time.
void sheet_xml(const XlsxSheet &sheet, int header_style, QByteArray *into);

// A stylesheet whose cell format 1 is the header look: bold, centred, thin
// borders on all four sides.
QByteArray default_styles_xml();
inline constexpr int kDefaultHeaderStyle = 1;

// Writes the package beside the target and moves it over the target only
// when the whole file is on disk; a read-only or locked target is left as it
// was.
std::pair<bool, QString> replace_file(const QString &path, const ZipPackage &package);

} // namespace XlsxXml
