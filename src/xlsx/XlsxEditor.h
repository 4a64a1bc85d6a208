// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <utility>

#include "xlsx/XlsxWriter.h"

class ZipPackage;

// Changes an existing workbook in place, leaving every part it does not need
// to change as it was: other sheets, their styles, everything else.
class XlsxEditor
{
public:
    // Replaces the sheet of the same name in its position, or adds the sheet
    // after the last one.
    static std::pair<bool, QString> put_sheet(const QString &path, const XlsxSheet &sheet);
    static std::pair<bool, QString> put_sheet(ZipPackage *package, const XlsxSheet &sheet);

    // Gives the first cell of row 1 of the sheet the workbook opens on whose
    // text is exactly `text` a solid fill of the RGB colour, a bold font and
    // centring. A sheet without such a cell is left as it is.
    static std::pair<bool, QString> highlight_header_cell(const QString &path, const QString &text,
                                                          const QString &rgb);
    static std::pair<bool, QString> highlight_header_cell(ZipPackage *package, const QString &text,
                                                          const QString &rgb);
};
