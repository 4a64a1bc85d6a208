// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "TestEnvironment.h"
#include "xlsx/XlsxWriter.h"
#include "xlsx/ZipPackage.h"

namespace {

// Dumps every sheet as openpyxl sees it: values with their data types, the
// widths, and the look of each cell of row 1.
const char *kDumpScript = R"PY(
import json, sys, warnings
warnings.simplefilter("error")
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": wb.sheetnames, "data": {}}
for ws in wb.worksheets:
    rows = [[[c.value, c.data_type, c.hyperlink is not None] for c in row] for row in ws.iter_rows()]
    widths = {k: v.width for k, v in ws.column_dimensions.items() if v.customWidth}
    head = []
    for c in ws[1] if ws.max_row >= 1 else []:
        b = c.border
        head.append({"bold": bool(c.font.b), "h": c.alignment.horizontal,
                     "borders": [b.left.style, b.right.style, b.top.style, b.bottom.style],
                     "fill": c.fill.fill_type})
    out["data"][ws.title] = {"rows": rows, "widths": widths, "head": head}
print(json.dumps(out))
)PY";

// Fails every write, to stand for a full disk or a pulled drive.
class FailDevice : public QBuffer
{
protected:
    // Returning -1 is how a QIODevice reports a failed write. The error string is set first
    // because failingDeviceGivesError() expects exactly this text back from the writer.
    qint64 writeData(const char *, qint64) override
    {
        setErrorString(QStringLiteral("disk full"));
        return -1;
    }
};

// Takes the first bytes, then fails as a disk that fills up part-way.
class FillingDevice : public QBuffer
{
public:
    // The room is the total size in bytes the device may reach, not an allowance for each write.
    explicit FillingDevice(qint64 room) : _room(room) {}

protected:
    qint64 writeData(const char *data, qint64 length) override
    {
        // pos() is still the offset before this write, so the test asks where the chunk would end.
        // A chunk that ends exactly at the limit fits; one that would cross it is refused whole,
        // with no part of it stored.
        if (pos() + length > _room) {
            setErrorString(QStringLiteral("disk full"));
            return -1;
        }
        // The base class stores the bytes, which lets a test read the finished archive back
        // through data().
        return QBuffer::writeData(data, length);
    }

private:
    qint64 _room;
};

// Runs the script on the file and returns what it prints as JSON. Under "data", each sheet title
// leads to "rows", where rows[r][c] is a triple of value, openpyxl type letter and whether the
// cell has a hyperlink; indexes start at 0. If Python fails, its error output is logged and, with
// nothing printed, the object is empty, so the caller's comparisons fail. The script turns
// warnings into errors, so a file that openpyxl merely complains about fails as well.
QJsonObject dump(const QString &path)
{
    QByteArray out, err;
    const int rc = TestEnvironment::runPython(QString::fromLatin1(kDumpScript), {path}, &out, &err);
    if (rc != 0)
        qWarning().noquote() << QString::fromUtf8(err);
    return QJsonDocument::fromJson(out).object();
}

} // namespace

// Most checks go through openpyxl by way of dump(), so the files are judged by an independent
// reader and not by this project's own. The tests about failing devices and refused input look at
// the returned pair and at what was left behind.
class TestXlsxWriter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void writesTextSheetsAsOpenpyxlSeesThem();
    void valuesStayTextWhateverTheyLookLike_data();
    void valuesStayTextWhateverTheyLookLike();
    void badInputIsRefused_data();
    void badInputIsRefused();
    void failingDeviceGivesError();
    void failedWriteKeepsExistingFile();
    void rewriteLeavesNothingOfTheLastSheet();
    void archiveFailingPartWayGivesError();
};

// Writes two sheets that differ in their options, so that widths and header style set for the
// first can be seen not to spill over into the second.
void TestXlsxWriter::writesTextSheetsAsOpenpyxlSeesThem()
{
    const QString path = TestEnvironment::freshDir(QStringLiteral("two")) + QStringLiteral("/книга.xlsx");
    XlsxSheet codes;
    codes.name = QStringLiteral("Коды");
    codes.rows = {{QStringLiteral("Код агрегата"), QStringLiteral("Количество")},
                  {QStringLiteral("BOX-1"), QStringLiteral("10")},
                  {QString(), QStringLiteral("  пробелы  ")}};
    codes.column_widths = {40.0, 12.5};
    codes.styled_header = true;
    XlsxSheet plain;
    plain.name = QStringLiteral("Sheet2");
    // The second row is shorter than the first, so rows of uneven length go through the writer as
    // well.
    plain.rows = {{QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("c")}};

    const auto [ok, error] = XlsxWriter::write_workbook(path, {codes, plain});
    QVERIFY2(ok, qPrintable(error));

    const QJsonObject wb = dump(path);
    QCOMPARE(wb.value(QStringLiteral("sheets")).toArray(),
             QJsonArray({QStringLiteral("Коды"), QStringLiteral("Sheet2")}));
    const QJsonObject first = wb.value(QStringLiteral("data")).toObject().value(QStringLiteral("Коды")).toObject();
    const QJsonArray rows = first.value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 3);
    // The type letter "s" is the point here: "10" looks like a number but has to be stored as
    // text.
    QCOMPARE(rows[1].toArray()[1].toArray(), QJsonArray({QStringLiteral("10"), QStringLiteral("s"), false}));
    // An empty string comes back as None, JSON null, and not as empty text.
    QCOMPARE(rows[2].toArray()[0].toArray()[0], QJsonValue(QJsonValue::Null));
    // Spaces at both ends are easily lost in XML, since a spreadsheet reader may trim text that is
    // not marked to keep them.
    QCOMPARE(rows[2].toArray()[1].toArray()[0].toString(), QStringLiteral("  пробелы  "));
    const QJsonObject widths = first.value(QStringLiteral("widths")).toObject();
    QCOMPARE(widths.value(QStringLiteral("A")).toDouble(), 40.0);
    QCOMPARE(widths.value(QStringLiteral("B")).toDouble(), 12.5);
    // The order is left, right, top, bottom, as the script lists them.
    const QJsonArray borders{QStringLiteral("thin"), QStringLiteral("thin"), QStringLiteral("thin"),
                             QStringLiteral("thin")};
    for (const QJsonValue &cell : first.value(QStringLiteral("head")).toArray()) {
        QCOMPARE(cell[QStringLiteral("bold")].toBool(), true);
        QCOMPARE(cell[QStringLiteral("h")].toString(), QStringLiteral("center"));
        QCOMPARE(cell[QStringLiteral("borders")].toArray(), borders);
        // A null fill type means no background, so the header is marked by bold text, centring and
        // borders alone.
        QCOMPARE(cell[QStringLiteral("fill")], QJsonValue(QJsonValue::Null));
    }

    const QJsonObject second = wb.value(QStringLiteral("data")).toObject().value(QStringLiteral("Sheet2")).toObject();
    // The script lists columns with a custom width, so an empty object shows that no widths were
    // written when none were given.
    QVERIFY(second.value(QStringLiteral("widths")).toObject().isEmpty());
    const QJsonObject head = second.value(QStringLiteral("head")).toArray()[0].toObject();
    QCOMPARE(head.value(QStringLiteral("bold")).toBool(), false);
    QCOMPARE(head.value(QStringLiteral("borders")).toArray()[0], QJsonValue(QJsonValue::Null));
}

// Each value resembles something that a spreadsheet library or program may convert: a number, a
// formula, a link, a date or a boolean. The markup row checks that escaping happens exactly once,
// so "&amp;" must come back as the same five characters. The last row includes a character that
// takes two UTF-16 units in a QString and must not be split.
void TestXlsxWriter::valuesStayTextWhateverTheyLookLike_data()
{
    QTest::addColumn<QString>("value");
    QTest::addRow("leading zeros") << QStringLiteral("04000000000000");
    QTest::addRow("formula") << QStringLiteral("=SUM(A1:A2)");
    QTest::addRow("link") << QStringLiteral("https://example.invalid/x");
    QTest::addRow("markup") << QStringLiteral("<b>&amp;\"'</b>");
    QTest::addRow("date") << QStringLiteral("2026-12-15 02:11:22");
    QTest::addRow("boolean") << QStringLiteral("TRUE");
    QTest::addRow("Cyrillic, CJK and beyond the basic plane")
        << QString::fromUtf8("Коробка №1 \xe7\xae\xb1 \xf0\x9f\x93\xa6 end");
}

void TestXlsxWriter::valuesStayTextWhateverTheyLookLike()
{
    QFETCH(QString, value);
    const QString path = TestEnvironment::freshDir(QStringLiteral("value")) + QStringLiteral("/v.xlsx");
    // The value goes into the second row, below a plain header cell, which is why the lookup
    // further down takes row index 1 and column index 0.
    XlsxSheet sheet{QStringLiteral("Sheet1"), {{QStringLiteral("h")}, {value}}, {}, false};
    const auto [ok, error] = XlsxWriter::write_workbook(path, {sheet});
    QVERIFY2(ok, qPrintable(error));
    const QJsonArray cell = dump(path)[QStringLiteral("data")][QStringLiteral("Sheet1")][QStringLiteral("rows")]
                                .toArray()[1]
                                .toArray()[0]
                                .toArray();
    // One comparison covers three failures: changed text, a type other than string, such as "n"
    // for a number or "f" for a formula, and a hyperlink made from the address.
    QCOMPARE(cell, QJsonArray({value, QStringLiteral("s"), false}));
}

// Each name becomes one sheet, and every sheet gets the given number of rows. All but the last
// case use one row, so there the names alone are the reason for the refusal.
void TestXlsxWriter::badInputIsRefused_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<qsizetype>("rows");
    QTest::addRow("no sheets") << QStringList() << qsizetype(1);
    QTest::addRow("empty name") << QStringList{QString()} << qsizetype(1);
    QTest::addRow("slash") << QStringList{QStringLiteral("a/b")} << qsizetype(1);
    // Spreadsheet programs allow 31 characters in a sheet name, so 32 is the shortest name that is
    // too long.
    QTest::addRow("too long") << QStringList{QString(32, u'x')} << qsizetype(1);
    // The two names differ in the case of their first letter alone. As they are Cyrillic, a
    // comparison that folds just ASCII letters would miss the clash.
    QTest::addRow("same name twice") << QStringList{QStringLiteral("Лист"), QStringLiteral("лист")} << qsizetype(1);
    // A spreadsheet program refuses the whole file.
    QTest::addRow("more rows than a sheet holds") << QStringList{QStringLiteral("Лист")}
                                                  << XlsxWriter::max_sheet_rows + 1;
}

void TestXlsxWriter::badInputIsRefused()
{
    QFETCH(QStringList, names);
    QFETCH(qsizetype, rows);
    QList<XlsxSheet> sheets;
    // The rows are empty lists, so the oversized case is about the number of rows and not about
    // their content.
    for (const QString &name : names)
        sheets.append(XlsxSheet{name, QList<QStringList>(rows, QStringList{}), {}, false});
    QBuffer buffer;
    const auto [ok, error] = XlsxWriter::write_workbook(&buffer, sheets);
    QVERIFY(!ok);
    QVERIFY(!error.isEmpty());
    // An untouched buffer shows that the input is checked before the first byte goes out; a
    // refusal halfway would leave part of an archive behind.
    QVERIFY(buffer.data().isEmpty());
}

void TestXlsxWriter::failingDeviceGivesError()
{
    // The device is handed over unopened. Its writeData() can be reached only once it is open, so
    // getting "disk full" back also shows that write_workbook() opens the device itself.
    FailDevice device;
    const auto [ok, error] = XlsxWriter::write_workbook(
        &device, {XlsxSheet{QStringLiteral("Sheet1"), {{QStringLiteral("x")}}, {}, true}});
    QVERIFY(!ok);
    QCOMPARE(error, QStringLiteral("disk full"));
}

void TestXlsxWriter::failedWriteKeepsExistingFile()
{
    const QString path = TestEnvironment::freshDir(QStringLiteral("keep")) + QStringLiteral("/task.xlsx");
    {
        // The inner scope closes the file, so "original" is on disk before the permissions change
        // and the writer starts.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("original");
    }
    // Taking away write permission is what provokes the failure. The folder still accepts new
    // files, so a writer that replaced the file by renaming a temporary one over it could succeed
    // without noticing the protection.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadUser);
    const auto [ok, error] = XlsxWriter::write_workbook(
        path, {XlsxSheet{QStringLiteral("Sheet1"), {{QStringLiteral("x")}}, {}, false}});
    QVERIFY(!ok);
    QVERIFY(!error.isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("original"));
}

// A writer that keeps its sheet buffer between saves must not carry text of a
// longer earlier sheet into a shorter later one.
void TestXlsxWriter::rewriteLeavesNothingOfTheLastSheet()
{
    const QString path = TestEnvironment::freshDir(QStringLiteral("rewrite")) + QStringLiteral("/task.xlsx");
    // One object serves both saves, since a buffer kept between them is what this test is about; a
    // fresh writer for each save would prove nothing.
    XlsxWriter writer;
    XlsxSheet sheet{QStringLiteral("Sheet1"), {{QStringLiteral("Код агрегата")}}, {}, true};
    for (int i = 0; i < 500; ++i)
        sheet.rows.append({QStringLiteral("ДЛИННЫЙ-КОД-КОРОБКИ-%1").arg(i)});
    // The first save has 501 rows, the header and 500 long codes, so its sheet text is far longer
    // than that of the three rows saved next.
    QVERIFY(writer.rewrite_workbook(path, {sheet}, false).first);
    sheet.rows = {{QStringLiteral("Код агрегата")}, {QStringLiteral("B1")}, {QStringLiteral("B2")}};
    const auto [ok, error] = writer.rewrite_workbook(path, {sheet}, false);
    QVERIFY2(ok, qPrintable(error));

    const QJsonArray rows = dump(path)[QStringLiteral("data")][QStringLiteral("Sheet1")][QStringLiteral("rows")].toArray();
    // Leftover text would show up as extra rows or as a file that openpyxl cannot parse, in which
    // case dump() returns an empty object and the count is 0.
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[2].toArray()[0].toArray()[0].toString(), QStringLiteral("B2"));
}

void TestXlsxWriter::archiveFailingPartWayGivesError()
{
    // Compression is off because runs of one letter would shrink to almost nothing and fit into
    // any device. Stored as they are, the two parts need over 200000 bytes.
    ZipPackage package;
    package.set_compressed(false);
    package.set_part(QStringLiteral("a.xml"), QByteArray(100000, 'a'));
    package.set_part(QStringLiteral("b.xml"), QByteArray(100000, 'b'));
    // With room for 150000 bytes, one part of 100000 fits and the other cannot, so the failure
    // comes after output has begun and not on the first write.
    FillingDevice device(150000);
    QVERIFY(device.open(QIODevice::WriteOnly));
    const auto [ok, error] = package.write(&device);
    QVERIFY(!ok);
    QVERIFY(!error.isEmpty());

    // The same package into a device with room is a whole archive.
    FillingDevice roomy(1 << 20);
    QVERIFY(roomy.open(QIODevice::WriteOnly));
    // Writing the same package again shows that the failed attempt did not use up or damage its
    // parts.
    QVERIFY(package.write(&roomy).first);
    ZipPackage read_back;
    QVERIFY(ZipPackage::read(roomy.data(), &read_back).first);
    // Reading a part back compares its content, which a success flag alone would not prove.
    QCOMPARE(read_back.part(QStringLiteral("b.xml")), QByteArray(100000, 'b'));
}

TESSARIN_TEST_MAIN(TestXlsxWriter)
#include "tst_xlsxwriter.moc"
