// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

class QIODevice;

// One worksheet to write: every value is a text cell.
struct XlsxSheet {
    QString name;                 // worksheet name
    QList<QStringList> rows;      // row 1 first; every value written as a text cell (never number/formula/link); empty text = no cell
    QList<double> column_widths;  // widths in characters for columns A, B, ...; empty = default widths
    bool styled_header = false;   // row 1 bold, centred, thin borders on all sides
};

// Writes a new workbook of text-only worksheets.
class XlsxWriter
{
public:
    // Rows a worksheet can hold: spreadsheet programs refuse a file with more.
    static constexpr qsizetype max_sheet_rows = 1048576;

    // The sheet as it is when it fits; otherwise its rows continue on further
    // sheets named "{name} (2)", "{name} (3)", ..., each starting with the
    // first row (the header) again and holding at most `max_rows` rows.
    static QList<XlsxSheet> split_long_sheet(XlsxSheet sheet, qsizetype max_rows = max_sheet_rows);

    static std::pair<bool, QString> write_workbook(QIODevice *device, const QList<XlsxSheet> &sheets);
    // Writes beside the target and replaces it only once the whole workbook
    // is on disk, so a failed write never costs the file that was there.
    // Uncompressed parts make a larger file that costs no compression time,
    // for a workbook rewritten often.
    static std::pair<bool, QString> write_workbook(const QString &path, const QList<XlsxSheet> &sheets,
                                                   bool compressed = true);
    // write_workbook to a path for a workbook written again and again (the
    // task file, after every box): the sheet text is built in buffers this
    // writer keeps, which saves mapping megabytes of fresh memory each time.
    std::pair<bool, QString> rewrite_workbook(const QString &path, const QList<XlsxSheet> &sheets,
                                              bool compressed = true);
    // The workbook as bytes.
    static std::pair<bool, QString> build_workbook(const QList<XlsxSheet> &sheets, QByteArray *archive,
                                                   bool compressed = true);

private:
    QList<QByteArray> _sheet_buffers;
};
