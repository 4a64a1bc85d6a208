// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

#include "xlsx/ZipPackage.h"

// The first worksheet as text: row 1 is the header, every later row a data
// row. Rows are as long as their last cell; an empty text is an empty cell, so
// an empty header row gives an empty header.
struct XlsxTable {
    QStringList header;
    QList<QStringList> rows;
};

// Reads the first worksheet of a workbook, in workbook order.
class XlsxReader
{
public:
    // Bounds on what a sheet may make us hold, so a hostile or broken file
    // ends in an error rather than in a hang or an exhausted machine.
    struct Limits {
        int max_rows = 200000;
        int max_columns = 1024;
        qint64 max_cells = 5000000;
        qint64 max_file_size = 256 * 1024 * 1024;
        ZipPackage::Limits package;
    };

    static std::pair<bool, QString> read_first_sheet(const QString &path, XlsxTable *table);
    static std::pair<bool, QString> read_first_sheet(const QString &path, XlsxTable *table,
                                                     const Limits &limits);
    static std::pair<bool, QString> read_first_sheet(const QByteArray &archive, XlsxTable *table,
                                                     const Limits &limits);
    static std::pair<bool, QString> read_first_sheet(const ZipPackage &package, XlsxTable *table,
                                                     const Limits &limits);
    // Opens a file as a package, telling the old binary format and other
    // non-packages apart with a readable message.
    static std::pair<bool, QString> open_package(const QString &path, ZipPackage *package,
                                                 const Limits &limits);
    static std::pair<bool, QString> open_package(const QByteArray &archive, ZipPackage *package,
                                                 const Limits &limits);
    // The texts of the shared string table, in order.
    static std::pair<bool, QString> read_shared_strings(const QByteArray &xml, QStringList *strings);
    // The first cell of row 1 whose text is exactly the given one: its place
    // among the sheet's <c> elements (-1 when none), its style index, and the
    // character offset just past its start tag.
    static std::pair<bool, QString> find_row1_cell(const QByteArray &sheet, const QStringList &shared,
                                                   const QString &text, int *ordinal, int *style,
                                                   qint64 *tag_end = nullptr);
};
