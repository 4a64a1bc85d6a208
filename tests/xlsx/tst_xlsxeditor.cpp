// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "TestEnvironment.h"
#include "xlsx/XlsxEditor.h"
#include "xlsx/XlsxReader.h"
#include "xlsx/ZipPackage.h"

namespace {

// A workbook from another program: styled cells, widths, a formula, a
// merged range, and the given sheet names with the given active sheet.
const char *kMakeScript = R"PY(
import sys, openpyxl
from openpyxl.styles import Font, PatternFill
names = sys.argv[2].split(',')
wb = openpyxl.Workbook()
for i, name in enumerate(names):
    ws = wb.active if i == 0 else wb.create_sheet()
    ws.title = name
    ws.append(['old ' + name, 'Использован'])
    ws.append([1, '=1+1'])
    ws['A1'].font = Font(italic=True, color='FF0000')
    ws['B2'].fill = PatternFill('solid', fgColor='FFFF00')
    ws.column_dimensions['A'].width = 33
    ws.merge_cells('C3:D4')
wb.active = int(sys.argv[3])
wb.save(sys.argv[1])
)PY";

// Reads the workbook with openpyxl, so the editor's output is judged by another program. Warnings
// are raised as errors, which makes the script fail on a file that openpyxl would only complain
// about. Formulas come out as their text, and empty cells, absent fills and absent borders as JSON
// null. Cell looks are reported for the first row and B2 only.
const char *kDumpScript = R"PY(
import json, sys, warnings
warnings.simplefilter("error")
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": wb.sheetnames, "active": wb.active.title, "data": {}}
for ws in wb.worksheets:
    def look(c):
        b = c.border
        return {"bold": bool(c.font.b), "italic": bool(c.font.i), "h": c.alignment.horizontal,
                "fill": c.fill.fill_type, "color": c.fill.fgColor.rgb if c.fill.fill_type else None,
                "borders": [b.left.style, b.right.style, b.top.style, b.bottom.style]}
    out["data"][ws.title] = {
        "rows": [[c.value for c in row] for row in ws.iter_rows()],
        "types": [[c.data_type for c in row] for row in ws.iter_rows()],
        "head": [look(c) for c in ws[1]],
        "b2": look(ws["B2"]),
        "widthA": ws.column_dimensions["A"].width,
        "merged": [str(r) for r in ws.merged_cells.ranges]}
print(json.dumps(out))
)PY";

// The names travel as one comma-separated argument, so a name must not contain a comma; active
// counts from 0. If the script fails, its error is logged and the path is returned all the same,
// leaving the caller's checks to fail. The script holds Cyrillic text and therefore has to be
// decoded as UTF-8.
QString make_workbook(const QString &folder, const QStringList &names, int active)
{
    const QString path = TestEnvironment::freshDir(folder) + QStringLiteral("/book.xlsx");
    QByteArray err;
    if (TestEnvironment::runPython(QString::fromUtf8(kMakeScript),
                                   {path, names.join(QLatin1Char(',')), QString::number(active)}, nullptr, &err)
        != 0)
        qWarning() << err;
    return path;
}

// If the script fails there is no JSON to parse and the result is an empty object, so the caller's
// comparisons fail with the logged error beside them.
QJsonObject dump(const QString &path)
{
    QByteArray out, err;
    if (TestEnvironment::runPython(QString::fromLatin1(kDumpScript), {path}, &out, &err) != 0)
        qWarning().noquote() << QString::fromUtf8(err);
    return QJsonDocument::fromJson(out).object();
}

// Opens the archive to reach its parts as raw bytes, below the level of sheets and cells that
// dump() reports.
ZipPackage package_of(const QString &path)
{
    ZipPackage package;
    XlsxReader::open_package(path, &package, XlsxReader::Limits());
    return package;
}

// The table the tests put into workbooks: a header row and one data row. "0001" loses its zeros if
// it is stored as a number, and the null string in the last column must come out as an empty cell.
// The header "Использован" is in the third column, which the highlighting test relies on.
XlsxSheet table_sheet()
{
    return XlsxSheet{QStringLiteral("Sheet1"),
                     {{QStringLiteral("Надпись на этикетке"), QStringLiteral("Код агрегата"), QStringLiteral("Использован")},
                      {QStringLiteral("Коробка"), QStringLiteral("0001"), QString()}},
                     {},
                     true};
}

} // namespace

// Each test has openpyxl build a workbook, edits it in place through XlsxEditor and reads the
// result back, through openpyxl or as raw bytes. The editor's functions return a success flag and
// an error text. Python with openpyxl is needed to run them, and each test works in a folder of
// its own.
class TestXlsxEditor : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void addsSheetAfterOthersLeavingThemUntouched();
    void replacesSheetInItsPlace();
    void highlightsHeaderCellOfActiveSheet_data();
    void highlightsHeaderCellOfActiveSheet();
    void brokenWorkbookIsLeftAsItWas();
};

void TestXlsxEditor::addsSheetAfterOthersLeavingThemUntouched()
{
    const QString path = make_workbook(QStringLiteral("add"), {QStringLiteral("Данные"), QStringLiteral("Прочее")}, 0);
    // Must be taken before the edit, since put_sheet() changes the file at the same path.
    const ZipPackage before = package_of(path);
    const auto [ok, error] = XlsxEditor::put_sheet(path, table_sheet());
    QVERIFY2(ok, qPrintable(error));

    const QJsonObject wb = dump(path);
    // The new sheet goes last, and the sheet that was active stays active.
    QCOMPARE(wb[QStringLiteral("sheets")].toArray(),
             QJsonArray({QStringLiteral("Данные"), QStringLiteral("Прочее"), QStringLiteral("Sheet1")}));
    QCOMPARE(wb[QStringLiteral("active")].toString(), QStringLiteral("Данные"));
    const QJsonObject data = wb[QStringLiteral("data")][QStringLiteral("Данные")].toObject();
    // JSON rows count from 0, so index 1 is the sheet's second row, holding 1 and a formula. The
    // formula must still be a formula, not its result 2.
    QCOMPARE(data[QStringLiteral("rows")].toArray()[1].toArray()[0].toInt(), 1);
    QCOMPARE(data[QStringLiteral("rows")].toArray()[1].toArray()[1].toString(), QStringLiteral("=1+1"));
    QCOMPARE(data[QStringLiteral("head")].toArray()[0][QStringLiteral("italic")].toBool(), true);
    QCOMPARE(data[QStringLiteral("b2")][QStringLiteral("fill")].toString(), QStringLiteral("solid"));
    QCOMPARE(data[QStringLiteral("widthA")].toDouble(), 33.0);
    QCOMPARE(data[QStringLiteral("merged")].toArray(), QJsonArray({QStringLiteral("C3:D4")}));

    const QJsonObject added = wb[QStringLiteral("data")][QStringLiteral("Sheet1")].toObject();
    QCOMPARE(added[QStringLiteral("rows")].toArray()[1].toArray(),
             QJsonArray({QStringLiteral("Коробка"), QStringLiteral("0001"), QJsonValue()}));
    // "s" is openpyxl's type for text. As a number, "0001" would come back as 1.
    QCOMPARE(added[QStringLiteral("types")].toArray()[1].toArray()[1].toString(), QStringLiteral("s"));
    // The header cells of an added sheet are bold, centred and bordered, with no fill. Borders are
    // listed left, right, top, bottom, so index 2 is the top one.
    for (const QJsonValue &cell : added[QStringLiteral("head")].toArray()) {
        QCOMPARE(cell[QStringLiteral("bold")].toBool(), true);
        QCOMPARE(cell[QStringLiteral("h")].toString(), QStringLiteral("center"));
        QCOMPARE(cell[QStringLiteral("borders")].toArray()[2].toString(), QStringLiteral("thin"));
        QCOMPARE(cell[QStringLiteral("fill")], QJsonValue());
    }

    // The sheets already there go out byte for byte as they came in.
    const ZipPackage after = package_of(path);
    // Goes through the names from before the edit, so the added sheet is not looked up in the old
    // package. Parts outside xl/worksheets/ are skipped because the workbook's own list of sheets
    // has to change.
    for (const QString &name : before.names()) {
        if (name.startsWith(QLatin1String("xl/worksheets/")))
            QCOMPARE(after.part(name), before.part(name));
    }
}

// The sheet to replace stands between two others, so a version that removed it and appended a new
// one would be caught by the order.
void TestXlsxEditor::replacesSheetInItsPlace()
{
    const QString path = make_workbook(QStringLiteral("replace"),
                                       {QStringLiteral("A"), QStringLiteral("Sheet1"), QStringLiteral("B")}, 0);
    const auto [ok, error] = XlsxEditor::put_sheet(path, table_sheet());
    QVERIFY2(ok, qPrintable(error));
    const QJsonObject wb = dump(path);
    QCOMPARE(wb[QStringLiteral("sheets")].toArray(),
             QJsonArray({QStringLiteral("A"), QStringLiteral("Sheet1"), QStringLiteral("B")}));
    const QJsonObject replaced = wb[QStringLiteral("data")][QStringLiteral("Sheet1")].toObject();
    // The old sheet reached down to row 4 through its merged range C3:D4; two rows mean that
    // nothing of it is left below the new table.
    QCOMPARE(replaced[QStringLiteral("rows")].toArray().size(), 2);
    QCOMPARE(replaced[QStringLiteral("rows")].toArray()[0].toArray()[0].toString(),
             QStringLiteral("Надпись на этикетке"));
    // Nothing of the old sheet's look survives.
    QCOMPARE(replaced[QStringLiteral("b2")][QStringLiteral("fill")], QJsonValue());
    QCOMPARE(replaced[QStringLiteral("merged")].toArray(), QJsonArray());
    QCOMPARE(replaced[QStringLiteral("head")].toArray()[0][QStringLiteral("italic")].toBool(), false);
    // The sheet after the replaced one keeps its own content and style.
    QCOMPARE(wb[QStringLiteral("data")][QStringLiteral("B")][QStringLiteral("b2")][QStringLiteral("fill")].toString(),
             QStringLiteral("solid"));
}

// Here putFirst says whether the editor first writes its own table into the workbook, highlighted
// names the one sheet expected to change, and encoding tells how the active sheet's part is
// rewritten before the edit.
void TestXlsxEditor::highlightsHeaderCellOfActiveSheet_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("active");
    QTest::addColumn<bool>("putFirst");
    QTest::addColumn<QString>("highlighted");
    QTest::addColumn<QString>("encoding");
    QTest::addRow("our own Sheet1") << QStringList{QStringLiteral("Sheet1")} << 0 << true << QStringLiteral("Sheet1")
                                    << QString();
    // Index 1 makes the second sheet, Y, the active one, so an editor that took the first sheet
    // would fail.
    QTest::addRow("foreign active sheet") << QStringList{QStringLiteral("X"), QStringLiteral("Y")} << 1 << false
                                          << QStringLiteral("Y") << QString();
    QTest::addRow("byte-order mark") << QStringList{QStringLiteral("X"), QStringLiteral("Y")} << 1 << false
                                     << QStringLiteral("Y") << QStringLiteral("bom");
    // A part in UTF-16 cannot be patched in place and is rewritten whole.
    QTest::addRow("UTF-16 part") << QStringList{QStringLiteral("X"), QStringLiteral("Y")} << 1 << false
                                 << QStringLiteral("Y") << QStringLiteral("utf16");
}

void TestXlsxEditor::highlightsHeaderCellOfActiveSheet()
{
    QFETCH(QStringList, names);
    QFETCH(int, active);
    QFETCH(bool, putFirst);
    QFETCH(QString, highlighted);
    QFETCH(QString, encoding);
    const QString path = make_workbook(QStringLiteral("fill"), names, active);
    if (!encoding.isEmpty()) {
        ZipPackage package = package_of(path);
        // Sheet parts are numbered from 1 while active counts from 0: for active 1 the part is
        // sheet2.xml, which holds Y.
        const QString part = QStringLiteral("xl/worksheets/sheet%1.xml").arg(active + 1);
        QByteArray bytes = package.part(part);
        if (encoding == QLatin1String("bom")) {
            bytes.prepend("\xEF\xBB\xBF");
        } else {
            QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
            // An XML declaration must come first and name the real encoding, so the new one is put
            // in front of the text before it is converted. The encoder adds the byte-order mark.
            bytes = utf16(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>") + QString::fromUtf8(bytes));
        }
        package.set_part(part, bytes);
        QByteArray archive;
        QVERIFY(package.write(&archive).first);
        // The file object ends with this block, which flushes and closes it before the editor
        // opens the same path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(archive);
    }
    if (putFirst)
        QVERIFY(XlsxEditor::put_sheet(path, table_sheet()).first);
    // The cell is found by its header text, not by its position. The colour is given as six hex
    // digits, and openpyxl reports it with an opaque alpha in front: C6EFCE becomes FFC6EFCE.
    const auto [ok, error] = XlsxEditor::highlight_header_cell(path, QStringLiteral("Использован"),
                                                               QStringLiteral("C6EFCE"));
    QVERIFY2(ok, qPrintable(error));

    const QJsonObject wb = dump(path);
    // All the sheets made by the script carry the same header text, so the inactive ones show that
    // the search keeps to the active sheet.
    for (const QString &name : names) {
        const QJsonArray head = wb[QStringLiteral("data")][name][QStringLiteral("head")].toArray();
        // The header is third in table_sheet() and second in the sheets made by the script.
        const int column = putFirst ? 2 : 1;
        const QJsonObject cell = head[column].toObject();
        if (name == highlighted) {
            QCOMPARE(cell[QStringLiteral("fill")].toString(), QStringLiteral("solid"));
            QCOMPARE(cell[QStringLiteral("color")].toString(), QStringLiteral("FFC6EFCE"));
            // Bold and centring are expected on a foreign sheet too, although the script gave this
            // cell neither. The border is checked only for the editor's own table, which had one
            // before the fill was added.
            QCOMPARE(cell[QStringLiteral("bold")].toBool(), true);
            QCOMPARE(cell[QStringLiteral("h")].toString(), QStringLiteral("center"));
            if (putFirst)
                QCOMPARE(cell[QStringLiteral("borders")].toArray()[0].toString(), QStringLiteral("thin"));
            // Only that one cell changes.
            QCOMPARE(head[0][QStringLiteral("fill")], QJsonValue());
        } else {
            QCOMPARE(cell[QStringLiteral("fill")], QJsonValue());
        }
    }
}

// An edit that fails must leave the file on disk byte for byte as it was.
void TestXlsxEditor::brokenWorkbookIsLeftAsItWas()
{
    const QString path = make_workbook(QStringLiteral("broken"), {QStringLiteral("A")}, 0);
    ZipPackage package = package_of(path);
    package.set_part(QStringLiteral("xl/workbook.xml"), "<workbook><sheets><sheet");
    // The archive itself is well formed and only the XML of the workbook part is cut short, so the
    // failure arises in reading that part and not in opening the ZIP.
    QByteArray broken;
    QVERIFY(package.write(&broken).first);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(broken);
    // Closed so that the bytes are on disk before the editor opens the path, and so that the same
    // object can be opened again for reading below.
    file.close();

    // Both entry points have to refuse. They run one after the other on the same file, and the
    // comparison at the end covers them together.
    QVERIFY(!XlsxEditor::put_sheet(path, table_sheet()).first);
    QVERIFY(!XlsxEditor::highlight_header_cell(path, QStringLiteral("x"), QStringLiteral("C6EFCE")).first);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), broken);
}

TESSARIN_TEST_MAIN(TestXlsxEditor)
#include "tst_xlsxeditor.moc"
