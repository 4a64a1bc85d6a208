// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDate>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <random>

#include "CrashStates.h"
#include "FileOpLog.h"
#include "RunEvents.h"
#include "TestEnvironment.h"
#include "journal/BackupManager.h"

// The station's file operations over a batch with boxes, its СТОП and the next
// СТАРТ are recorded by a preloaded library; from that log every tree a power
// cut could leave is rebuilt (see CrashStates for what survives a cut), and
// the real station is started on a sample of them: it recovers, and СТАРТ and
// СТОП report what it recovered together with a few fresh camera codes. Then
//
//  - every code acknowledged on the console before the cut must be in exactly
//    one batch's reports after the check run's СТОП (not merely in a journal);
//  - no code may be in the reports of two batches;
//  - no batch number may name two batches: a report the cut left must not be
//    replaced by another batch's reports of the same name, and a batch whose
//    reports were all whole at the cut must keep them as they were.
//
// The run is recorded five ways (the rows of the test): by day; with the
// recorder failing some writes and flushes of the journal; with a report's
// flush failing at СТОП; with the wall clock shifted so that the batch runs
// across midnight; and by day with every check run recorded as well, so that
// cuts during its recovery are checked in turn. Each recorded batch runs
// until its journal has folded and switched side-log segments in the
// background.
//
// TESSARIN_POWERCUT_STATES sets how many trees are checked over the
// rows, TESSARIN_POWERCUT_SEED the seed of their choice (both printed), and
// TESSARIN_POWERCUT_ALL=1 checks every distinct tree of every row.
using namespace powercut;

namespace {

constexpr int kDefaultStates = 100;
// Boxes in the task file, three codes to a box: more than a recorded batch fills.
constexpr int kBoxes = 100;
constexpr quint32 kDefaultSeed = 2025;

const QRegularExpression kAck(QStringLiteral("^Обработан код: (\\S+), валидность: да"),
                              QRegularExpression::MultilineOption);

struct Station
{
    QProcess process;
    QString output;

    void read() { output += QString::fromUtf8(process.readAllStandardOutput()); }

    bool wait_for(const std::function<bool()> &done, int timeout_ms)
    {
        QDeadlineTimer deadline(timeout_ms);
        read();
        while (!done() && !deadline.hasExpired() && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(20);
            read();
        }
        return done();
    }
    bool wait_for(const QString &text, int timeout_ms)
    {
        return wait_for([&] { return output.contains(text); }, timeout_ms);
    }
    int acks() const { return int(output.count(QStringLiteral(", валидность: да"))); }

    bool finish(int timeout_ms)
    {
        process.write("quit\n");
        const bool ended = process.waitForFinished(timeout_ms);
        read();
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    ~Station()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

QString settings_text(int camera_port, bool boxes, const QString &app)
{
    // No relay and no scanner: the check needs only codes. Three codes to a
    // box, so that a short batch fills several and stamps the task file.
    return QStringLiteral("[TCP_Camera]\nenabled = True\nip = 127.0.0.1\nport = %1\nseparator = ~\nterminator = |\n\n"
                          "[COM_Scanner]\nenabled = False\n\n"
                          "[Network_Relay]\nenabled = False\nsorter_count = 3\nsorter_use_xlsx = %2\n\n"
                          "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\n"
                          "jtin_value = 04000000000000\nauto_check = False\nnoread_enabled = True\n"
                          "noread_value = NoRead\nbarcode_count_enabled = True\nbarcode_count_value = 1\n"
                          "duplicates_check = True\n\n"
                          "[Folders]\ntasks = %3/Задания\nreports = %3/Отчеты\narchive = %3/Архив\n\n"
                          "[Report]\ntxt = False\ncsv = True\njson = True\nxlsx = False\n\n")
        .arg(camera_port)
        .arg(boxes ? QStringLiteral("True") : QStringLiteral("False"), app);
}

// A journal of a batch with boxes whose task file the operator had chosen
// before a restart: the only way into a batch with boxes without the file
// dialog. No code is in it yet.
QByteArray seed_journal(const QString &task_file, const QDateTime &at)
{
    const QString now = at.toString(Qt::ISODate);
    QJsonObject state{{"aggregation_file_path", task_file},
                      {"aggregation_mapping", QJsonObject()},
                      {"current_aggregation_code", QJsonValue::Null},
                      {"scanned_in_current_aggregation", 0},
                      {"used_codes_count", 0},
                      {"total_codes_count", kBoxes},
                      {"codes_per_aggregation", 3},
                      {"saved_at", now}};
    QJsonObject doc{{"batch_number", 1}, {"created_at", now}, {"codes", QJsonArray()}, {"aggregation_state", state}};
    return QJsonDocument(doc).toJson(QJsonDocument::Indented).replace("\n", "\r\n").trimmed();
}

const char *kTaskFileScript = R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Sheet1"
ws.append(["Надпись на этикетке", "Код агрегата"])
for i in range(1, int(sys.argv[2]) + 1):
    ws.append(["Короб %d" % i, "BOX%04d" % i])
wb.save(sys.argv[1])
)PY";

// Reads every report the check runs kept, with Python's own csv and json:
// {state: {"before"|"after": {file name: {"codes": [...], "error": text}}}}.
const char *kReportScript = R"PY(
import csv, io, json, os, sys
def read(path, name):
    data = open(path, "rb").read()
    error = None
    if b"\0" in data:
        error = "holds NUL bytes (torn)"
        data = data.split(b"\0")[0]
    text = data.decode("utf-8", "replace")
    codes = []
    try:
        if name.endswith("_aggregation.csv"):
            codes = [line.split("~")[1] for line in text.split("\n") if line.count("~") >= 2]
        elif name.endswith(".csv"):
            rows = list(csv.reader(io.StringIO(text, newline="")))
            if not rows or rows[0] != ["Код маркировки"]:
                error = error or "no header"
            codes = [r[0] for r in rows[1:] if r]
        elif name.endswith("_aggregation.json"):
            doc = json.loads(text)
            codes = [c for box in doc["aggregation_data"] for c in box["marking_codes"]]
        else:
            doc = json.loads(text)
            codes = doc["codes"]
            if doc.get("total_codes") != len(codes):
                error = error or "total_codes does not match"
    except Exception as e:
        error = error or ("unreadable: %s" % e)
    return {"codes": codes, "error": error}
out = {}
top = sys.argv[1]
for state in sorted(os.listdir(top)):
    out[state] = {}
    for side in ("before", "after"):
        folder = os.path.join(top, state, side)
        out[state][side] = {n: read(os.path.join(folder, n), n) for n in sorted(os.listdir(folder))} if os.path.isdir(folder) else {}
print(json.dumps(out))
)PY";

// A report's name: the batch number, the day it was written on and, for a
// batch whose number belongs to an earlier day (one stopped after midnight),
// that day too.
const QRegularExpression kReportName(
    QStringLiteral("^(serialization|aggregation)_batch_(\\d+)_(\\d{8}(?:_\\d{8})?)(_aggregation)?\\.(csv|json)$"));

bool is_report(const QString &name)
{
    return kReportName.match(name).hasMatch();
}

// "0001 of 16122026" (or "0001 of 17122026_16122026"): the batch a report
// belongs to.
QString batch_of(const QString &name)
{
    const QRegularExpressionMatch match = kReportName.match(name);
    return match.captured(2) + QStringLiteral(" of ") + match.captured(3);
}

QString file_name(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

QString list(const QStringList &codes, int most = 3)
{
    QStringList shown = codes.mid(0, most);
    if (codes.size() > most)
        shown << QStringLiteral("... (%1 in all)").arg(codes.size());
    return shown.join(QStringLiteral(", "));
}

int env_int(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// A code acknowledged as saved: where its console line stands in the log.
struct Ack
{
    int op;
    QString code;
};

struct Checked
{
    int index = 0;           // position among the checked states
    CrashStates::State state;
    QStringList acked;       // before the cut, and in the check run
    QString summary;         // what the tree held
    QString check_run;       // what went wrong in the check run, if anything
    QHash<QString, QStringList> journals;   // journal left after the check run -> its codes
    QStringList problems;    // filled by the evaluation
    bool lost = false, doubled = false, reused = false, failed = false;
    bool missing_format = false;   // a batch reported without one of the formats asked for
    bool nested = false;           // a cut during the recovery of another check run
    QString where;                 // the cut, in words
    QString tag;                   // the cut, short: "412/torn", "412/all>17/none"
};

// What a tree holds, in a line: the counter, the reports, the journals.
QString summarize(const FolderTree &tree)
{
    QStringList reports, journals;
    QString counter = QStringLiteral("no counter file");
    for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it) {
        const QString name = file_name(it.key());
        if (name == QLatin1String("batch_counter.ini")) {
            const QRegularExpressionMatch number = QRegularExpression(QStringLiteral("number = (\\d+)")).match(QString::fromUtf8(it.value()));
            counter = number.hasMatch() ? QStringLiteral("counter at %1").arg(number.captured(1))
                                        : QStringLiteral("counter file of %1 bytes without a number").arg(it.value().size());
        } else if (is_report(name)) {
            reports << QStringLiteral("%1 (%2 bytes)").arg(name).arg(it.value().size());
        } else if (name.startsWith(QLatin1String("backup_"))) {
            journals << QStringLiteral("%1 (%2 bytes)").arg(name).arg(it.value().size());
        }
    }
    return QStringLiteral("%1; reports: %2; journal files: %3")
        .arg(counter, reports.isEmpty() ? QStringLiteral("none") : reports.join(QStringLiteral(", ")),
             journals.isEmpty() ? QStringLiteral("none") : journals.join(QStringLiteral(", ")));
}

// Judges one checked tree by its reports before and after the check run
// (as Python read them) and the journals left after it.
void evaluate(Checked &result, const QJsonObject &sides)
{
    const QJsonObject before = sides.value("before").toObject();
    const QJsonObject after = sides.value("after").toObject();
    const auto codes_of = [](const QJsonObject &report) {
        QStringList codes;
        for (const QJsonValue &code : report.value("codes").toArray())
            codes << code.toString();
        return codes;
    };

    // A report of the cut's tree replaced by another batch's of the same
    // name: one number for two batches. A batch whose reports were cut
    // short and that the check run continued from its journal may replace
    // them with all it had and more.
    for (auto it = before.begin(); it != before.end(); ++it) {
        const QJsonObject old_report = it.value().toObject();
        if (!old_report.value("error").isNull() || !after.contains(it.key()))
            continue;
        const QStringList old_codes = codes_of(old_report);
        const QStringList new_codes = codes_of(after.value(it.key()).toObject());
        const QSet<QString> now(new_codes.begin(), new_codes.end());
        QStringList dropped;
        for (const QString &code : old_codes)
            if (!now.contains(code))
                dropped << code;
        if (!dropped.isEmpty()) {
            result.reused = true;
            result.problems << QStringLiteral("%1 (%2 codes) was replaced by another batch's report of the same "
                                              "name (%3 codes, without %4 of the earlier)")
                                   .arg(it.key())
                                   .arg(old_codes.size())
                                   .arg(new_codes.size())
                                   .arg(dropped.size());
        }
    }

    // A batch whose four reports (the list and the boxes, CSV and JSON) were
    // all on the disk, whole and agreeing, at the cut was reported: a
    // collector may have taken them. Its reports must stay as they were;
    // written again with other codes, one number names two batches.
    QHash<QString, QStringList> reports_of_batch;
    for (auto it = before.begin(); it != before.end(); ++it)
        reports_of_batch[batch_of(it.key())] << it.key();
    for (auto it = reports_of_batch.cbegin(); it != reports_of_batch.cend(); ++it) {
        QHash<QString, QSet<QString>> sets; // "serialization"/"aggregation" -> codes
        bool whole = it.value().size() == 4;
        for (const QString &name : it.value()) {
            const QJsonObject report = before.value(name).toObject();
            const QStringList codes = codes_of(report);
            const QSet<QString> set(codes.begin(), codes.end());
            const QString kind = name.section(QLatin1Char('_'), 0, 0);
            whole = whole && report.value("error").isNull() && set.size() == codes.size()
                && (!sets.contains(kind) || sets.value(kind) == set);
            sets[kind] = set;
        }
        if (!whole)
            continue;
        for (const QString &name : it.value()) {
            const QStringList old_codes = codes_of(before.value(name).toObject());
            const QStringList new_codes = codes_of(after.value(name).toObject());
            if (after.contains(name)
                && QSet<QString>(old_codes.begin(), old_codes.end()) == QSet<QString>(new_codes.begin(), new_codes.end())
                && old_codes.size() == new_codes.size())
                continue;
            result.doubled = true;
            result.problems << QStringLiteral("batch %1 was reported whole at the cut, and its %2 (%3 codes) %4")
                                   .arg(it.key(), name)
                                   .arg(old_codes.size())
                                   .arg(after.contains(name) ? QStringLiteral("was written again with %1 codes")
                                                                   .arg(new_codes.size())
                                                             : QStringLiteral("is gone"));
        }
    }

    // Which batches hold each code at the end. A batch's serialization
    // report lists all its codes; a box report names codes of its boxes.
    QHash<QString, QSet<QString>> listed_by, named_by;
    QHash<QString, QSet<QString>> listed_in_batch, boxed_in_batch;
    QStringList damaged;
    for (auto it = after.begin(); it != after.end(); ++it) {
        const QJsonObject report = it.value().toObject();
        if (!report.value("error").isNull())
            damaged << QStringLiteral("%1: %2").arg(it.key(), report.value("error").toString());
        const bool boxes = it.key().startsWith(QLatin1String("aggregation_"));
        for (const QString &code : codes_of(report)) {
            named_by[code].insert(batch_of(it.key()));
            if (boxes) {
                boxed_in_batch[batch_of(it.key())].insert(code);
            } else {
                listed_by[code].insert(batch_of(it.key()));
                listed_in_batch[batch_of(it.key())].insert(code);
            }
        }
    }
    // Each format asked for (CSV and JSON) holds a batch's list: a batch
    // reported without one of them has lost its codes for whoever reads that
    // format, and no later СТОП writes it.
    QHash<QString, QSet<QString>> formats_of;
    for (auto it = after.begin(); it != after.end(); ++it)
        formats_of[batch_of(it.key())].insert(it.key().startsWith(QLatin1String("serialization_"))
                                                  ? it.key().section(QLatin1Char('.'), -1)
                                                  : QString());
    for (auto it = formats_of.cbegin(); it != formats_of.cend(); ++it) {
        for (const QString format : {QStringLiteral("csv"), QStringLiteral("json")}) {
            if (it.value().contains(format))
                continue;
            result.missing_format = true;
            result.problems << QStringLiteral("batch %1 was reported without its serialization %2 report")
                                   .arg(it.key(), format.toUpper());
        }
    }

    // Box reports naming codes that their batch's list does not hold
    // belong to another batch of the same number.
    for (auto it = boxed_in_batch.cbegin(); it != boxed_in_batch.cend(); ++it) {
        if (!listed_in_batch.contains(it.key()))
            continue;
        QStringList foreign;
        for (const QString &code : it.value())
            if (!listed_in_batch.value(it.key()).contains(code))
                foreign << code;
        if (!foreign.isEmpty()) {
            std::sort(foreign.begin(), foreign.end());
            result.reused = true;
            result.problems << QStringLiteral("batch %1: its box reports name %2 codes its serialization "
                                              "report does not list (%3): two batches under one number")
                                   .arg(it.key())
                                   .arg(foreign.size())
                                   .arg(list(foreign, 2));
        }
    }
    QSet<QString> in_journals;
    for (auto it = result.journals.cbegin(); it != result.journals.cend(); ++it)
        for (const QString &code : it.value())
            in_journals.insert(code);

    // The check run's СТОП reports what it recovered: a code left only in a
    // journal after it is in no report, and no later start is promised to
    // take it up.
    QStringList lost, twice;
    for (const QString &code : std::as_const(result.acked)) {
        if (!listed_by.value(code).isEmpty())
            continue;
        if (named_by.contains(code))
            lost << code + QStringLiteral(" (left only in a box report)");
        else if (in_journals.contains(code))
            lost << code + QStringLiteral(" (left only in a journal after the check run's СТОП)");
        else
            lost << code;
    }
    for (auto it = named_by.cbegin(); it != named_by.cend(); ++it) {
        if (it.value().size() > 1 || in_journals.contains(it.key())) {
            QStringList where(it.value().begin(), it.value().end());
            std::sort(where.begin(), where.end());
            if (in_journals.contains(it.key()))
                where << QStringLiteral("a journal still on the disk");
            twice << QStringLiteral("%1 (in %2)").arg(it.key(), where.join(QStringLiteral(" and ")));
        }
    }
    std::sort(twice.begin(), twice.end());
    // What was lost or doubled goes first, then why (the replaced reports).
    QStringList found;
    if (!lost.isEmpty()) {
        result.lost = true;
        found << QStringLiteral("lost %1 of %2 acknowledged codes: %3")
                               .arg(lost.size())
                               .arg(result.acked.size())
                               .arg(list(lost));
    }
    if (!twice.isEmpty()) {
        result.doubled = true;
        found << QStringLiteral("%1 codes in two batches' reports (or in one and a journal that will be "
                                          "reported again): %2")
                               .arg(twice.size())
                               .arg(list(twice, 2));
    }
    result.problems = found + result.problems;
    if (!damaged.isEmpty() && !result.problems.isEmpty())
        result.problems << QStringLiteral("damaged reports: ") + damaged.join(QStringLiteral("; "));
    // A station that cannot start a batch on the tree, or does not end
    // cleanly, is a fault of its own: the operator is stuck there.
    if (!result.check_run.isEmpty()) {
        result.failed = true;
        result.problems << QStringLiteral("check run: ") + result.check_run;
    }
}


// What a row of the test records.
struct Scenario
{
    QString faults;          // TESSARIN_POWERCUT_FAIL of the recorded run
    bool midnight = false;   // the batch runs across midnight of a shifted clock
    int rate = 40;           // camera codes a second
    int share = 0;           // percent of the budget
    bool recovery = false;   // the check runs are recorded, and cut in turn
    QString known_fault;     // a station fault this row shows, not yet mended
};

// The moments a row is about: its trees there are checked first.
QList<RunEvents::Moment> focus(const Scenario &scenario)
{
    if (scenario.midnight)
        return {RunEvents::Moment::DayChange};
    if (!scenario.faults.isEmpty())
        return {RunEvents::Moment::IoError};
    return {RunEvents::Moment::Fold, RunEvents::Moment::SegmentSwitch};
}

} // namespace

Q_DECLARE_METATYPE(Scenario)

class TestPowerCut : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void no_cut_loses_or_doubles_an_acknowledged_code_data();
    void no_cut_loses_or_doubles_an_acknowledged_code();
};

void TestPowerCut::no_cut_loses_or_doubles_an_acknowledged_code_data()
{
    QTest::addColumn<Scenario>("scenario");
    QTest::newRow("day") << Scenario{QString(), false, 40, 50};
    // A side-log write and flush and a fold's flush fail once each: the
    // journal writes them again.
    QTest::newRow("disk_faults") << Scenario{QStringLiteral("write:12:EIO:.wal.;sync:20:ENOSPC:.wal.;sync:2:EIO:.json.tmp"),
                                             false, 40, 15};
    // The flush of the batch's CSV list fails at СТОП.
    QTest::newRow("report_fault")
        << Scenario{QStringLiteral("sync:1:EIO:serialization_batch"), false, 40, 10};
    // Started at 23:59:53 of the shifted clock, the batch is stopped after
    // midnight; the check runs continue the same clock, on the next day.
    QTest::newRow("midnight") << Scenario{QString(), true, 10, 15};
    // Cuts while a check run recovers a tree from СТОП or the batch.
    QTest::newRow("recovery") << Scenario{QString(), false, 40, 5, true};
}

void TestPowerCut::no_cut_loses_or_doubles_an_acknowledged_code()
{
#ifdef TESSARIN_SANITIZED
    QSKIP("the recorder is preloaded beside the station, which the sanitizer runtimes do not allow; "
          "the normal build runs this test");
#endif
    QFETCH(Scenario, scenario);
    if (!QFile::exists(TestEnvironment::binary("linesim")))
        QSKIP("the line simulator is not built (no libmodbus)");
    QVERIFY2(QFile::exists(TESSARIN_POWERCUT_RECORDER), "the recorder library is not built");

    const bool every_tree = env_int("TESSARIN_POWERCUT_ALL", 0) != 0;
    const int budget = every_tree ? INT_MAX : env_int("TESSARIN_POWERCUT_STATES", kDefaultStates) * scenario.share / 100;
    const quint32 seed = quint32(env_int("TESSARIN_POWERCUT_SEED", int(kDefaultSeed)));
    const QDate day = QDate::currentDate();

    // The shifted clock: 23:59:53 of today when the station starts (time
    // enough for a start-up on a busy machine before midnight), in whole
    // seconds, for the recorded run and every check run after it.
    qint64 clock_offset = 0, midnight = 0;
    if (scenario.midnight) {
        const QDateTime now = QDateTime::currentDateTime();
        clock_offset = QDateTime(day, QTime(23, 59, 53)).toSecsSinceEpoch() - now.toSecsSinceEpoch();
        midnight = QDateTime(day.addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    }
    const auto station_now = [clock_offset] { return QDateTime::currentDateTime().addSecs(clock_offset); };

    const QString root = TestEnvironment::freshDir(QStringLiteral("powercut_") + QTest::currentDataTag());
    const QString app = root + "/app";
    const QString log_path = root + "/ops.log";
    const QString results = root + "/results";
    QVERIFY(QDir().mkpath(app + "/Задания") && QDir().mkpath(app + "/Архив") && QDir().mkpath(results));

    // One simulator for every run, so that every code it sends is new.
    QProcess simulator;
    const QString simulator_log = root + "/linesim.log";
    simulator.setStandardOutputFile(simulator_log);
    simulator.setStandardErrorFile(root + "/linesim.err");
    simulator.start(TestEnvironment::binary("linesim"),
                    {"--camera-port", "0", "--relay-port", "0", "--rate", QString::number(scenario.rate),
                     "--connect-delay", "0", "--defect-share", "0", "--no-scanner"});
    QVERIFY2(simulator.waitForStarted(10000), qPrintable("linesim did not start: " + simulator.errorString()));
    const auto read_file = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(read_file(simulator_log).contains("linesim ready\n"),
                              qPrintable("linesim is not ready: " + read_file(root + "/linesim.err")), 20000);
    const int camera_port = QRegularExpression(R"(camera listening on [0-9.]+:(\d+))")
                                .match(read_file(simulator_log))
                                .captured(1)
                                .toInt();
    QVERIFY(camera_port > 0);

    // The initial tree: settings, the counter at batch 1, the task file and
    // the journal that chose it.
    const QString task_file = app + "/Задания/task.xlsx";
    QByteArray python_error;
    QVERIFY2(TestEnvironment::runPython(kTaskFileScript, {task_file, QString::number(kBoxes)}, nullptr, &python_error) == 0,
             python_error.constData());
    const QDateTime seeded_at = station_now().addSecs(-300);
    const QString daily = BackupManager(app + "/Отчеты").date_folder(seeded_at.date());
    QCOMPARE(TestEnvironment::writeFile(app + "/settings.ini", settings_text(camera_port, true, app).toUtf8()), QString());
    QCOMPARE(TestEnvironment::writeFile(app + "/batch_counter.ini", "[Batch]\r\ndate = "
                                                                        + seeded_at.date().toString("yyyyMMdd").toUtf8()
                                                                        + "\r\nnumber = 1\r\n\r\n"),
             QString());
    const QString seed_name = "backup_" + seeded_at.time().toString("HHmmss") + ".json";
    QCOMPARE(TestEnvironment::writeFile(daily + "/" + seed_name, seed_journal(task_file, seeded_at)), QString());
    const FolderTree initial = FolderTree::read(app);

    const auto environment = [&](bool recorded) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TESSARIN_APP_DIR", app);
        env.insert("TESSARIN_AUTOPILOT", "stdin");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (recorded) {
            env.insert("TESSARIN_POWERCUT_LOG", log_path);
            env.insert("TESSARIN_POWERCUT_ROOT", app);
            env.insert("TESSARIN_POWERCUT_FAIL", scenario.faults);
        }
        if (recorded || clock_offset != 0) {
            env.insert("LD_PRELOAD", TESSARIN_POWERCUT_RECORDER);
            env.insert("TESSARIN_POWERCUT_CLOCK_OFFSET", QString::number(clock_offset));
            env.insert("TESSARIN_POWERCUT_CLOCK_MIDNIGHT", QString::number(midnight));
        }
        return env;
    };
    const auto launch = [](Station &station, const QProcessEnvironment &env) {
        station.process.setProcessEnvironment(env);
        station.process.setProcessChannelMode(QProcess::MergedChannels);
        station.process.start(TestEnvironment::binary("tessarin"), {});
        return station.process.waitForStarted(10000);
    };
    const auto recorded_events = [&log_path] {
        QList<FileOp> ops;
        QString ignored;
        FileOpLog::read(log_path, &ops, &ignored);
        return RunEvents(ops);
    };

    // The recorded run: recovery of the chosen task file, a batch of boxes
    // until the journal has folded and switched segments (and, across
    // midnight, until a second past it), СТОП, the next СТАРТ with a few
    // codes, and the window closed.
    {
        Station run;
        QVERIFY2(launch(run, environment(true)), qPrintable(run.process.errorString()));
        run.process.write("start\n");
        QVERIFY2(run.wait_for("autopilot: pressed btn_start", 30000), qPrintable(run.output));
        if (scenario.midnight)
            QVERIFY2(station_now().date() == day,
                     "the station took until midnight to start its batch; the batch does not cross midnight");
        const auto long_enough = [&] {
            if (run.acks() < 15 || (scenario.midnight && station_now().addSecs(-1).date() == day))
                return false;
            const RunEvents events = recorded_events();
            return !events.spans(RunEvents::Moment::Fold).isEmpty()
                && !events.spans(RunEvents::Moment::SegmentSwitch).isEmpty();
        };
        QVERIFY2(run.wait_for(long_enough, 40000),
                 qPrintable("the journal did not fold and switch segments while the batch ran:\n" + run.output.right(2000)));
        run.process.write("stop\n");
        QVERIFY2(run.wait_for("autopilot: pressed btn_stop", 30000), qPrintable(run.output));
        const int first_batch = run.acks();
        run.process.write("start\n");
        QVERIFY2(run.wait_for([&] { return run.output.count("autopilot: pressed btn_start") == 2; }, 30000),
                 qPrintable(run.output));
        QVERIFY2(run.wait_for([&] { return run.acks() >= first_batch + 3; }, 30000), qPrintable(run.output));
        QVERIFY2(run.finish(30000), qPrintable(run.output));
    }

    QList<FileOp> ops;
    QString error;
    QVERIFY2(FileOpLog::read(log_path, &ops, &error), qPrintable(error));
    const CrashStates states(app, initial, ops);
    QVERIFY2(states.problems().isEmpty(), qPrintable(states.problems().join('\n')));
    const RunEvents events(ops);
    {
        // The log in words, beside it, for whoever keeps the folder.
        QStringList lines;
        for (int i = 0; i < ops.size(); ++i)
            lines << QStringLiteral("%1 %2").arg(i).arg(states.describe(i));
        QCOMPARE(TestEnvironment::writeFile(root + "/ops.txt", lines.join('\n').toUtf8() + '\n'), QString());
    }

    // Where the console lines stand among the file operations.
    QList<Ack> acks;
    int stop_from = -1, stop_to = -1, faults = 0;
    for (int i = 0; i < ops.size(); ++i) {
        faults += ops[i].kind == Kind::Fault;
        if (ops[i].kind != Kind::Console)
            continue;
        const QString text = QString::fromUtf8(ops[i].data);
        for (auto it = kAck.globalMatch(text); it.hasNext();)
            acks.append({i, it.next().captured(1)});
        if (text.contains("Кнопка СТОП нажата") && stop_from < 0)
            stop_from = i;
        if (text.contains("autopilot: pressed btn_start") && stop_from >= 0 && stop_to < 0)
            stop_to = i;
    }
    QVERIFY2(acks.size() >= 18, qPrintable(QStringLiteral("the log holds %1 acknowledgements; is the recorder "
                                                          "preloaded?").arg(acks.size())));
    QVERIFY2(stop_from >= 0 && stop_to > stop_from, "the log shows СТОП and the next СТАРТ");
    const int expected_faults = scenario.faults.isEmpty() ? 0 : int(scenario.faults.count(';')) + 1;
    QVERIFY2(faults == expected_faults, qPrintable(QStringLiteral("%1 of the %2 calls set to fail were made to fail")
                                                       .arg(faults)
                                                       .arg(expected_faults)));
    if (scenario.midnight) {
        const QList<RunEvents::Span> day_change = events.spans(RunEvents::Moment::DayChange);
        QVERIFY2(day_change.size() == 1 && day_change.first().first < stop_from,
                 "the shifted clock passed midnight while the batch ran");
    }

    // Which trees to check: those at the row's own moments (a third of the
    // budget), those from СТОП to the next СТАРТ (half of what is left), then
    // the rest of the batch before and after, each drawn by the seed.
    const QList<CrashStates::State> distinct = states.distinct_states();
    QList<CrashStates::State> focused, in_stop, elsewhere;
    for (const CrashStates::State &state : distinct) {
        bool at_focus = false;
        for (const RunEvents::Moment moment : focus(scenario))
            at_focus = at_focus || events.at(moment, state.reached);
        (at_focus ? focused : state.cut > stop_from && state.cut <= stop_to ? in_stop : elsewhere).append(state);
    }
    std::mt19937 random(seed);
    const auto draw = [&random](QList<CrashStates::State> from, qint64 count) {
        std::shuffle(from.begin(), from.end(), random);
        return from.mid(0, qMax<qint64>(0, count));
    };
    QList<CrashStates::State> chosen = draw(focused, budget / 3);
    chosen += draw(in_stop, (qint64(budget) - chosen.size()) / 2);
    // Every tree of the recovery row, each with all the cuts of its own
    // recovery, would take hours: there the whole run takes the trees from
    // СТОП to the next СТАРТ and those at a fold or a segment switch.
    if (!(every_tree && scenario.recovery))
        chosen += draw(elsewhere, qint64(budget) - chosen.size());
    // The tree the run ended with (the window closed) is always checked: what
    // the station leaves after a clean end.
    const auto ended = [&distinct](const CrashStates::State &state) { return state.hash == distinct.last().hash; };
    if (!distinct.isEmpty() && std::none_of(chosen.cbegin(), chosen.cend(), ended))
        chosen << distinct.last();
    std::sort(chosen.begin(), chosen.end(),
              [](const CrashStates::State &a, const CrashStates::State &b) { return a.cut < b.cut; });
    std::printf("powercut %s: %lld operations logged, %lld acknowledgements, %d calls made to fail; %lld distinct "
                "trees (%lld at the row's own moments, %lld from СТОП to the next СТАРТ); checking %lld, seed %u "
                "(TESSARIN_POWERCUT_SEED, TESSARIN_POWERCUT_STATES, TESSARIN_POWERCUT_ALL)\n",
                QTest::currentDataTag(), qint64(ops.size()), qint64(acks.size()), faults, qint64(distinct.size()),
                qint64(focused.size()), qint64(in_stop.size()), qint64(chosen.size()), seed);
    std::fflush(stdout);

    // The check runs: boxes off (the task file comes back only through a
    // journal), so that every run's СТАРТ and СТОП report whatever it holds
    // and the codes the camera adds. A shifted clock runs on in them. A run
    // that is itself recorded (`record_to`) gives the tree it started on in
    // `started_on`.
    const QByteArray check_settings = settings_text(camera_port, false, app).toUtf8();
    QList<Checked> checked;
    const auto check = [&](Checked &result, const FolderTree &tree, const QString &record_to, FolderTree *started_on) {
        result.summary = summarize(tree);
        QVERIFY(QDir(app).removeRecursively());
        const QString written = tree.write(app);
        QVERIFY2(written.isEmpty(), qPrintable(written));
        QCOMPARE(TestEnvironment::writeFile(app + "/settings.ini", check_settings), QString());
        if (started_on) {
            *started_on = FolderTree::read(app);
            started_on->born = tree.born;
        }
        const QString kept = QStringLiteral("%1/%2").arg(results).arg(result.index, 4, 10, QLatin1Char('0'));
        QVERIFY(QDir().mkpath(kept + "/before") && QDir().mkpath(kept + "/after"));
        for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it)
            if (is_report(file_name(it.key())))
                QCOMPARE(TestEnvironment::writeFile(kept + "/before/" + file_name(it.key()), it.value()), QString());

        Station run;
        QProcessEnvironment env = environment(false);
        if (!record_to.isEmpty()) {
            env.insert("LD_PRELOAD", TESSARIN_POWERCUT_RECORDER);
            env.insert("TESSARIN_POWERCUT_LOG", record_to);
            env.insert("TESSARIN_POWERCUT_ROOT", app);
        }
        QVERIFY2(launch(run, env), qPrintable(run.process.errorString()));
        run.process.write("start\n");
        if (!run.wait_for("autopilot: pressed btn_start", 30000)) {
            result.check_run = QStringLiteral("the station did not take СТАРТ:\n") + run.output;
        } else {
            // A refused start prints its journal failure (recovery may have
            // printed one of its own before: a journal it could not load);
            // otherwise the camera's codes come within a few hundred
            // milliseconds.
            const qsizetype pressed = run.output.indexOf("autopilot: pressing btn_start");
            run.wait_for([&] { return run.acks() > 0 || run.output.indexOf("Ошибка", pressed) >= 0; }, 15000);
            if (run.acks() == 0)
                result.check_run = QStringLiteral("СТАРТ took no code: ") + run.output.right(600);
            run.process.write("stop\n");
            if (!run.wait_for("autopilot: pressed btn_stop", 30000))
                result.check_run += QStringLiteral("\nСТОП did not end: ") + run.output.right(600);
        }
        if (!run.finish(30000))
            result.check_run += QStringLiteral("\nthe station did not end cleanly: ") + run.output.right(600);
        for (auto it = kAck.globalMatch(run.output); it.hasNext();)
            result.acked << it.next().captured(1);

        for (const QString &path : TestEnvironment::findFiles(app + "/Отчеты", "*")) {
            if (is_report(file_name(path)))
                QVERIFY(QFile::copy(path, kept + "/after/" + file_name(path)));
        }
        for (const QString &path : TestEnvironment::findFiles(app + "/Отчеты", "backup_*.json")) {
            BackupManager reader(app + "/Отчеты");
            const BackupManager::Result loaded = reader.load_backup_file(path);
            result.journals.insert(file_name(path), loaded.first ? reader.codes_buffer : QStringList());
        }
    };
    const auto cut_text = [](const CrashStates &log, const CrashStates::State &state) {
        return QStringLiteral("cut after op %1 [%2], before op %3 [%4]; %5 kept")
            .arg(state.cut - 1)
            .arg(log.describe(state.cut - 1))
            .arg(state.cut)
            .arg(log.describe(state.cut), log.describe(state));
    };
    // In the recovery row the check run of every chosen tree is recorded
    // too, and the trees a cut before its СТАРТ is done could leave (the
    // recovery's own writes) are checked in turn: as many as the tree's share of the
    // budget allows, all of them with TESSARIN_POWERCUT_ALL.
    const int nested_each = scenario.recovery ? (every_tree ? INT_MAX : 2) : 0;
    qint64 nested_distinct = 0;
    QElapsedTimer checking;
    checking.start();
    for (int n = 0; n < chosen.size(); ++n) {
        Checked result;
        result.index = int(checked.size());
        result.state = chosen[n];
        result.where = cut_text(states, chosen[n]);
        result.tag = CrashStates::tag(chosen[n]);
        QStringList acked_before;
        for (const Ack &ack : std::as_const(acks))
            if (ack.op < result.state.cut)
                acked_before << ack.code;
        result.acked = acked_before;
        const FolderTree tree = states.build(result.state);
        const QString nested_log = QStringLiteral("%1/recovery_%2.log").arg(root).arg(n);
        FolderTree started_on;
        check(result, tree, nested_each > 0 ? nested_log : QString(), &started_on);
        if (QTest::currentTestFailed())
            return;
        checked.append(result);
        if (nested_each == 0)
            continue;

        // The cuts of the check run's recovery: start-up and СТАРТ, which
        // takes the journal up and writes it anew, until СТАРТ is done or
        // the first code is acknowledged, so that only what was acknowledged
        // before the first cut counts.
        QList<FileOp> recovery_ops;
        QVERIFY2(FileOpLog::read(nested_log, &recovery_ops, &error), qPrintable(error));
        int pressed = int(recovery_ops.size());
        for (int i = 0; i < recovery_ops.size(); ++i) {
            const QString text = recovery_ops[i].kind == Kind::Console ? QString::fromUtf8(recovery_ops[i].data) : QString();
            if (text.contains("autopilot: pressed btn_start") || kAck.match(text).hasMatch()) {
                pressed = i;
                break;
            }
        }
        const CrashStates recovery(app, started_on, recovery_ops);
        QVERIFY2(recovery.problems().isEmpty(), qPrintable(recovery.problems().join('\n')));
        const QByteArray untouched = started_on.hash();
        QList<CrashStates::State> during;
        for (const CrashStates::State &state : recovery.distinct_states())
            if (state.cut <= pressed && state.hash != untouched)
                during << state;
        nested_distinct += during.size();
        for (const CrashStates::State &state : draw(during, nested_each)) {
            Checked again;
            again.index = int(checked.size());
            again.state = state;
            again.nested = true;
            again.where = QStringLiteral("in the recovery of the tree of %1 (%2), %3")
                              .arg(result.tag, result.where, cut_text(recovery, state));
            again.tag = result.tag + QStringLiteral(">") + CrashStates::tag(state);
            again.acked = acked_before;
            check(again, recovery.build(state), QString(), nullptr);
            if (QTest::currentTestFailed())
                return;
            checked.append(again);
        }
    }
    const qint64 checking_s = checking.elapsed() / 1000;
    simulator.terminate();
    simulator.waitForFinished(10000);

    // The reports, read by Python.
    QByteArray out;
    QVERIFY2(TestEnvironment::runPython(kReportScript, {results}, &out, &python_error, 120000) == 0,
             python_error.constData());
    const QJsonObject reports = QJsonDocument::fromJson(out).object();

    int losing = 0, doubled = 0, reused = 0, failed = 0, missing_format = 0;
    for (Checked &result : checked) {
        evaluate(result, reports.value(QStringLiteral("%1").arg(result.index, 4, 10, QLatin1Char('0'))).toObject());
        losing += result.lost || result.missing_format;
        missing_format += result.missing_format;
        doubled += result.doubled;
        reused += result.reused;
        failed += result.failed;
    }

    // The first failing state of each kind, then others in the order of
    // their cuts, five at most.
    const auto describe = [](const Checked &result) {
        return QStringLiteral("%1\n    tree: %2\n    - %3")
            .arg(result.where, result.summary, result.problems.join(QStringLiteral("\n    - ")));
    };
    QList<const Checked *> shown;
    for (const auto kind : {&Checked::lost, &Checked::missing_format, &Checked::doubled, &Checked::reused,
                            &Checked::failed}) {
        for (const Checked &result : std::as_const(checked)) {
            if (result.*kind) {
                if (!shown.contains(&result))
                    shown << &result;
                break;
            }
        }
    }
    for (const Checked &result : std::as_const(checked))
        if (!result.problems.isEmpty() && shown.size() < 5 && !shown.contains(&result))
            shown << &result;
    std::sort(shown.begin(), shown.end(), [](const Checked *a, const Checked *b) { return a->index < b->index; });
    QStringList failures;
    for (const Checked *result : std::as_const(shown))
        failures << describe(*result);

    std::printf("crash_states_checked: %lld\nstates_losing_acknowledged: %d\nstates_double_reported: %d\n"
                "states_reusing_batch_number: %d\nstates_station_failing: %d\n",
                qint64(checked.size()), losing, doubled, reused, failed);
    // How many distinct trees fall at each moment, and how many of them
    // were checked.
    for (const RunEvents::Moment moment : RunEvents::moments()) {
        qint64 reached = 0, seen = 0;
        for (const CrashStates::State &state : distinct)
            reached += events.at(moment, state.reached);
        for (const Checked &result : std::as_const(checked))
            seen += !result.nested && events.at(moment, result.state.reached);
        std::printf("trees_at_%s: %lld (checked %lld)\n", qPrintable(RunEvents::name(moment)), reached, seen);
    }
    if (scenario.recovery) {
        qint64 seen = 0;
        for (const Checked &result : std::as_const(checked))
            seen += result.nested;
        std::printf("trees_in_recovery: %lld (checked %lld)\n", nested_distinct, seen);
    }
    std::printf("check_runs_s: %lld\n", checking_s);
    for (const QString &failure : std::as_const(failures))
        std::printf("failing state: %s\n", failure.toUtf8().constData());
    // Every failing cut in one line: where in the run the faults lie.
    QStringList cuts;
    for (const Checked &result : std::as_const(checked)) {
        if (result.problems.isEmpty())
            continue;
        cuts << QStringLiteral("%1%2%3%4%5")
                    .arg(result.tag,
                         result.lost ? QStringLiteral(" lost") : result.missing_format ? QStringLiteral(" no-format") : QString(),
                         result.doubled ? QStringLiteral(" doubled") : QString(),
                         result.reused ? QStringLiteral(" reused") : QString(),
                         result.failed ? QStringLiteral(" station-failed") : QString());
    }
    if (!cuts.isEmpty())
        std::printf("failing cuts (of %lld operations; СТОП at %d, next СТАРТ done at %d): %s\n",
                    qint64(ops.size()), stop_from, stop_to, cuts.join(QStringLiteral(", ")).toUtf8().constData());
    std::fflush(stdout);

    QVERIFY2(day == QDate::currentDate(), "the run crossed midnight; the rebuilt journals belong to another day");
    QVERIFY2(!checked.isEmpty(), "no state was checked");
    int lost_codes = 0;
    for (const Checked &result : std::as_const(checked))
        lost_codes += result.lost;
    QVERIFY2(lost_codes == 0 && doubled == 0 && reused == 0 && failed == 0,
             qPrintable(QStringLiteral("%1 of %2 power-cut states lose acknowledged codes, %3 report codes in two "
                                       "batches, %4 give one batch number to two batches, on %5 the station could "
                                       "not run a batch (failing states above)")
                            .arg(lost_codes)
                            .arg(checked.size())
                            .arg(doubled)
                            .arg(reused)
                            .arg(failed)));
    if (!scenario.known_fault.isEmpty())
        QEXPECT_FAIL("", qPrintable(scenario.known_fault), Abort);
    QVERIFY2(missing_format == 0,
             qPrintable(QStringLiteral("on %1 of %2 power-cut states a batch is reported without one of its formats "
                                       "(failing states above)")
                            .arg(missing_format)
                            .arg(checked.size())));
}

TESSARIN_TEST_MAIN(TestPowerCut)
#include "tst_powercut.moc"
