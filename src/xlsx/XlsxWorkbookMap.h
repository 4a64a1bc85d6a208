// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

class ZipPackage;

// Where the parts of a workbook are, found through the package's
// relationships rather than by file name: other programs name them freely.
class XlsxWorkbookMap
{
public:
    struct Sheet {
        QString name;
        QString sheet_id;
        QString rel_id;
        QString part;
    };

    static std::pair<bool, QString> read(const ZipPackage &package, XlsxWorkbookMap *map);

    // A relationship target as a part name: absolute targets start at the
    // package root, relative ones at the folder of the part that refers.
    static QString resolve_target(const QString &source_part, const QString &target);
    // "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"
    static QString rels_part_of(const QString &part);

    QString workbook_part;
    QString workbook_rels_part;
    QList<Sheet> sheets;
    int active_tab = 0;
    QString styles_part;
    QString shared_strings_part;
    QString calc_chain_part;
    QStringList rel_ids;
};
