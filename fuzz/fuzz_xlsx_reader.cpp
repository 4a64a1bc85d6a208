// SPDX-License-Identifier: MIT
// A task file as arbitrary bytes. An input that starts like a zip archive (or
// an old binary workbook) is read as the whole file; any other input is cut
// at NUL bytes into the XML parts of a workbook, so the fuzzer works on the
// XML directly instead of on compressed data it can rarely get right.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzEnvironment.h"
#include "xlsx/XlsxReader.h"
#include "xlsx/ZipPackage.h"

namespace {

void fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "invariant broken: %s %s\n", what, qPrintable(detail));
    std::abort();
}

struct Part {
    const char *name;
    const char *fallback;
};

// In the order the input gives them; a part the input leaves out is this
// minimal valid one.
const Part kParts[] = {
    {"xl/worksheets/sheet1.xml",
     "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
     "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData></worksheet>"},
    {"xl/sharedStrings.xml",
     "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>code</t></si></sst>"},
    {"xl/workbook.xml",
     "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
     "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
    {"xl/_rels/workbook.xml.rels",
     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
     "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
     "Target=\"worksheets/sheet1.xml\"/>"
     "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
     "Target=\"sharedStrings.xml\"/></Relationships>"},
    {"_rels/.rels",
     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
     "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
     "Target=\"xl/workbook.xml\"/></Relationships>"},
};

// Small enough that the caps are reached by inputs of a few kilobytes.
XlsxReader::Limits fuzz_limits()
{
    XlsxReader::Limits limits;
    limits.max_rows = 2000;
    limits.max_columns = 64;
    limits.max_cells = 20000;
    limits.max_file_size = 1024 * 1024;
    limits.package.max_part_size = 1024 * 1024;
    limits.package.max_total_size = 4 * 1024 * 1024;
    limits.package.max_parts = 64;
    return limits;
}

void check_table(const XlsxTable &table, const XlsxReader::Limits &limits)
{
    if (table.rows.size() > limits.max_rows)
        fail("more rows than the cap");
    qint64 cells = table.header.size();
    if (table.header.size() > limits.max_columns)
        fail("header wider than the cap");
    for (const QStringList &row : table.rows) {
        if (row.size() > limits.max_columns)
            fail("row wider than the cap");
        cells += row.size();
    }
    if (cells > limits.max_cells)
        fail("more cells than the cap");
}

// What the task file code does with a sheet besides reading its table.
void read_like_the_editor(const ZipPackage &package)
{
    QStringList shared;
    if (package.contains(QStringLiteral("xl/sharedStrings.xml")))
        XlsxReader::read_shared_strings(package.part(QStringLiteral("xl/sharedStrings.xml")), &shared);
    const QByteArray sheet = package.part(QStringLiteral("xl/worksheets/sheet1.xml"));
    int ordinal = -1;
    int style = 0;
    qint64 tag_end = -1;
    const QString wanted = shared.isEmpty() ? QStringLiteral("code") : shared.first();
    if (XlsxReader::find_row1_cell(sheet, shared, wanted, &ordinal, &style, &tag_end).first
        && ordinal >= 0 && (tag_end < 0 || tag_end > sheet.size()))
        fail("cell tag ends outside the sheet");
}

void read_archive(const QByteArray &bytes, const XlsxReader::Limits &limits)
{
    ZipPackage package;
    if (!XlsxReader::open_package(bytes, &package, limits).first)
        return;
    if (package.names().size() > limits.package.max_parts)
        fail("more parts than the cap");
    for (const QString &name : package.names()) {
        if (package.part(name).size() > limits.package.max_part_size)
            fail("part over the cap", name);
    }
    XlsxTable table;
    if (XlsxReader::read_first_sheet(package, &table, limits).first)
        check_table(table, limits);
    read_like_the_editor(package);

    // Editing a task file writes the package back whole: what comes back in
    // must be exactly what went out.
    QByteArray written;
    if (!package.write(&written).first)
        fail("a package that was read cannot be written");
    ZipPackage reread;
    const auto r = ZipPackage::read(written, &reread);
    if (!r.first)
        fail("a written package cannot be read", r.second);
    if (reread.names() != package.names())
        fail("parts differ after a write");
    for (const QString &name : package.names()) {
        if (reread.part(name) != package.part(name))
            fail("part bytes differ after a write", name);
    }
}

void read_parts(const QByteArray &bytes, const XlsxReader::Limits &limits)
{
    const QList<QByteArray> pieces = bytes.split('\0');
    ZipPackage package;
    package.set_part(QStringLiteral("[Content_Types].xml"), QByteArrayLiteral("<Types/>"));
    for (int i = 0; i < int(sizeof kParts / sizeof *kParts); ++i) {
        const QByteArray data = i < pieces.size() ? pieces.at(i) : QByteArray(kParts[i].fallback);
        package.set_part(QString::fromLatin1(kParts[i].name), data);
    }
    XlsxTable table;
    if (XlsxReader::read_first_sheet(package, &table, limits).first)
        check_table(table, limits);
    read_like_the_editor(package);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzEnvironment::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const XlsxReader::Limits limits = fuzz_limits();
    if (bytes.startsWith("PK") || bytes.startsWith("\xD0\xCF"))
        read_archive(bytes, limits);
    else
        read_parts(bytes, limits);
    return 0;
}
