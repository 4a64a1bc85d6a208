// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "TestEnvironment.h"
#include "aggregation/AggregationMapping.h"
#include "base/DailyFolder.h"
#include "reports/AggregationReports.h"

namespace {
using Boxes = QList<QPair<QString, QStringList>>;

// U+001D, the group separator, kept as a separate string because a digit straight after a `\x1d`
// escape would be read as more hex. The tests use it to show how each format carries a control
// character.
const QString kGs = QString(QChar(0x1d));

// Boxes is a list of pairs rather than a map, so the test decides the order in which `set` is
// called and can include boxes with no codes.
AggregationMapping mappingOf(const Boxes &boxes)
{
    AggregationMapping mapping;
    for (const auto &[box, codes] : boxes)
        mapping.set(box, codes);
    return mapping;
}

// A file that cannot be opened yields the marker text instead of empty bytes, so a comparison
// tells a missing report from an empty one and the failure output shows which it was.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// All four keys are present in the result, so a format that is not wanted is an explicit false and
// not an absent key.
SettingsMap reportMap(bool txt, bool csv, bool json, bool xlsx)
{
    return {{QStringLiteral("txt"), txt}, {QStringLiteral("csv"), csv},
            {QStringLiteral("json"), json}, {QStringLiteral("xlsx"), xlsx}};
}

// Holds one AggregationReports with its surroundings replaced by fixed values and recorders.
// Members are initialised in declaration order, so `mapping` has to stay above `reports`, which
// takes it in its constructor. The callbacks capture `this`, so a Harness must stay where it was
// built and not be copied.
struct Harness
{
    // The default time gives the 31012025 in the expected file names and the 2025-01-31T14:30:05
    // in the JSON.
    Harness(const Boxes &boxes, const QString &folder,
            const QDateTime &now = QDateTime(QDate(2025, 1, 31), QTime(14, 30, 5)))
        : mapping(mappingOf(boxes)), reports(mapping, folder, [this](const QString &line) { events.append(line); })
    {
        // Returns the folder exactly as passed, so files land directly in it with no dated path
        // added. The lambdas copy `folder` and `now` because they run after the constructor's
        // parameters are gone.
        reports.daily_folder = [folder] { return folder; };
        // The clock counts microseconds since the epoch, while QDateTime gives milliseconds, hence
        // the factor of 1000.
        reports.clock = [now] { return now.toMSecsSinceEpoch() * 1000; };
        reports.console = [this](const QString &line) { console.append(line); };
        // With XLSX off, asking for all four formats writes only TXT, JSON and CSV. The two XLSX
        // tests switch it on after construction.
        reports.xlsx_available = false;
    }
    AggregationMapping mapping;
    QStringList events;
    QStringList console;
    AggregationReports reports;
};
} // namespace

// Checks the reports at three levels: exact bytes from the static content functions, the result,
// events and files of `create_reports`, and the files as Python's own readers see them. The
// remaining tests cover failures and dates around midnight. Each test builds its own mapping and
// reports object, so none depends on another having run.
class TestAggregationReports : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void textContent_data();
    void textContent();
    void jsonContent_data();
    void jsonContent();
    void results_data();
    void results();
    void filesReadBackByIndependentReaders();
    void xlsxReadBackByOpenpyxl();
    void xlsxContinuesOnFurtherSheets();
    void failingWriterInTheMiddle();
    void dailyFolderThatCannotBeMade();
    void batchEndingAfterMidnightGetsItsOwnNames();
    void oneClockReadingAcrossMidnight();
};

void TestAggregationReports::textContent_data()
{
    QTest::addColumn<Boxes>("boxes");
    QTest::addColumn<QByteArray>("txt");
    QTest::addColumn<QByteArray>("csv");

    QTest::addRow("one box")
        << Boxes{{"A", {"c1", "c2"}}}
        << QByteArray("Код агрегата: A\r\nКоличество кодов маркировки: 2\r\n  1. c1\r\n  2. c2\r\n\r\n")
        << QByteArray("A~c1~\nA~c2~\n");
    // Commas and quotes pass through unquoted, the separator byte stays raw, and numbering
    // restarts at 1 for each box. The literal is split after `\x1d` because the following 93 would
    // otherwise belong to the hex escape.
    QTest::addRow("partly filled last box, raw codes")
        << Boxes{{"0460", {"a,\"b\"", "01" + kGs + "93"}}, {QStringLiteral("Короб-2"), {"z"}}}
        << QByteArray("Код агрегата: 0460\r\nКоличество кодов маркировки: 2\r\n  1. a,\"b\"\r\n  2. 01\x1d" "93\r\n\r\n"
                      "Код агрегата: Короб-2\r\nКоличество кодов маркировки: 1\r\n  1. z\r\n\r\n")
        << QByteArray("0460~a,\"b\"~\n0460~01\x1d" "93~\nКороб-2~z~\n");
    // Empty codes are dropped before counting and numbering: B holds three entries, but its count
    // is 1 and b1 is number 1. F has only an empty code, so it vanishes just like E, which has
    // none.
    QTest::addRow("empty box and empty codes left out")
        << Boxes{{"E", {}}, {"B", {"", "b1", ""}}, {"F", {""}}}
        << QByteArray("Код агрегата: B\r\nКоличество кодов маркировки: 1\r\n  1. b1\r\n\r\n")
        << QByteArray("B~b1~\n");
}

// Both functions are static and return bytes, so this compares content without a folder, a clock
// or a Harness.
void TestAggregationReports::textContent()
{
    QFETCH(Boxes, boxes);
    QFETCH(QByteArray, txt);
    QFETCH(QByteArray, csv);
    const AggregationMapping mapping = mappingOf(boxes);
    QCOMPARE(AggregationReports::txt_content(mapping), txt);
    QCOMPARE(AggregationReports::csv_content(mapping), csv);
}

void TestAggregationReports::jsonContent_data()
{
    QTest::addColumn<Boxes>("boxes");
    QTest::addColumn<QByteArray>("expected");

    // Pins the layout byte by byte: two-space indent, CRLF between lines and none after the last
    // brace. Quotes, backslashes and control characters are escaped, while Cyrillic stays as plain
    // UTF-8.
    QTest::addRow("two boxes, escapes")
        << Boxes{{"A\"1", {"c1", "c" + kGs + "2", QStringLiteral("к\\д")}}, {"B", {"d1"}}}
        << QByteArray("{\r\n"
                      "  \"batch_number\": 5,\r\n"
                      "  \"created_at\": \"2025-01-31T14:30:05.250017\",\r\n"
                      "  \"aggregation_data\": [\r\n"
                      "    {\r\n"
                      "      \"aggregation_code\": \"A\\\"1\",\r\n"
                      "      \"marking_codes\": [\r\n"
                      "        \"c1\",\r\n"
                      "        \"c\\u001d2\",\r\n"
                      "        \"к\\\\д\"\r\n"
                      "      ],\r\n"
                      "      \"count\": 3\r\n"
                      "    },\r\n"
                      "    {\r\n"
                      "      \"aggregation_code\": \"B\",\r\n"
                      "      \"marking_codes\": [\r\n"
                      "        \"d1\"\r\n"
                      "      ],\r\n"
                      "      \"count\": 1\r\n"
                      "    }\r\n"
                      "  ]\r\n"
                      "}");
    QTest::addRow("box without codes left out")
        << Boxes{{"E", {}}, {"B", {"d1"}}}
        << QByteArray("{\r\n  \"batch_number\": 5,\r\n  \"created_at\": \"2025-01-31T14:30:05.250017\",\r\n"
                      "  \"aggregation_data\": [\r\n    {\r\n      \"aggregation_code\": \"B\",\r\n"
                      "      \"marking_codes\": [\r\n        \"d1\"\r\n      ],\r\n      \"count\": 1\r\n"
                      "    }\r\n  ]\r\n}");
}

void TestAggregationReports::jsonContent()
{
    QFETCH(Boxes, boxes);
    QFETCH(QByteArray, expected);
    // QTime stops at milliseconds, so the last digits are added after scaling: 250 ms becomes
    // 250000 µs, plus 17 gives the .250017 expected in `created_at`.
    const qint64 created_at = QDateTime(QDate(2025, 1, 31), QTime(14, 30, 5, 250)).toMSecsSinceEpoch() * 1000 + 17;
    QCOMPARE(AggregationReports::json_content(5, created_at, mappingOf(boxes)),
             expected);
}

// `events` lists the formats in the order they are written, whereas `files` is sorted by name to
// match the directory listing, so the two orders differ on purpose.
void TestAggregationReports::results_data()
{
    QTest::addColumn<Boxes>("boxes");
    QTest::addColumn<SettingsMap>("map");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("folderMade");

    // Batch 5 is padded to four digits, followed by the clock's date as day, month and year.
    const QString base = QStringLiteral("aggregation_batch_0005_31012025_aggregation");
    const SettingsMap all = reportMap(true, true, true, true);
    const Boxes one{{"A", {"c1", "c2"}}};
    // This row and the next both fail before the folder is made, but with different messages: one
    // for a mapping without boxes, the other for boxes that hold no usable code.
    QTest::addRow("empty mapping") << Boxes{} << all << false << "Нет данных агрегации для отчета"
                                   << QStringList{} << QStringList{} << false;
    QTest::addRow("no box holds a code")
        << Boxes{{"A", {}}, {"B", {""}}} << all << false << "Нет данных для отчета агрегации" << QStringList{}
        << QStringList{} << false;
    // The folder already exists by the time the lack of a format is reported, so `folderMade` is
    // true although no file is written.
    QTest::addRow("no format selected")
        << one << reportMap(false, false, false, false) << false << "Не выбран ни один формат отчета агрегации"
        << QStringList{} << QStringList{} << true;
    QTest::addRow("csv only") << one << reportMap(false, true, false, false) << true
                              << "Созданы отчеты агрегации: CSV" << QStringList{"Создан CSV отчет агрегации"}
                              << QStringList{base + ".csv"} << true;
    // XLSX is requested but unavailable. The call still succeeds, and neither the message nor the
    // events mention the skipped format.
    QTest::addRow("writing order, xlsx skipped silently without the capability")
        << one << all << true << "Созданы отчеты агрегации: TXT, JSON, CSV"
        << QStringList{"Создан TXT отчет агрегации", "Создан JSON отчет агрегации", "Создан CSV отчет агрегации"}
        << QStringList{base + ".csv", base + ".json", base + ".txt"} << true;
}

void TestAggregationReports::results()
{
    QFETCH(Boxes, boxes);
    QFETCH(SettingsMap, map);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(QStringList, events);
    QFETCH(QStringList, files);
    QFETCH(bool, folderMade);

    // The last two levels do not exist yet, so finding the folder afterwards proves that
    // `create_reports` made it, parents included.
    const QString folder = TestEnvironment::freshDir(QStringLiteral("results")) + QStringLiteral("/2025/day");
    Harness h(boxes, folder);
    const auto result = h.reports.create_reports(map, 5);
    QCOMPARE(result.first, ok);
    QCOMPARE(result.second, message);
    QCOMPARE(h.events, events);
    QVERIFY(h.console.isEmpty());
    QCOMPARE(QFileInfo::exists(folder), folderMade);
    // A folder that does not exist lists as empty, so this also holds for the rows where nothing
    // is created.
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), files);
}

void TestAggregationReports::filesReadBackByIndependentReaders()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("readers"));
    const Boxes boxes{{"046000000001", {"0104600439931256215Ab,c", "01046\"q\"", "010" + kGs + "93dGVz"}},
                      {QStringLiteral("Короб"), {QStringLiteral("Код"), "00012"}}};
    Harness h(boxes, folder);
    QVERIFY(h.reports.create_reports(reportMap(false, true, true, false), 5).first);

    // QUOTE_NONE makes the reader treat quotes as data. The hook records each object's keys as
    // they appear in the file, because the order would be lost once the output is parsed into a
    // QJsonObject.
    const QString script = QStringLiteral(R"(
import csv, json, sys
base = sys.argv[1]
with open(base + '.csv', 'rb') as f:
    raw_csv = f.read()
with open(base + '.csv', newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f, delimiter='~', quoting=csv.QUOTE_NONE))
with open(base + '.json', 'rb') as f:
    raw = f.read()
keys = []
def hook(pairs):
    keys.append([k for k, _ in pairs])
    return dict(pairs)
doc = json.loads(raw.decode('utf-8'), object_pairs_hook=hook)
print(json.dumps({'csv': rows, 'csv_has_cr': b'\r' in raw_csv, 'json': doc, 'keys': keys,
                  'json_crlf': raw.count(b'\n') == raw.count(b'\r\n'), 'json_ends': raw[-1:].decode()}))
)");
    QByteArray out, err;
    QCOMPARE(TestEnvironment::runPython(script, {folder + "/aggregation_batch_0005_31012025_aggregation"}, &out, &err),
             0);
    const QJsonObject read = QJsonDocument::fromJson(out).object();
    // If the script printed nothing that parses, the object is empty and Python's error output
    // explains why.
    QVERIFY2(!read.isEmpty(), err.constData());

    QJsonArray rows;
    QJsonArray data;
    for (const auto &[box, codes] : boxes) {
        // Each CSV line ends with a separator, so a reader sees a third, empty field: `A~c1~`
        // becomes A, c1 and an empty string.
        for (const QString &code : codes)
            rows.append(QJsonArray{box, code, QString()});
        data.append(QJsonObject{{"aggregation_code", box},
                                {"marking_codes", QJsonArray::fromStringList(codes)},
                                {"count", codes.size()}});
    }
    QCOMPARE(read["csv"].toArray(), rows);
    QCOMPARE(read["csv_has_cr"].toBool(), false);

    const QJsonObject json = read["json"].toObject();
    QCOMPARE(json["batch_number"].toInt(), 5);
    // The harness clock falls on a whole second, and then the fraction is left out entirely
    // instead of being written as zeros.
    QCOMPARE(json["created_at"].toString(), QStringLiteral("2025-01-31T14:30:05"));
    QCOMPARE(json["aggregation_data"].toArray(), data);
    const QJsonArray boxKeys{"aggregation_code", "marking_codes", "count"};
    // The hook runs when an object closes, so the two boxes come first and the enclosing document
    // last.
    QCOMPARE(read["keys"].toArray(),
             (QJsonArray{boxKeys, boxKeys, QJsonArray{"batch_number", "created_at", "aggregation_data"}}));
    // Equal counts of LF and CRLF mean that no line in the JSON ends with a bare LF.
    QVERIFY(read["json_crlf"].toBool());
    QCOMPARE(read["json_ends"].toString(), QStringLiteral("}"));
}

void TestAggregationReports::xlsxReadBackByOpenpyxl()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("xlsx"));
    // `=1+1` would turn into a formula and 00012 into a number if cells were not written as text.
    // Box E and the empty code must leave no row.
    const Boxes boxes{{"046000000001", {"0104600439931256215Ab,c", "=1+1", "010" + kGs + "93"}},
                      {"E", {}},
                      {QStringLiteral("Короб"), {"00012", ""}}};
    Harness h(boxes, folder);
    h.reports.xlsx_available = true;
    const auto result = h.reports.create_reports(reportMap(true, true, true, true), 5);
    QCOMPARE(result.second, QStringLiteral("Созданы отчеты агрегации: XLSX, TXT, JSON, CSV"));
    QCOMPARE(h.events.first(), QStringLiteral("Создан XLSX отчет агрегации"));

    const QString script = QStringLiteral(R"(
import json, re, sys, openpyxl
# openpyxl hands back the workbook's escapes of characters XML cannot hold
# (_x001D_ for the group separator) as they stand; spreadsheet programs decode
# them, and so does this reader.
def text(v):
    return re.sub(r'_x([0-9A-F]{4})_', lambda m: chr(int(m.group(1), 16)), v) if isinstance(v, str) else v
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
cells = [c for row in ws.iter_rows() for c in row]
print(json.dumps({'sheets': wb.sheetnames,
                  'rows': [[text(c.value) for c in row] for row in ws.iter_rows()],
                  'types': sorted({c.data_type for c in cells}),
                  'widths': [ws.column_dimensions['A'].width, ws.column_dimensions['B'].width],
                  'plain': not any(c.font.b or c.fill.fill_type or c.border.left.style for c in cells)}))
)");
    QByteArray out, err;
    QCOMPARE(TestEnvironment::runPython(script, {folder + "/aggregation_batch_0005_31012025_aggregation.xlsx"}, &out, &err),
             0);
    const QJsonObject read = QJsonDocument::fromJson(out).object();
    QVERIFY2(!read.isEmpty(), err.constData());
    QCOMPARE(read["sheets"].toArray(), QJsonArray{QStringLiteral("Агрегация")});
    QCOMPARE(read["rows"].toArray(),
             (QJsonArray{QJsonArray{QStringLiteral("Код агрегата"), QStringLiteral("Код маркировки")},
                         QJsonArray{"046000000001", "0104600439931256215Ab,c"}, QJsonArray{"046000000001", "=1+1"},
                         QJsonArray{"046000000001", "010" + kGs + "93"}, QJsonArray{QStringLiteral("Короб"), "00012"}}));
    // "s" is openpyxl's type for strings. A formula would show up as "f" and a number as "n", so a
    // single entry covers the header and every code.
    QCOMPARE(read["types"].toArray(), QJsonArray{"s"});
    QCOMPARE(read["widths"].toArray(), (QJsonArray{30.0, 50.0}));
    QVERIFY(read["plain"].toBool());
}

void TestAggregationReports::xlsxContinuesOnFurtherSheets()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("xlsx-sheets"));
    Harness h(Boxes{{"B1", {"c1", "c2", "c3"}}, {"B2", {"c4"}}}, folder);
    h.reports.xlsx_available = true;
    // The limit includes the header row, so each sheet takes two codes. Four codes fill two
    // sheets, and box B1 is split, with c3 opening the second one under a repeated header.
    h.reports.xlsx_max_rows = 3;
    QCOMPARE(h.reports.create_reports(reportMap(false, false, false, true), 5).second,
             QStringLiteral("Созданы отчеты агрегации: XLSX"));

    const QString script = QStringLiteral(R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(json.dumps([[ws.title, [list(row) for row in ws.iter_rows(values_only=True)]] for ws in wb.worksheets]))
)");
    QByteArray out, err;
    QCOMPARE(TestEnvironment::runPython(script, {folder + "/aggregation_batch_0005_31012025_aggregation.xlsx"}, &out, &err),
             0);
    const QJsonArray header{QStringLiteral("Код агрегата"), QStringLiteral("Код маркировки")};
    QCOMPARE(QJsonDocument::fromJson(out).array(),
             (QJsonArray{QJsonArray{QStringLiteral("Агрегация"), QJsonArray{header, QJsonArray{"B1", "c1"}, QJsonArray{"B1", "c2"}}},
                         QJsonArray{QStringLiteral("Агрегация (2)"), QJsonArray{header, QJsonArray{"B1", "c3"}, QJsonArray{"B2", "c4"}}}}));
}

void TestAggregationReports::failingWriterInTheMiddle()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("middle"));
    // A directory with the report's name makes opening the TXT file fail, while the other formats
    // can still be written beside it.
    QVERIFY(QDir(folder).mkdir("aggregation_batch_0005_31012025_aggregation.txt"));
    Harness h({{"A", {"c1"}}}, folder);
    const auto result = h.reports.create_reports(reportMap(true, true, true, false), 5);
    // One failed format makes the whole result false, and the message names just that format. The
    // events still show JSON and CSV being written afterwards.
    QCOMPARE(result, std::make_pair(false, QStringLiteral("не записаны форматы: TXT")));
    QCOMPARE(h.events.size(), 3);
    QVERIFY2(h.events[0].startsWith("Ошибка создания TXT отчета агрегации: "), qPrintable(h.events[0]));
    // The text after the prefix depends on the system, so the test only requires that some reason
    // is given.
    QVERIFY(h.events[0].size() > QStringLiteral("Ошибка создания TXT отчета агрегации: ").size());
    QCOMPARE(h.events.mid(1), (QStringList{"Создан JSON отчет агрегации", "Создан CSV отчет агрегации"}));
    QVERIFY(h.console.isEmpty());
    QCOMPARE(readAll(folder + "/aggregation_batch_0005_31012025_aggregation.csv"), QByteArray("A~c1~\n"));
}

void TestAggregationReports::dailyFolderThatCannotBeMade()
{
    const QString root = TestEnvironment::freshDir(QStringLiteral("nofolder"));
    // A regular file stands where a parent directory is needed, so creating the folder below it
    // must fail.
    QFile blocker(root + "/file");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Harness h({{"A", {"c1"}}}, root + "/file/2025");
    const auto result = h.reports.create_reports(reportMap(false, true, false, false), 5);
    QVERIFY(!result.first);
    QVERIFY2(result.second.startsWith("Ошибка создания отчетов агрегации: "), qPrintable(result.second));
    // The failure is reported once as an event, with the same text that is returned. Unlike a
    // single failed format, it also writes to the console.
    QCOMPARE(h.events, QStringList{result.second});
    QVERIFY(!h.console.isEmpty());
}

void TestAggregationReports::batchEndingAfterMidnightGetsItsOwnNames()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("midnight"));
    Harness late({{"A", {"late"}}}, folder, QDateTime(QDate(2025, 2, 1), QTime(0, 5)));
    // The clock says 1 February but the number belongs to 31 January, so the name carries both
    // dates. The second batch has matching dates and gets just one. Both are number 2 in the same
    // folder and would otherwise share a name.
    late.reports.number_date = QDate(2025, 1, 31);
    QVERIFY(late.reports.create_reports(reportMap(false, true, false, false), 2).first);
    Harness ordinary({{"B", {"day"}}}, folder, QDateTime(QDate(2025, 2, 1), QTime(15, 0)));
    ordinary.reports.number_date = QDate(2025, 2, 1);
    QVERIFY(ordinary.reports.create_reports(reportMap(false, true, false, false), 2).first);

    QCOMPARE(readAll(folder + "/aggregation_batch_0002_01022025_31012025_aggregation.csv"), QByteArray("A~late~\n"));
    QCOMPARE(readAll(folder + "/aggregation_batch_0002_01022025_aggregation.csv"), QByteArray("B~day~\n"));
}

// The moc include has to follow the class definition because Q_OBJECT is used in a .cpp file. The
// slot defined below it still runs, since moc works from the declaration in the class.
TESSARIN_TEST_MAIN(TestAggregationReports)
#include "tst_aggregation_reports.moc"

void TestAggregationReports::oneClockReadingAcrossMidnight()
{
    const QString base = TestEnvironment::freshDir(QStringLiteral("midnight"));
    const AggregationMapping mapping = mappingOf({{"A", {"c1"}}});
    // Built without Harness so that `daily_folder` keeps its default and the dated path is really
    // derived from the clock.
    AggregationReports reports(mapping, base, [](const QString &) {});
    reports.xlsx_available = false;
    const QDateTime before = QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 999));
    int readings = 0;
    // The first reading is one millisecond before midnight and any later one falls on 1 January. A
    // second reading inside `create_reports` would therefore show up as a mismatched folder, file
    // name or `created_at`.
    reports.clock = [&] { return (readings++ == 0 ? before : before.addDays(1)).toMSecsSinceEpoch() * 1000; };
    QVERIFY(reports.create_reports(reportMap(false, false, true, false), 4).first);
    const QString path =
        DailyFolder::path_for(base, QDate(2025, 12, 31)) + "/aggregation_batch_0004_31122025_aggregation.json";
    // The folder, the name and the timestamp must all come from the first reading. Its 999 ms
    // appear as .999000 because a nonzero fraction is written with six digits.
    QVERIFY2(readAll(path).contains("\"created_at\": \"2025-12-31T23:59:59.999000\""), readAll(path).constData());
}
