// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include "TestEnvironment.h"
#include "xlsx/XlsxReader.h"
#include "xlsx/XlsxWriter.h"
#include "xlsx/ZipPackage.h"

namespace {

// Feeds workbooks to XlsxReader::read_first_sheet and compares the header and rows it puts into an
// XlsxTable, or the error it returns. The workbooks come from three sources: packages put together
// by hand in memory, openpyxl run through Python, and XlsxWriter. For the hand-made ones, sheet()
// wraps row markup into a worksheet and excel_like_workbook() stores it as the part the first
// listed sheet leads to. The bytes then go to the reader directly, or through write_file() as a
// path. Bad input is table driven: the data slot builds bytes and an expected message fragment,
// and its partner runs once for each pair.
const QByteArray kContentTypes = QByteArrayLiteral(
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>");
// The target here has to match the part name that excel_like_workbook() gives the workbook, since
// a reader following relationships starts from this link.
const QByteArray kRootRels = QByteArrayLiteral(
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>");

// A workbook as spreadsheet programs other than openpyxl write it: shared
// strings, relative targets, and a first sheet whose part is not sheet1.xml.
QByteArray excel_like_workbook(const QByteArray &first_sheet)
{
    // The numbering is crossed on purpose of the checks: the first listed sheet has sheetId 2 and
    // rId2, which leads to sheet2.xml. A reader that took sheet1.xml, rId1 or the lowest sheetId
    // would return the text "не тот лист" instead of the caller's rows. The rId2 target also has
    // "." and ".." segments, so it matches a part name only after being resolved against xl/.
    ZipPackage package;
    package.set_part(QStringLiteral("[Content_Types].xml"), kContentTypes);
    package.set_part(QStringLiteral("_rels/.rels"), kRootRels);
    package.set_part(QStringLiteral("xl/workbook.xml"), QByteArrayLiteral(
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
        "<sheet name=\"Первый\" sheetId=\"2\" r:id=\"rId2\"/><sheet name=\"Второй\" sheetId=\"1\" r:id=\"rId1\"/>"
        "</sheets></workbook>"));
    package.set_part(QStringLiteral("xl/_rels/workbook.xml.rels"), QByteArrayLiteral(
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"./worksheets/../worksheets/sheet2.xml\"/>"
        "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>"
        "</Relationships>"));
    package.set_part(QStringLiteral("xl/sharedStrings.xml"), QByteArrayLiteral(
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"4\" uniqueCount=\"4\">"
        "<si><t>Надпись на этикетке</t></si>"
        "<si><r><rPr><b/></rPr><t>Код </t></r><r><t>агрегата</t></r><rPh><t>x</t></rPh></si>"
        "<si><t>01_x001D_21</t></si>"
        "<si><t>&lt;&amp;&gt;</t></si></sst>"));
    package.set_part(QStringLiteral("xl/worksheets/sheet1.xml"), QByteArrayLiteral(
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>не тот лист</t></is></c></row></sheetData></worksheet>"));
    package.set_part(QStringLiteral("xl/worksheets/sheet2.xml"), first_sheet);
    QByteArray archive;
    package.write(&archive);
    return archive;
}

// The rows are inserted as they are, without escaping, so callers pass well-formed markup. Cases
// that need a broken worksheet skip this helper and give their bytes straight to
// excel_like_workbook().
QByteArray sheet(const QByteArray &rows)
{
    return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + rows
           + "</sheetData></worksheet>";
}

QString write_file(const QString &name, const QByteArray &bytes)
{
    const QString path = TestEnvironment::freshDir(QStringLiteral("bad")) + QLatin1Char('/') + name;
    // The file object goes out of scope on return, which flushes and closes it, so the bytes are
    // on disk before a caller opens the path.
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot of the same name without the suffix. Every test fills its own XlsxTable, so the
// order of the tests does not matter.
class TestXlsxReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsEveryCellKindFromFirstSheetInWorkbookOrder();
    void readsWhatOpenpyxlWrites();
    void rowOneIsTheHeaderEvenWhenEmpty();
    void roundTripsOurOwnWriter();
    void badInputGivesError_data();
    void badInputGivesError();
    void missingFileGivesNotFound();
};

void TestXlsxReader::readsEveryCellKindFromFirstSheetInWorkbookOrder()
{
    // Row 1 takes shared strings 0 and 1 as the header. Row 3 has no cell references, so its six
    // cells must be placed by position, A to F. Row 4 has references with gaps, and its XFD4 cell
    // carries a style but no value, so it must not stretch the row to the last column. Rows 5 and
    // 6 hold no values.
    const QByteArray rows =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
        // a gap of one row, cells without references, numbers of each kind
        "<row r=\"3\"><c t=\"n\"><v>4600000000000</v></c><c><v>4.0</v></c><c><v>1.5</v></c>"
        "<c t=\"b\"><v>1</v></c><c t=\"b\"><v>0</v></c><c t=\"e\"><v>#N/A</v></c></row>"
        "<row r=\"4\"><c r=\"B4\" t=\"str\"><f>A1</f><v>формула</v></c><c r=\"D4\" t=\"s\"><v>2</v></c>"
        "<c r=\"E4\" t=\"s\"><v>3</v></c><c r=\"F4\"><v>1E+3</v></c><c r=\"XFD4\" s=\"1\"/></row>"
        "<row r=\"5\"/><row r=\"6\"><c r=\"A6\" s=\"1\"/></row>";
    XlsxTable table;
    const auto [ok, error] = XlsxReader::read_first_sheet(excel_like_workbook(sheet(rows)), &table, {});
    QVERIFY2(ok, qPrintable(error));
    // Shared string 1 is rich text: its two runs join into "Код агрегата", while the "x" in the
    // phonetic rPh element must stay out.
    QCOMPARE(table.header, QStringList({QStringLiteral("Надпись на этикетке"), QStringLiteral("Код агрегата")}));
    QCOMPARE(table.rows.size(), 3); // the gap row, rows 3 and 4; trailing empty rows dropped
    // Row 2 is absent from the markup but still takes a place, so that rows[n] stands for sheet
    // row n + 2. Without it, row numbers shown to a user would drift from those in the
    // spreadsheet.
    QCOMPARE(table.rows[0], QStringList());
    // The long number keeps its digits without an exponent, 4.0 loses its empty fraction, and
    // booleans use Python's spelling. The error cell in column F gives no text, and being last it
    // is trimmed, which leaves five entries out of six cells.
    QCOMPARE(table.rows[1], QStringList({QStringLiteral("4600000000000"), QStringLiteral("4"), QStringLiteral("1.5"),
                                         QStringLiteral("True"), QStringLiteral("False")}));
    // B4, D4, E4 and F4 land at indexes 1, 3, 4 and 5, with empty strings for A and C. Shared
    // string 2 has its _x001D_ escape turned into the control character, and 1E+3 is written out
    // as 1000. The literal is split after \x1D because the hex escape would otherwise swallow the
    // digits 21.
    QCOMPARE(table.rows[2], QStringList({QString(), QStringLiteral("формула"), QString(),
                                         QStringLiteral("01\x1D" "21"), QStringLiteral("<&>"),
                                         QStringLiteral("1000")}));
}

// The markup starts at row 2, so the header comes out empty and the first filled row is data.
// Moving row 2 up into the header would lose a record and shift the row numbers.
void TestXlsxReader::rowOneIsTheHeaderEvenWhenEmpty()
{
    const QByteArray rows = "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" t=\"s\"><v>1</v></c></row>"
                            "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>2</v></c></row>";
    XlsxTable table;
    const auto [ok, error] = XlsxReader::read_first_sheet(excel_like_workbook(sheet(rows)), &table, {});
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(table.header, QStringList());
    QCOMPARE(table.rows.size(), 2);
    QCOMPARE(table.rows[0], QStringList({QStringLiteral("Надпись на этикетке"), QStringLiteral("Код агрегата")}));
}

void TestXlsxReader::readsWhatOpenpyxlWrites()
{
    const QString path = TestEnvironment::freshDir(QStringLiteral("openpyxl")) + QStringLiteral("/task.xlsx");
    QByteArray err;
    // The script receives the path as sys.argv[1]. The second sheet is there to show that its
    // content does not leak into the result.
    const int rc = TestEnvironment::runPython(QStringLiteral(
        "import sys, openpyxl\n"
        "wb = openpyxl.Workbook()\n"
        "ws = wb.active\n"
        "ws.title = 'Задание'\n"
        "ws.append(['Надпись на этикетке', 'Код агрегата', 'Использован'])\n"
        "ws.append(['Коробка 1', 46000000001, None])\n"
        "ws.append(['Коробка 2', '0460', '2026-12-15 02:11:22'])\n"
        "ws.append([None, 12.25, True])\n"
        "wb.create_sheet('Второй').append(['x'])\n"
        "wb.save(sys.argv[1])\n"), {path}, nullptr, &err);
    // The Python error output becomes the failure message, so a missing openpyxl shows up here and
    // not as a reader error.
    QVERIFY2(rc == 0, err.constData());
    XlsxTable table;
    const auto [ok, error] = XlsxReader::read_first_sheet(path, &table);
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(table.header.size(), 3);
    QCOMPARE(table.header[0], QStringLiteral("Надпись на этикетке"));
    // A trailing None shortens the row to two entries, while a leading None keeps its place as an
    // empty string. The text '0460' keeps its zero, and the integer 46000000001 comes back without
    // an exponent or fraction.
    QCOMPARE(table.rows, QList<QStringList>({
        {QStringLiteral("Коробка 1"), QStringLiteral("46000000001")},
        {QStringLiteral("Коробка 2"), QStringLiteral("0460"), QStringLiteral("2026-12-15 02:11:22")},
        {QString(), QStringLiteral("12.25"), QStringLiteral("True")}}));
}

void TestXlsxReader::roundTripsOurOwnWriter()
{
    const QString path = TestEnvironment::freshDir(QStringLiteral("round")) + QStringLiteral("/r.xlsx");
    // Each value is a trap for one side of the trip: an empty cell between two filled ones, a
    // control character that XML 1.0 cannot hold, and spaces at both ends. The text "_x0041_"
    // looks like an escape itself and must return as those seven characters, not as "A".
    const QList<QStringList> rows{{QStringLiteral("a"), QString(), QStringLiteral("c")},
                                  {QStringLiteral("010\x1D" "93"), QStringLiteral("_x0041_"), QStringLiteral(" s ")}};
    QVERIFY(XlsxWriter::write_workbook(path, {XlsxSheet{QStringLiteral("Sheet1"), rows, {}, true}}).first);
    XlsxTable table;
    const auto [ok, error] = XlsxReader::read_first_sheet(path, &table);
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(table.header, rows[0]);
    QCOMPARE(table.rows, QList<QStringList>{rows[1]});
}

// Each row pairs the bytes of a file with a fragment of the message expected for it. The fragment
// tells the kinds of failure apart, so a file refused for the wrong reason is noticed too.
void TestXlsxReader::badInputGivesError_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    QByteArray good;
    XlsxWriter::build_workbook({XlsxSheet{QStringLiteral("Sheet1"), {{QStringLiteral("a")}, {QStringLiteral("b")}}, {}, false}},
                               &good);
    QTest::addRow("old xls") << QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + QByteArray(600, '\0'))
                             << QStringLiteral("XLS");
    QTest::addRow("text file") << QByteArray("Код агрегата;Надпись\nA;B\n") << QStringLiteral("не является");
    QTest::addRow("empty file") << QByteArray() << QStringLiteral("не является");
    // A ZIP archive keeps its directory at the end, so cutting the file in half removes the list
    // of parts while the start still looks like an archive.
    QTest::addRow("truncated") << good.left(good.size() / 2) << QStringLiteral("архив");
    QTest::addRow("malformed sheet") << excel_like_workbook("<worksheet><sheetData><row>")
                                     << QStringLiteral("XML");
    // The shared string table has four entries, so 99 points far past its end and has to be
    // refused instead of used as an index.
    QTest::addRow("bad shared string index")
        << excel_like_workbook(sheet("<row><c t=\"s\"><v>99</v></c></row>")) << QStringLiteral("строк");
    // The entity is declared but not used, so the declaration alone must be enough for a refusal.
    QTest::addRow("entity declarations")
        << excel_like_workbook("<!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\">]><worksheet/>") << QStringLiteral("DTD");

    ZipPackage no_sheet;
    // Starts from a complete workbook and takes out the part that the first sheet leads to. The
    // other worksheet stays in the package, so falling back to it would hide the loss.
    ZipPackage::read(excel_like_workbook(sheet("")), &no_sheet);
    no_sheet.remove_part(QStringLiteral("xl/worksheets/sheet2.xml"));
    QByteArray missing;
    no_sheet.write(&missing);
    QTest::addRow("missing sheet part") << missing << QStringLiteral("нет части");

    ZipPackage not_workbook;
    not_workbook.set_part(QStringLiteral("readme.txt"), "zip, not a workbook");
    QByteArray plain_zip;
    not_workbook.write(&plain_zip);
    QTest::addRow("plain zip") << plain_zip << QStringLiteral("не является");

    // Highly compressible: a few hundred kilobytes that would unpack past
    // the part cap.
    QByteArray bomb;
    {
        ZipPackage package;
        ZipPackage::read(excel_like_workbook(sheet("")), &package);
        package.set_part(QStringLiteral("xl/worksheets/sheet2.xml"), QByteArray(80 * 1024 * 1024, ' '));
        package.write(&bomb);
    }
    // Guards the premise of the case: 80 MiB of spaces must pack into less than 2 MiB, or the
    // refusal could be put down to the size of the archive itself.
    QVERIFY(bomb.size() < 2 * 1024 * 1024);
    QTest::addRow("zip bomb") << bomb << QStringLiteral("размер");

    QByteArray empty_rows;
    // The longest entry, for row 1000000, takes 18 bytes, so a million of them need at most 18 MB
    // and the loop runs without reallocating.
    empty_rows.reserve(25 * 1000 * 1000);
    for (int r = 1; r <= 1000000; ++r)
        empty_rows += "<row r=\"" + QByteArray::number(r) + "\"/>";
    QTest::addRow("a million empty rows") << excel_like_workbook(sheet(empty_rows)) << QStringLiteral("строк");
    // A single cell in the last row of a sheet would need over a million empty rows in front of
    // it, so a tiny file could ask for a huge table.
    QTest::addRow("far row number")
        << excel_like_workbook(sheet("<row r=\"1048576\"><c><v>1</v></c></row>")) << QStringLiteral("строк");
    // XFD is column 16384. Unlike the empty XFD4 cell in the first test this one has a value, so
    // trimming cannot shorten the row.
    QTest::addRow("far column")
        << excel_like_workbook(sheet("<row><c r=\"XFD1\"><v>1</v></c></row>")) << QStringLiteral("столбцов");
}

void TestXlsxReader::badInputGivesError()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    const QString path = write_file(QStringLiteral("input.xlsx"), bytes);
    XlsxTable table;
    // A marker set beforehand shows whether a failed read touches the caller's table; the last
    // check expects it unchanged even where the fault lies deep inside the sheet.
    table.header = QStringList{QStringLiteral("untouched")};
    const auto [ok, error] = XlsxReader::read_first_sheet(path, &table);
    QVERIFY(!ok);
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(table.header, QStringList{QStringLiteral("untouched")});
}

void TestXlsxReader::missingFileGivesNotFound()
{
    const QString path = TestEnvironment::freshDir(QStringLiteral("missing")) + QStringLiteral("/none.xlsx");
    XlsxTable table;
    const auto [ok, error] = XlsxReader::read_first_sheet(path, &table);
    QVERIFY(!ok);
    // The whole message is compared here, and the path is expected with native separators, which
    // means backslashes on Windows although it was built with a slash.
    QCOMPARE(error, QStringLiteral("Файл не найден: %1").arg(QDir::toNativeSeparators(path)));
}

TESSARIN_TEST_MAIN(TestXlsxReader)
#include "tst_xlsxreader.moc"
