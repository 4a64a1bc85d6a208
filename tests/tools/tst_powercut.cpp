// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDate>
#include <QDeadlineTimer>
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
#include <cstdio>
#include <functional>
#include <random>

#include "CrashStates.h"
#include "FileOpLog.h"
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
// TESSARIN_POWERCUT_STATES sets how many trees are checked, and
// TESSARIN_POWERCUT_SEED the seed of their choice (both printed).
using namespace powercut;

namespace {

constexpr int kDefaultStates = 100;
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
QByteArray seed_journal(const QString &task_file)
{
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODate);
    QJsonObject state{{"aggregation_file_path", task_file},
                      {"aggregation_mapping", QJsonObject()},
                      {"current_aggregation_code", QJsonValue::Null},
                      {"scanned_in_current_aggregation", 0},
                      {"used_codes_count", 0},
                      {"total_codes_count", 12},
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
for i in range(1, 13):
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

const QRegularExpression kReportName(
    QStringLiteral("^(serialization|aggregation)_batch_(\\d+)_(\\d{8})(_aggregation)?\\.(csv|json)$"));

bool is_report(const QString &name)
{
    return kReportName.match(name).hasMatch();
}

// "0001 of 16122026": the batch a report belongs to.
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

} // namespace

class TestPowerCut : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void no_cut_loses_or_doubles_an_acknowledged_code();
};

void TestPowerCut::no_cut_loses_or_doubles_an_acknowledged_code()
{
#ifdef TESSARIN_SANITIZED
    QSKIP("the recorder is preloaded beside the station, which the sanitizer runtimes do not allow; "
          "the normal build runs this test");
#endif
    if (!QFile::exists(TestEnvironment::binary("linesim")))
        QSKIP("the line simulator is not built (no libmodbus)");
    QVERIFY2(QFile::exists(TESSARIN_POWERCUT_RECORDER), "the recorder library is not built");

    const int budget = env_int("TESSARIN_POWERCUT_STATES", kDefaultStates);
    const quint32 seed = quint32(env_int("TESSARIN_POWERCUT_SEED", int(kDefaultSeed)));
    const QDate day = QDate::currentDate();

    const QString root = TestEnvironment::freshDir("powercut");
    const QString app = root + "/app";
    const QString log_path = root + "/ops.log";
    const QString results = root + "/results";
    QVERIFY(QDir().mkpath(app + "/Задания") && QDir().mkpath(app + "/Архив") && QDir().mkpath(results));

    // One simulator for every run, so that every code it sends is new.
    QProcess simulator;
    const QString simulator_log = root + "/linesim.log";
    simulator.setStandardOutputFile(simulator_log);
    simulator.setStandardErrorFile(root + "/linesim.err");
    simulator.start(TestEnvironment::binary("linesim"), {"--camera-port", "0", "--relay-port", "0", "--rate", "40",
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
    QVERIFY2(TestEnvironment::runPython(kTaskFileScript, {task_file}, nullptr, &python_error) == 0,
             python_error.constData());
    const QString daily = BackupManager(app + "/Отчеты").get_current_date_folder();
    QCOMPARE(TestEnvironment::writeFile(app + "/settings.ini", settings_text(camera_port, true, app).toUtf8()), QString());
    QCOMPARE(TestEnvironment::writeFile(app + "/batch_counter.ini",
                                        "[Batch]\r\ndate = " + day.toString("yyyyMMdd").toUtf8() + "\r\nnumber = 1\r\n\r\n"),
             QString());
    const QString seed_name = "backup_" + QTime::currentTime().addSecs(-300).toString("HHmmss") + ".json";
    QCOMPARE(TestEnvironment::writeFile(daily + "/" + seed_name, seed_journal(task_file)), QString());
    const FolderTree initial = FolderTree::read(app);

    const auto environment = [&](bool recorded) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TESSARIN_APP_DIR", app);
        env.insert("TESSARIN_AUTOPILOT", "stdin");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (recorded) {
            env.insert("LD_PRELOAD", TESSARIN_POWERCUT_RECORDER);
            env.insert("TESSARIN_POWERCUT_LOG", log_path);
            env.insert("TESSARIN_POWERCUT_ROOT", app);
        }
        return env;
    };
    const auto launch = [](Station &station, const QProcessEnvironment &env) {
        station.process.setProcessEnvironment(env);
        station.process.setProcessChannelMode(QProcess::MergedChannels);
        station.process.start(TestEnvironment::binary("tessarin"), {});
        return station.process.waitForStarted(10000);
    };

    // The recorded run: recovery of the chosen task file, a batch of some
    // boxes, СТОП, the next СТАРТ with a few codes, and the window closed.
    {
        Station run;
        QVERIFY2(launch(run, environment(true)), qPrintable(run.process.errorString()));
        run.process.write("start\n");
        QVERIFY2(run.wait_for("autopilot: pressed btn_start", 30000), qPrintable(run.output));
        QVERIFY2(run.wait_for([&] { return run.acks() >= 15; }, 30000), qPrintable(run.output));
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

    // Where the console lines stand among the file operations.
    QList<Ack> acks;
    int stop_from = -1, stop_to = -1;
    for (int i = 0; i < ops.size(); ++i) {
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

    // Which trees to check: every distinct one from СТОП to the next СТАРТ
    // while they fit two thirds of the budget, the rest drawn from the batch
    // before and after, all by the seed.
    const QList<CrashStates::State> distinct = states.distinct_states();
    QList<CrashStates::State> in_stop, elsewhere;
    for (const CrashStates::State &state : distinct)
        (state.cut > stop_from && state.cut <= stop_to ? in_stop : elsewhere).append(state);
    std::mt19937 random(seed);
    const auto draw = [&random](QList<CrashStates::State> from, int count) {
        std::shuffle(from.begin(), from.end(), random);
        return from.mid(0, qMax(0, count));
    };
    QList<CrashStates::State> chosen = draw(in_stop, budget * 2 / 3);
    chosen += draw(elsewhere, budget - int(chosen.size()));
    std::sort(chosen.begin(), chosen.end(),
              [](const CrashStates::State &a, const CrashStates::State &b) { return a.cut < b.cut; });
    std::printf("powercut: %lld operations logged, %lld acknowledgements; %lld distinct trees (%lld from СТОП to "
                "the next СТАРТ); checking %lld, seed %u (TESSARIN_POWERCUT_SEED, TESSARIN_POWERCUT_STATES)\n",
                qint64(ops.size()), qint64(acks.size()), qint64(distinct.size()), qint64(in_stop.size()),
                qint64(chosen.size()), seed);
    std::fflush(stdout);

    // The check runs: boxes off (the task file comes back only through a
    // journal), so that every run's СТАРТ and СТОП report whatever it holds
    // and the codes the camera adds.
    const QByteArray check_settings = settings_text(camera_port, false, app).toUtf8();
    QList<Checked> checked;
    for (int n = 0; n < chosen.size(); ++n) {
        Checked result;
        result.index = n;
        result.state = chosen[n];
        for (const Ack &ack : std::as_const(acks))
            if (ack.op < result.state.cut)
                result.acked << ack.code;

        const FolderTree tree = states.build(result.state.cut, result.state.variant);
        result.summary = summarize(tree);
        QVERIFY(QDir(app).removeRecursively());
        const QString written = tree.write(app);
        QVERIFY2(written.isEmpty(), qPrintable(written));
        QCOMPARE(TestEnvironment::writeFile(app + "/settings.ini", check_settings), QString());
        const QString kept = QStringLiteral("%1/%2").arg(results).arg(n, 3, 10, QLatin1Char('0'));
        QVERIFY(QDir().mkpath(kept + "/before") && QDir().mkpath(kept + "/after"));
        for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it)
            if (is_report(file_name(it.key())))
                QCOMPARE(TestEnvironment::writeFile(kept + "/before/" + file_name(it.key()), it.value()), QString());

        Station run;
        QVERIFY2(launch(run, environment(false)), qPrintable(run.process.errorString()));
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
        checked.append(result);
    }
    simulator.terminate();
    simulator.waitForFinished(10000);

    // The reports, read by Python.
    QByteArray out;
    QVERIFY2(TestEnvironment::runPython(kReportScript, {results}, &out, &python_error, 120000) == 0,
             python_error.constData());
    const QJsonObject reports = QJsonDocument::fromJson(out).object();

    int losing = 0, doubled = 0, reused = 0, failed = 0;
    for (Checked &result : checked) {
        evaluate(result, reports.value(QStringLiteral("%1").arg(result.index, 3, 10, QLatin1Char('0'))).toObject());
        losing += result.lost;
        doubled += result.doubled;
        reused += result.reused;
        failed += result.failed;
    }

    // The first failing state of each kind, then others in the order of
    // their cuts, five at most.
    const auto describe = [&states](const Checked &result) {
        return QStringLiteral("cut after op %1 [%2], before op %3 [%4]; %5 kept\n    tree: %6\n    - %7")
            .arg(result.state.cut - 1)
            .arg(states.describe(result.state.cut - 1))
            .arg(result.state.cut)
            .arg(states.describe(result.state.cut), CrashStates::variant_name(result.state.variant), result.summary,
                 result.problems.join(QStringLiteral("\n    - ")));
    };
    QList<const Checked *> shown;
    for (const auto kind : {&Checked::lost, &Checked::doubled, &Checked::reused, &Checked::failed}) {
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
    for (const QString &failure : std::as_const(failures))
        std::printf("failing state: %s\n", failure.toUtf8().constData());
    // Every failing cut in one line: where in the run the faults lie.
    QStringList cuts;
    for (const Checked &result : std::as_const(checked)) {
        if (result.problems.isEmpty())
            continue;
        const CrashStates::Variant variant = result.state.variant;
        cuts << QStringLiteral("%1/%2%3%4%5%6")
                    .arg(result.state.cut)
                    .arg(variant == CrashStates::Variant::None   ? QStringLiteral("none")
                         : variant == CrashStates::Variant::All  ? QStringLiteral("all")
                         : variant == CrashStates::Variant::Torn ? QStringLiteral("torn")
                                                                 : QStringLiteral("torn-old"))
                    .arg(result.lost ? QStringLiteral(" lost") : QString(),
                         result.doubled ? QStringLiteral(" doubled") : QString(),
                         result.reused ? QStringLiteral(" reused") : QString())
                    .arg(result.failed ? QStringLiteral(" station-failed") : QString());
    }
    if (!cuts.isEmpty())
        std::printf("failing cuts (of %lld operations; СТОП at %d, next СТАРТ done at %d): %s\n",
                    qint64(ops.size()), stop_from, stop_to, cuts.join(QStringLiteral(", ")).toUtf8().constData());
    std::fflush(stdout);

    QVERIFY2(day == QDate::currentDate(), "the run crossed midnight; the rebuilt journals belong to another day");
    QVERIFY2(!checked.isEmpty(), "no state was checked");
    QVERIFY2(losing == 0 && doubled == 0 && reused == 0 && failed == 0,
             qPrintable(QStringLiteral("%1 of %2 power-cut states lose acknowledged codes, %3 report codes in two "
                                       "batches, %4 give one batch number to two batches, on %5 the station could "
                                       "not run a batch (failing states above)")
                            .arg(losing)
                            .arg(checked.size())
                            .arg(doubled)
                            .arg(reused)
                            .arg(failed)));
}

TESSARIN_TEST_MAIN(TestPowerCut)
#include "tst_powercut.moc"
