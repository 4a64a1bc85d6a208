// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

#include "TestEnvironment.h"
#include "base/DailyFolder.h"
#include "journal/BackupManager.h"
#include "reports/ReportNames.h"
#include "reports/SerializationReports.h"

namespace {
// Checks the serialization reports from single pieces up to whole runs: the bytes of the TXT, CSV
// and JSON content, the base names, and then the files, messages and events of a complete
// creation. Harness fixes the folder and the clock and collects the event and console lines, so
// that names and stamps can be compared exactly. Where the format matters, Python's csv, json and
// openpyxl read the files back, so the writers are not judged by their own code. The remaining
// tests cover failing writers, a folder that cannot be made, and batches that cross midnight.
const QString kGs = QString(QChar(0x1d));

// The marker keeps a file that cannot be opened apart from an empty one, and shows up in the
// failure text of a comparison.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

SettingsMap reportMap(bool txt, bool csv, bool json, bool xlsx)
{
    return {{QStringLiteral("txt"), txt}, {QStringLiteral("csv"), csv},
            {QStringLiteral("json"), json}, {QStringLiteral("xlsx"), xlsx}};
}

// A local moment plus some microseconds, as the report clock gives it.
qint64 micros(const QDateTime &local, qint64 extra = 0)
{
    // Milliseconds times 1000 leave three free digits for extra: 123 ms with 456 gives the
    // fraction .123456. An extra of 1000 or more would run into the next millisecond.
    return local.toMSecsSinceEpoch() * 1000 + extra;
}

// A creator writing into a folder the test chooses, at a fixed moment, with
// its event and console lines collected.
struct Harness
{
    // The callbacks hold this, so a Harness has to stay where it was built; a copy would still log
    // into the first object.
    explicit Harness(const QString &folder, const QDateTime &now = QDateTime(QDate(2025, 1, 31), QTime(14, 30, 5, 123)),
                     qint64 extra_micros = 456)
        : reports(folder, [this](const QString &line) { events.append(line); })
    {
        // Replaces the lookup by date: the reports go straight into the given folder, whatever day
        // the clock shows.
        reports.daily_folder = [folder] { return folder; };
        // Every reading gives the same moment, by default 2025-01-31 14:30:05.123456, which is why
        // the expected names end in 31012025.
        reports.clock = [now, extra_micros] { return micros(now, extra_micros); };
        reports.console = [this](const QString &line) { console.append(line); };
        // Off by default, so results do not depend on what the build can do; the XLSX tests switch
        // it on themselves.
        reports.xlsx_available = false;
    }
    // Declared before reports, so both lists exist before the callbacks can be called and outlive
    // the object that calls them.
    QStringList events;
    QStringList console;
    SerializationReports reports;
};
} // namespace

class TestSerializationReports : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void oneClockReadingAcrossMidnight();
    void txtAndCsvContent_data();
    void txtAndCsvContent();
    void longCodesQuotedAndEscapedLikePython();
    void jsonContent_data();
    void jsonContent();
    void baseNames_data();
    void baseNames();
    void results_data();
    void results();
    void filesReadBackByIndependentReaders();
    void xlsxReadBackByOpenpyxl_data();
    void xlsxReadBackByOpenpyxl();
    void xlsxContinuesOnFurtherSheets();
    void failingWriterInTheMiddle();
    void everyWriterFailing();
    void dailyFolderThatCannotBeMade();
    void sameNameReplaced();
    void defaultFolderIsTheDailyFolder();
    void batchEndingAfterMidnightKeepsItsReports();
    void createdAtHasTheClocksMicroseconds();
};

void TestSerializationReports::txtAndCsvContent_data()
{
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<QByteArray>("txt");
    QTest::addColumn<QByteArray>("csv");

    const QByteArray header = "\xd0\x9a\xd0\xbe\xd0\xb4 \xd0\xbc\xd0\xb0\xd1\x80\xd0\xba\xd0\xb8\xd1\x80"
                              "\xd0\xbe\xd0\xb2\xd0\xba\xd0\xb8\r\n"; // "Код маркировки"
    QTest::addRow("plain, leading zeros kept")
        << QStringList{"0104600439931256215abc", "0000123"}
        << QByteArray("0104600439931256215abc\r\n0000123\r\n")
        << header + "0104600439931256215abc\r\n0000123\r\n";
    // CSV wraps a field with a comma or quote in quotes and doubles the inner ones: say "hi"
    // becomes "say ""hi""". TXT takes each code as it is.
    QTest::addRow("comma and quote quoted in csv only")
        << QStringList{"a,b", "say \"hi\"", "x"}
        << QByteArray("a,b\r\nsay \"hi\"\r\nx\r\n")
        << header + "\"a,b\"\r\n\"say \"\"hi\"\"\"\r\nx\r\n";
    // A lone CR or LF inside a code is enough to need quotes in CSV, while the line end itself
    // stays CRLF. In TXT such a code cannot be told from two lines.
    QTest::addRow("line breaks quoted in csv")
        << QStringList{"a\rb", "c\nd"}
        << QByteArray("a\rb\r\nc\nd\r\n")
        << header + "\"a\rb\"\r\n\"c\nd\"\r\n";
    // The literals are split after \x1d because a hex escape takes every hex digit that follows,
    // and "91EE" would be read as part of it. The separator and outer blanks call for no quotes.
    QTest::addRow("group separator raw, surrounding blanks kept")
        << QStringList{"010" + kGs + "91EE", " sp "}
        << QByteArray("010\x1d" "91EE\r\n sp \r\n")
        << header + "010\x1d" "91EE\r\n sp \r\n";
    QTest::addRow("cyrillic as utf-8")
        << QStringList{QStringLiteral("Код")}
        << QByteArray("\xd0\x9a\xd0\xbe\xd0\xb4\r\n")
        << header + "\xd0\x9a\xd0\xbe\xd0\xb4\r\n";
}

void TestSerializationReports::txtAndCsvContent()
{
    QFETCH(QStringList, codes);
    QFETCH(QByteArray, txt);
    QFETCH(QByteArray, csv);
    QCOMPARE(SerializationReports::txt_content(codes), txt);
    QCOMPARE(SerializationReports::csv_content(codes), csv);
}

// The codes go to Python as hex, and the CSV and JSON made here as files. The script builds both
// texts again with Python's writers and compares byte by byte.
void TestSerializationReports::longCodesQuotedAndEscapedLikePython()
{
    // Codes of every length up to 45 with the characters that need quoting or
    // escaping at every place, beside Cyrillic and a character outside the
    // basic plane; Python's own csv and json writers give the expected bytes.
    const QList<QString> pieces{"a", "7", ",", "\"", "\\", "\r", "\n", kGs, QString(QChar(0x01)), "\t",
                                QStringLiteral("Ж"), QStringLiteral("\U0001F600"), "/", " "};
    // A fixed seed gives the same codes on every run, so a failure can be repeated.
    QRandomGenerator random(20250131);
    QStringList codes;
    for (int i = 0; i < 400; ++i) {
        QString code;
        // Lengths go round from 1 to 45: i = 0 gives 1, i = 44 gives 45 and i = 45 gives 1 again,
        // so 400 codes cover each length at least eight times.
        const int length = 1 + i % 45;
        // Three picks in four are capital letters, the fourth comes from pieces. The character
        // outside the basic plane takes two UTF-16 units and is added whole, so a code may end one
        // unit longer than length.
        while (code.size() < length)
            code += random.bounded(4) ? QString(QChar(u'A' + random.bounded(26))) : pieces[random.bounded(pieces.size())];
        codes.append(code);
    }
    const QString folder = TestEnvironment::freshDir(QStringLiteral("python"));
    QFile input(folder + "/codes.hex");
    QVERIFY(input.open(QIODevice::WriteOnly));
    // Hex keeps the line breaks and blanks inside codes away from split() in the script. No code
    // is empty, as split() would drop its line and shift the rest.
    for (const QString &code : codes)
        input.write(code.toUtf8().toHex() + "\n");
    input.close();
    QFile csv(folder + "/codes.csv");
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write(SerializationReports::csv_content(codes));
    csv.close();
    QFile json(folder + "/codes.json");
    QVERIFY(json.open(QIODevice::WriteOnly));
    // Batch 1 and midnight of 1 January 2025 are written out in the script's expected text, so the
    // two have to change together.
    json.write(SerializationReports::json_content(1, micros(QDateTime(QDate(2025, 1, 1), QTime(0, 0))), codes));
    // All three files are closed before the script starts; bytes still in a QFile buffer would be
    // missing for Python.
    json.close();

    // In the raw literal, \r\n reaches Python as an escape and not as a line break. StringIO with
    // newline='' leaves CRLF as written, and ensure_ascii=False keeps Cyrillic unescaped. The JSON
    // layout is spelled out by hand, so json.dumps judges only the single strings.
    const QString script = QStringLiteral(R"(
import csv, io, json, sys
folder = sys.argv[1]
codes = [bytes.fromhex(l).decode('utf-8') for l in open(folder + '/codes.hex').read().split()]
buf = io.StringIO(newline='')
w = csv.writer(buf, lineterminator='\r\n')
w.writerow(['Код маркировки'])
for c in codes:
    w.writerow([c])
if open(folder + '/codes.csv', 'rb').read() != buf.getvalue().encode('utf-8'):
    sys.exit('csv differs')
body = ',\r\n'.join('    ' + json.dumps(c, ensure_ascii=False) for c in codes)
expected = ('{\r\n  "batch_number": 1,\r\n  "created_at": "2025-01-01T00:00:00",\r\n  "total_codes": %d,\r\n'
            '  "codes": [\r\n%s\r\n  ]\r\n}' % (len(codes), body))
if open(folder + '/codes.json', 'rb').read() != expected.encode('utf-8'):
    sys.exit('json differs')
)");
    QByteArray err;
    // sys.exit with a text ends Python with code 1, so 0 means that both files matched.
    QCOMPARE(TestEnvironment::runPython(script, {folder}, nullptr, &err), 0);
}

void TestSerializationReports::jsonContent_data()
{
    QTest::addColumn<int>("batch");
    QTest::addColumn<qint64>("createdAt");
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<QByteArray>("expected");

    // 42 ms and 7 further microseconds give .042007: the fraction has six digits with its leading
    // zeros. The text ends at the brace, without a line break.
    QTest::addRow("layout, microseconds")
        << 3 << micros(QDateTime(QDate(2025, 1, 31), QTime(9, 5, 7, 42)), 7) << QStringList{"c1", "c2"}
        << QByteArray("{\r\n"
                      "  \"batch_number\": 3,\r\n"
                      "  \"created_at\": \"2025-01-31T09:05:07.042007\",\r\n"
                      "  \"total_codes\": 2,\r\n"
                      "  \"codes\": [\r\n"
                      "    \"c1\",\r\n"
                      "    \"c2\"\r\n"
                      "  ]\r\n"
                      "}");
    // With no part of a second left, the fraction and its point are dropped, as in Python's
    // isoformat. The batch number is not padded here, unlike in file names.
    QTest::addRow("whole second has no fraction")
        << 12345 << micros(QDateTime(QDate(2024, 12, 1), QTime(23, 59, 59))) << QStringList{"x"}
        << QByteArray("{\r\n  \"batch_number\": 12345,\r\n  \"created_at\": \"2024-12-01T23:59:59\",\r\n"
                      "  \"total_codes\": 1,\r\n  \"codes\": [\r\n    \"x\"\r\n  ]\r\n}");
    QTest::addRow("escapes")
        << 1 << micros(QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0, 1)))
        << QStringList{"q\"b\\s/", "01" + kGs + "93", QString("\n\r\t\b\f") + QChar(0x01) + QChar(0x1f),
                       QStringLiteral("Код\u007f")}
        << QByteArray("{\r\n  \"batch_number\": 1,\r\n  \"created_at\": \"2025-01-01T00:00:00.001000\",\r\n"
                      "  \"total_codes\": 4,\r\n  \"codes\": [\r\n"
                      "    \"q\\\"b\\\\s/\",\r\n"
                      "    \"01\\u001d93\",\r\n"
                      "    \"\\n\\r\\t\\b\\f\\u0001\\u001f\",\r\n"
                      "    \"\xd0\x9a\xd0\xbe\xd0\xb4\x7f\"\r\n"
                      "  ]\r\n}");
}

void TestSerializationReports::jsonContent()
{
    QFETCH(int, batch);
    QFETCH(qint64, createdAt);
    QFETCH(QStringList, codes);
    QFETCH(QByteArray, expected);
    // Compared as bytes and not as parsed JSON, so key order, indentation and CRLF count too.
    QCOMPARE(SerializationReports::json_content(batch, createdAt, codes), expected);
}

void TestSerializationReports::baseNames_data()
{
    QTest::addColumn<int>("batch");
    QTest::addColumn<QDate>("writtenOn");
    QTest::addColumn<QDate>("numberDate"); // invalid: not known
    QTest::addColumn<QString>("serialization");
    QTest::addColumn<QString>("aggregation");

    const QDate jan31(2025, 1, 31);
    // The number is filled up to four digits, 3 to 0003, and the day is written as ddMMyyyy.
    QTest::addRow("zero-filled") << 3 << jan31 << QDate() << "serialization_batch_0003_31012025"
                                 << "aggregation_batch_0003_31012025";
    QTest::addRow("four digits") << 1234 << QDate(2025, 3, 5) << QDate() << "serialization_batch_1234_05032025"
                                 << "aggregation_batch_1234_05032025";
    // Four digits are a least width and not a limit: 12345 is not cut, which would make it share a
    // name with another batch.
    QTest::addRow("five digits in full") << 12345 << jan31 << QDate() << "serialization_batch_12345_31012025"
                                         << "aggregation_batch_12345_31012025";
    // A number from the writing day adds nothing, so an ordinary batch has the same name whether
    // or not its number's date is known.
    QTest::addRow("number of the same day") << 7 << jan31 << jan31 << "serialization_batch_0007_31012025"
                                            << "aggregation_batch_0007_31012025";
    // The writing day comes first and the number's day second: batch 7 of 31 January, written on 1
    // February, ends in 01022025_31012025.
    QTest::addRow("number of the day before")
        << 7 << QDate(2025, 2, 1) << jan31 << "serialization_batch_0007_01022025_31012025"
        << "aggregation_batch_0007_01022025_31012025";
}

void TestSerializationReports::baseNames()
{
    QFETCH(int, batch);
    QFETCH(QDate, writtenOn);
    QFETCH(QDate, numberDate);
    QFETCH(QString, serialization);
    QFETCH(QString, aggregation);
    // The table writes an unknown date as an invalid QDate; the name functions take it as an empty
    // optional.
    const std::optional<QDate> known = numberDate.isValid() ? std::optional<QDate>(numberDate) : std::nullopt;
    QCOMPARE(ReportNames::serialization_base_name(batch, writtenOn, known), serialization);
    QCOMPARE(ReportNames::aggregation_base_name(batch, writtenOn, known), aggregation);
}

void TestSerializationReports::results_data()
{
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<SettingsMap>("map");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("folderMade");

    const QString base = QStringLiteral("serialization_batch_0003_31012025");
    const SettingsMap all = reportMap(true, true, true, true);
    // An empty list is turned down before the daily folder is made, so folderMade is false and
    // nothing is logged.
    QTest::addRow("empty list")
        << QStringList{} << all << false << "Нет данных для создания отчетов сериализации" << QStringList{}
        << QStringList{} << false;
    // Codes of blanks and tabs count as no codes, but have a message of their own. This check also
    // comes before the folder is made.
    QTest::addRow("blank codes only")
        << QStringList{"", "  ", "\t"} << all << false
        << "Нет валидных кодов для создания отчетов сериализации" << QStringList{} << QStringList{} << false;
    // Here the folder does exist afterwards: the formats are looked at only once it has been made.
    QTest::addRow("no format selected")
        << QStringList{"c1"} << reportMap(false, false, false, false) << false
        << "Не выбран ни один формат отчета сериализации" << QStringList{} << QStringList{} << true;
    // Three entries with one blank give a count of 2 in the event.
    QTest::addRow("csv only, blanks dropped from the count")
        << QStringList{"c1", " ", "c2"} << reportMap(false, true, false, false) << true
        << "Созданы отчеты сериализации: CSV" << QStringList{"Создан CSV отчет сериализации: 2 кодов"}
        << QStringList{base + ".csv"} << true;
    // Events follow the writing order TXT, CSV, JSON, while the files are listed by name, so the
    // two lists differ in order. The missing XLSX neither fails the run nor appears in the
    // message.
    QTest::addRow("xlsx skipped silently without the capability")
        << QStringList{"c1"} << all << true << "Созданы отчеты сериализации: TXT, CSV, JSON"
        << QStringList{"Создан TXT отчет сериализации: 1 кодов", "Создан CSV отчет сериализации: 1 кодов",
                       "Создан JSON отчет сериализации: 1 кодов"}
        << QStringList{base + ".csv", base + ".json", base + ".txt"} << true;
    // With the only chosen format unavailable, nothing is left to write, and the answer is the
    // same as for no choice at all.
    QTest::addRow("xlsx alone without the capability")
        << QStringList{"c1"} << reportMap(false, false, false, true) << false
        << "Не выбран ни один формат отчета сериализации" << QStringList{} << QStringList{} << true;
}

void TestSerializationReports::results()
{
    QFETCH(QStringList, codes);
    QFETCH(SettingsMap, map);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(QStringList, events);
    QFETCH(QStringList, files);
    QFETCH(bool, folderMade);

    // Two levels that do not exist yet, so the test can see whether the creation made the folder,
    // its parent included.
    const QString folder = TestEnvironment::freshDir(QStringLiteral("results")) + QStringLiteral("/2025/day");
    Harness h(folder);
    const auto result = h.reports._create_serialization_reports(map, 3, codes);
    QCOMPARE(result.first, ok);
    QCOMPARE(result.second, message);
    QCOMPARE(h.events, events);
    // The console is where writer failures are reported, so any line here means trouble that the
    // result did not show.
    QVERIFY2(h.console.isEmpty(), qPrintable(h.console.join('\n')));
    QCOMPARE(QFileInfo::exists(folder), folderMade);
    // For a folder that was never made the listing is empty, which suits the rows that expect no
    // files.
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), files);
}

void TestSerializationReports::filesReadBackByIndependentReaders()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("readers"));
    // Each code carries something a format could spoil: a comma, quotes, the group separator,
    // Cyrillic, leading zeros or a backslash.
    const QStringList codes{"0104600439931256215Ab,c", "01046004399312562\"q\"", "010" + kGs + "93dGVz",
                            QStringLiteral("Код-маркировки"), "00012", "back\\slash"};
    Harness h(folder);
    // The blank code is passed to the creation only. Everything read back is compared with codes,
    // so the blank must be gone from all three files and from total_codes.
    const auto result = h.reports._create_serialization_reports(reportMap(true, true, true, false), 42,
                                                                codes + QStringList{"   "});
    QVERIFY(result.first);

    // strict=True makes the CSV reader raise an error on bad quoting. The pairs hook notes the
    // keys in file order, which a QJsonObject would lose by sorting them. Equal counts of LF and
    // CRLF mean that no line ends in a bare LF.
    const QString script = QStringLiteral(R"(
import csv, json, sys
base = sys.argv[1]
with open(base + '.csv', newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f, strict=True))
with open(base + '.json', 'rb') as f:
    raw = f.read()
doc = json.loads(raw.decode('utf-8'), object_pairs_hook=lambda pairs: {'keys': [k for k, _ in pairs], **dict(pairs)})
with open(base + '.txt', 'rb') as f:
    txt = f.read().decode('utf-8')
print(json.dumps({'csv': rows, 'json': doc, 'txt': txt.split('\r\n'),
                  'json_ends': raw[-1:].decode(), 'json_crlf': raw.count(b'\n') == raw.count(b'\r\n')}))
)");
    QByteArray out, err;
    QCOMPARE(TestEnvironment::runPython(script, {folder + "/serialization_batch_0042_31012025"}, &out, &err), 0);
    const QJsonObject read = QJsonDocument::fromJson(out).object();
    // Output that is no JSON object parses to an empty one; the script's error text is then shown
    // instead of a row of confusing mismatches.
    QVERIFY2(!read.isEmpty(), err.constData());

    // Every row must come back with exactly one field: an unquoted "Ab,c" would arrive as two.
    QJsonArray expectedRows{QJsonArray{QStringLiteral("Код маркировки")}};
    for (const QString &code : codes)
        expectedRows.append(QJsonArray{code});
    QCOMPARE(read["csv"].toArray(), expectedRows);

    const QJsonObject json = read["json"].toObject();
    QCOMPARE(json["keys"].toArray(), (QJsonArray{"batch_number", "created_at", "total_codes", "codes"}));
    QCOMPARE(json["batch_number"].toVariant(), QVariant(qlonglong(42)));
    // The Harness moment: 123 ms from the time and 456 microseconds from extra_micros.
    QCOMPARE(json["created_at"].toString(), QStringLiteral("2025-01-31T14:30:05.123456"));
    QCOMPARE(json["total_codes"].toInt(), codes.size());
    QCOMPARE(json["codes"].toArray(), QJsonArray::fromStringList(codes));
    QCOMPARE(read["json_ends"].toString(), QStringLiteral("}"));
    QVERIFY(read["json_crlf"].toBool());

    // The last line ends with CRLF too, so splitting leaves one empty piece after the last code.
    QCOMPARE(read["txt"].toArray(), QJsonArray::fromStringList(codes + QStringList{""}));
}

void TestSerializationReports::xlsxReadBackByOpenpyxl_data()
{
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<double>("width");

    // The longest code has 5 characters, and 5 + 2 = 7 is raised to the least width of 15. The
    // header's 14 characters do not count, or the width would be 16. "=1+1" and "00012" also have
    // to stay text.
    QTest::addRow("short codes take the least width") << QStringList{"1", "00012", "=1+1"} << 15.0;
    // The group separator counts as one character, although the workbook stores it as the seven
    // characters _x001D_: 37 + 2 = 39.
    QTest::addRow("longest code plus two")
        << QStringList{"x", "0104600439931256215Ab,c\"q\"" + kGs + "93dGVzdA==", "https://e.x/1"} << 39.0; // 37 characters
    // Twenty letters take 40 bytes in UTF-8, but the width is 20 + 2 = 22.
    QTest::addRow("cyrillic counted in characters") << QStringList{QString(20, QChar(0x0416))} << 22.0;
}

void TestSerializationReports::xlsxReadBackByOpenpyxl()
{
    QFETCH(QStringList, codes);
    QFETCH(double, width);

    const QString folder = TestEnvironment::freshDir(QStringLiteral("xlsx"));
    Harness h(folder);
    // Set after the Harness constructor, which switches the format off.
    h.reports.xlsx_available = true;
    const auto result = h.reports._create_serialization_reports(reportMap(true, true, true, true), 3, codes);
    QCOMPARE(result.second, QStringLiteral("Созданы отчеты сериализации: TXT, CSV, JSON, XLSX"));
    QCOMPARE(h.events.last(), QStringLiteral("Создан XLSX отчет сериализации: %1 кодов").arg(codes.size()));

    // Sends back the values together with their cell types, the column width and the formatting,
    // so that one run of Python serves all the checks below.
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
print(json.dumps({'sheets': wb.sheetnames, 'columns': ws.max_column,
                  'values': [text(c.value) for c in cells], 'types': sorted({c.data_type for c in cells}),
                  'width': ws.column_dimensions['A'].width,
                  'plain': not any(c.font.b or c.fill.fill_type or c.border.left.style for c in cells)}))
)");
    QByteArray out, err;
    QCOMPARE(TestEnvironment::runPython(script, {folder + "/serialization_batch_0003_31012025.xlsx"}, &out, &err), 0);
    const QJsonObject read = QJsonDocument::fromJson(out).object();
    QVERIFY2(!read.isEmpty(), err.constData());
    QCOMPARE(read["sheets"].toArray(), QJsonArray{QStringLiteral("Коды маркировки")});
    QCOMPARE(read["columns"].toInt(), 1);
    QCOMPARE(read["values"].toArray(), QJsonArray::fromStringList(QStringList{QStringLiteral("Код маркировки")} + codes));
    // "s" is openpyxl's type for text. A code "1" stored as a number would add "n", and "=1+1"
    // stored as a formula would add "f".
    QCOMPARE(read["types"].toArray(), QJsonArray{"s"});
    QCOMPARE(read["width"].toDouble(), width);
    // False as soon as one cell is bold, filled or has a left border, so the header must look like
    // the codes.
    QVERIFY(read["plain"].toBool());
}

// A day-long batch can hold more codes than a worksheet has rows: the codes
// go on, in order, on further sheets of the same name, each with its header.
void TestSerializationReports::xlsxContinuesOnFurtherSheets()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("xlsx-sheets"));
    Harness h(folder);
    h.reports.xlsx_available = true;
    // The limit includes the header row, so a sheet holds three codes and seven codes spread as 3,
    // 3 and 1. A small limit spares the test from filling a real worksheet.
    h.reports.xlsx_max_rows = 4;
    const QStringList codes{"c1", "c2", "c3", "c4", "c5", "c6", "c7"};
    const auto result = h.reports._create_serialization_reports(reportMap(false, false, false, true), 3, codes);
    QCOMPARE(result.second, QStringLiteral("Созданы отчеты сериализации: XLSX"));

    const QString script = QStringLiteral(R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(json.dumps([[ws.title, [row[0] for row in ws.iter_rows(values_only=True)]] for ws in wb.worksheets]))
)");
    QByteArray out, err;
    QCOMPARE(TestEnvironment::runPython(script, {folder + "/serialization_batch_0003_31012025.xlsx"}, &out, &err), 0);
    const QString header = QStringLiteral("Код маркировки");
    // The first sheet keeps the bare name and numbering starts with (2). The comparison covers the
    // order of the sheets and of the codes across them.
    QCOMPARE(QJsonDocument::fromJson(out).array(),
             (QJsonArray{QJsonArray{QStringLiteral("Коды маркировки"), QJsonArray{header, "c1", "c2", "c3"}},
                         QJsonArray{QStringLiteral("Коды маркировки (2)"), QJsonArray{header, "c4", "c5", "c6"}},
                         QJsonArray{QStringLiteral("Коды маркировки (3)"), QJsonArray{header, "c7"}}}));
}

void TestSerializationReports::failingWriterInTheMiddle()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("middle"));
    // Something that is not a file holds the CSV report's name.
    QVERIFY(QDir(folder).mkdir("serialization_batch_0003_31012025.csv"));
    Harness h(folder);
    const auto result = h.reports._create_serialization_reports(reportMap(true, true, true, false), 3, {"c1"});
    // The others are written, but a format asked for is missing: the
    // reports have failed, so that the batch is not taken as reported.
    QCOMPARE(result, std::make_pair(false, QStringLiteral("не записаны форматы: CSV")));
    // Events name only the reports that were written: there is no line for CSV, and JSON still
    // follows after the failure.
    QCOMPARE(h.events, (QStringList{"Создан TXT отчет сериализации: 1 кодов",
                                    "Создан JSON отчет сериализации: 1 кодов"}));
    QCOMPARE(h.console.size(), 1);
    QVERIFY2(h.console.first().startsWith("Ошибка создания CSV отчета сериализации: "), qPrintable(h.console.first()));
    // Longer than the bare prefix, so some reason has to stand after the colon.
    QVERIFY(h.console.first().size() > QStringLiteral("Ошибка создания CSV отчета сериализации: ").size());
    QCOMPARE(readAll(folder + "/serialization_batch_0003_31012025.txt"), QByteArray("c1\r\n"));
    QVERIFY(QFileInfo::exists(folder + "/serialization_batch_0003_31012025.json"));
    // The TXT and JSON files and the folder that blocks the CSV name make three; a temporary file
    // left by the failed writer would be a fourth.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 3);
}

void TestSerializationReports::everyWriterFailing()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("allfail"));
    // A folder under each report's name keeps a file from taking that name, so all three writers
    // fail while the daily folder itself is fine.
    for (const char *ext : {".txt", ".csv", ".json"})
        QVERIFY(QDir(folder).mkdir(QStringLiteral("serialization_batch_0003_31012025") + ext));
    Harness h(folder);
    const auto result = h.reports._create_serialization_reports(reportMap(true, true, true, false), 3, {"c1"});
    QCOMPARE(result, std::make_pair(false, QStringLiteral("не записаны форматы: TXT, CSV, JSON")));
    QVERIFY(h.events.isEmpty());
    // One line for each format: a failure does not stop the writers after it, and the lines keep
    // the order TXT, CSV, JSON.
    QCOMPARE(h.console.size(), 3);
    QVERIFY(h.console[0].startsWith("Ошибка создания TXT отчета сериализации: "));
    QVERIFY(h.console[1].startsWith("Ошибка создания CSV отчета сериализации: "));
    QVERIFY(h.console[2].startsWith("Ошибка создания JSON отчета сериализации: "));
}

void TestSerializationReports::dailyFolderThatCannotBeMade()
{
    const QString root = TestEnvironment::freshDir(QStringLiteral("nofolder"));
    // A plain file stands where the parent folder should be, so no folder can be made below it.
    // Unlike a matter of permissions, this holds for an administrator's account too.
    QFile blocker(root + "/file");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Harness h(root + "/file/2025");
    const auto result = h.reports._create_serialization_reports(reportMap(false, true, false, false), 3, {"c1"});
    QVERIFY(!result.first);
    QVERIFY2(result.second.startsWith("Ошибка создания отчетов сериализации: "), qPrintable(result.second));
    // Without a folder the whole run fails, and the event log gets the same text as the caller. A
    // single failing format, by contrast, is reported on the console and in the result, with no
    // event.
    QCOMPARE(h.events, QStringList{result.second});
    QVERIFY(!h.console.isEmpty());
}

void TestSerializationReports::sameNameReplaced()
{
    const QString folder = TestEnvironment::freshDir(QStringLiteral("replace"));
    QFile old(folder + "/serialization_batch_0003_31012025.txt");
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Longer than the new content on purpose: writing over it without cutting the file would leave
    // the old tail behind "new".
    old.write("an older, much longer report of another run\r\n");
    old.close();
    Harness h(folder);
    QVERIFY(h.reports._create_serialization_reports(reportMap(true, false, false, false), 3, {"new"}).first);
    QCOMPARE(readAll(folder + "/serialization_batch_0003_31012025.txt"), QByteArray("new\r\n"));
    // One file in all: the new report took the old name, with no second copy or temporary file
    // beside it.
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 1);
}

void TestSerializationReports::defaultFolderIsTheDailyFolder()
{
    const QString base = TestEnvironment::freshDir(QStringLiteral("daily")) + "/Отчеты";
    // Built without Harness, so that daily_folder and clock keep their defaults and the real day
    // decides the folder.
    SerializationReports reports(base, [](const QString &) {});
    reports.console = [](const QString &) {};
    // Asked for before and after the creation, because midnight may pass in between and the report
    // may then lie in either folder.
    const QString before = BackupManager(base).get_current_date_folder();
    QVERIFY(reports._create_serialization_reports(reportMap(false, true, false, false), 9, {"c"}).first);
    const QString after = BackupManager(base).get_current_date_folder();
    // Only one date is allowed in the name, as number_date is not set here.
    const QRegularExpression name("^serialization_batch_0009_\\d{8}\\.csv$");
    // The second folder is added only when it differs from the first; otherwise the same file
    // would be counted twice.
    const int found = QDir(before).entryList(QDir::Files).filter(name).size()
                      + (after == before ? 0 : QDir(after).entryList(QDir::Files).filter(name).size());
    QCOMPARE(found, 1);
}

void TestSerializationReports::batchEndingAfterMidnightKeepsItsReports()
{
    // The station ran over midnight: batch 2 of 31 January stops at 00:05 on
    // 1 February and is filed under the new day; later that day the counter,
    // restarted at 1, reaches 2 again.
    const QString folder = TestEnvironment::freshDir(QStringLiteral("midnight"));
    const QDate jan31(2025, 1, 31), feb1(2025, 2, 1);
    const SettingsMap map = reportMap(true, true, true, false);

    // Five past midnight on 1 February: the clock gives the new day for the name.
    Harness late(folder, QDateTime(feb1, QTime(0, 5)));
    // The number still belongs to 31 January. Without this date both batches would be named
    // 0002_01022025, and the later one would replace the earlier.
    late.reports.number_date = jan31;
    QVERIFY(late.reports._create_serialization_reports(map, 2, {"late-batch"}).first);

    Harness ordinary(folder, QDateTime(feb1, QTime(15, 0)));
    // The number's day equals the writing day, so this batch gets the plain name.
    ordinary.reports.number_date = feb1;
    QVERIFY(ordinary.reports._create_serialization_reports(map, 2, {"day-batch"}).first);

    QCOMPARE(readAll(folder + "/serialization_batch_0002_01022025_31012025.txt"), QByteArray("late-batch\r\n"));
    QCOMPARE(readAll(folder + "/serialization_batch_0002_01022025.txt"), QByteArray("day-batch\r\n"));
    // Two batches in three formats make six files, so neither batch has replaced a file of the
    // other.
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             (QStringList{"serialization_batch_0002_01022025.csv", "serialization_batch_0002_01022025.json",
                          "serialization_batch_0002_01022025.txt", "serialization_batch_0002_01022025_31012025.csv",
                          "serialization_batch_0002_01022025_31012025.json",
                          "serialization_batch_0002_01022025_31012025.txt"}));
}

void TestSerializationReports::createdAtHasTheClocksMicroseconds()
{
    // The real clock: each stamp lies between the moments taken around its
    // writing, to the microsecond, as an independent reader sees it.
    const QString root = TestEnvironment::freshDir(QStringLiteral("micro"));
    QStringList files;
    QList<std::pair<qint64, qint64>> windows;
    for (int i = 0; i < 5; ++i) {
        // Every round writes r.json, so each needs a folder of its own for all five to last until
        // Python reads them.
        const QString folder = root + QStringLiteral("/%1").arg(i);
        QVERIFY(QDir().mkpath(folder));
        Harness harness(folder);
        // Replaces the fixed moment of the Harness with the real clock, the same function that
        // takes the moments around it.
        harness.reports.clock = [] { return JsonText::now_microseconds(); };
        const qint64 before = JsonText::now_microseconds();
        // Calls the JSON writer directly, with the folder and base name given, so little besides
        // the stamp lies between the two moments.
        QVERIFY(harness.reports._create_serialization_json_report(folder, QStringLiteral("r"), {"c"}, 1));
        windows.append({before, JsonText::now_microseconds()});
        files.append(folder + QStringLiteral("/r.json"));
    }
    QByteArray out, err;
    // The paths arrive as sys.argv[1:] and the stamps are printed in that order, so stamps[i]
    // belongs to windows[i].
    QCOMPARE(TestEnvironment::runPython(QStringLiteral("import json, sys\n"
                                                       "print(json.dumps([json.load(open(p, encoding='utf-8'))['created_at']"
                                                       " for p in sys.argv[1:]]))\n"),
                                        files, &out, &err),
             0);
    const QJsonArray stamps = QJsonDocument::fromJson(out).array();
    QCOMPARE(stamps.size(), 5);
    // Becomes true once a stamp has something other than 000 in its last three digits, that is, a
    // part finer than a millisecond.
    bool sub_millisecond = false;
    for (int i = 0; i < stamps.size(); ++i) {
        const QString stamp = stamps[i].toString();
        // A stamp on a whole second has no fraction; any other has six digits.
        const QString fraction = stamp.mid(20);
        // Either 19 characters up to the seconds, or a point at index 19 and six digits after it,
        // 26 in all.
        QVERIFY2(stamp.size() == 19 || (stamp.at(19) == QLatin1Char('.') && fraction.size() == 6), qPrintable(stamp));
        // The first 19 characters carry no zone and are read as local time, which is how the
        // report writes them.
        const qint64 whole = QDateTime::fromString(stamp.left(19), Qt::ISODate).toMSecsSinceEpoch() * 1000;
        // The six digits are already microseconds: .042007 adds 42007. An empty fraction is a
        // whole second and adds nothing.
        const qint64 moment = whole + (fraction.isEmpty() ? 0 : fraction.toLongLong());
        QVERIFY2(moment >= windows[i].first && moment <= windows[i].second, qPrintable(stamp));
        sub_millisecond = sub_millisecond || !(fraction.isEmpty() || fraction.endsWith(QLatin1String("000")));
    }
    // A clock that only counts milliseconds would end every fraction in 000. One finer stamp in
    // five is enough, since a real one may end in 000 by chance.
    QVERIFY(sub_millisecond);
}

TESSARIN_TEST_MAIN(TestSerializationReports)
#include "tst_serialization_reports.moc"

void TestSerializationReports::oneClockReadingAcrossMidnight()
{
    // The clock passes midnight while the reports are written: folder, name
    // and created_at all come from the first reading.
    const QString base = TestEnvironment::freshDir(QStringLiteral("midnight"));
    // Built without Harness, which would fix the folder: here daily_folder keeps its default, so
    // the folder has to follow from the clock reading.
    SerializationReports reports(base, [](const QString &) {});
    reports.xlsx_available = false;
    const QDateTime before = QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 999));
    int readings = 0;
    // Only the first reading gives 31 December; later ones are a whole day on. A second reading
    // used for the folder, name or stamp would show 1 January 2026. With 999 ms and 999 further
    // microseconds the fraction is .999999.
    reports.clock = [&] { return micros(readings++ == 0 ? before : before.addDays(1), 999); };
    QVERIFY(reports._create_serialization_reports(reportMap(false, false, true, false), 4, {"A"}).first);
    // The path joins the folder and the name expected for 31 December, so a file filed under any
    // other day is not found.
    const QString path = DailyFolder::path_for(base, QDate(2025, 12, 31)) + "/serialization_batch_0004_31122025.json";
    // If the file is not there, readAll's marker lacks the stamp, so the check fails and prints
    // "<missing>".
    QVERIFY2(readAll(path).contains("\"created_at\": \"2025-12-31T23:59:59.999999\""), readAll(path).constData());
}
