// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSemaphore>
#include <QTableWidget>
#include <QtTest>
#include <atomic>
#include <memory>

#include "ConsoleCapture.h"
#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "devices/DataSignals.h"
#include "devices/RelayActuators.h"
#include "journal/BackupManager.h"
#include "ui/MarkingTable.h"
#include "xlsx/XlsxWriter.h"

namespace {
// The 14 digits that code() puts after "01" and that set_up() gives the JTIN check as its expected
// value. A line with other digits in that place is refused by the check even when its length is
// right.
const QString jtin = QStringLiteral("04601234567890");
// Heading of the third column in the task sheet. A time in that column marks the box as used, an
// empty cell leaves it available.
const QString kUsed = QStringLiteral("Использован");

// 20-character marking codes that differ in their last characters.
QString code(int n)
{
    // "01", 14 JTIN digits and a number padded to four digits make 20 characters, so code(7) ends
    // in "0007". The width is a minimum: a number above 9999 would lengthen the code and fail the
    // length check.
    return QStringLiteral("01%1%2").arg(jtin).arg(n, 4, 10, QLatin1Char('0'));
}

// "A=c1,c2;B=" in entry order, codes by their number.
QString mapping_text(const AggregationMapping &mapping)
{
    // Gives the whole mapping as one line, so that a single comparison covers the boxes, their
    // order and the codes inside them.
    QStringList boxes;
    for (const auto &[box, codes] : mapping.entries()) {
        QStringList numbers;
        // The last four characters are the padded number, so a code ending in "0003" is written as
        // 3.
        for (const QString &c : codes)
            numbers << QString::number(c.right(4).toInt());
        // A box with an entry but no codes still appears, as in "A=1,2,3;B=". This keeps an empty
        // entry distinct from a missing one.
        boxes << box + QLatin1Char('=') + numbers.join(QLatin1Char(','));
    }
    return boxes.join(QLatin1Char(';'));
}

// A running batch in a real window: checks on (length 20, JTIN, duplicates),
// the column in use but its commands held back, so each sounding shows as two
// pending relay commands. With boxes, a task file of those boxes ("D" used in
// an earlier batch) is loaded, aggregation is on and the first box is current.
// set_up() returns what could not be set up, empty when the station is ready.
struct Station
{
    // Declared before the window, which keeps using it through the pointer given to its
    // constructor. Members are destroyed in reverse order, so the window goes first and the
    // prompter outlives it.
    ScriptedPrompter prompts;
    std::unique_ptr<MainWindow> window;
    QString root;
    // Row in the events table where the next new_events() starts. set_up(), mode() and
    // new_events() move it to the end of the table, which hides the earlier lines.
    int mark = 0;

    // Problems are returned as text because QCOMPARE on failure only leaves the function it stands
    // in. The test compares the result with an empty string, so it stops and shows the reason.
    QString set_up(const QString &name, const QStringList &boxes = {}, int per_box = 3, bool journal = true,
                   bool use_xlsx = true)
    {
        root = TestEnvironment::freshDir(name);
        QFile settings(TestEnvironment::appDir() + QStringLiteral("/settings.ini"));
        // One arg(root) fills all three "%1" places. The reports folder written here is the one
        // journal_codes() later gives to its own reader.
        const QByteArray folders = QStringLiteral("[Folders]\r\nreports = %1/reports\r\ntasks = %1\r\narchive = %1/archive\r\n")
                                       .arg(root)
                                       .toUtf8();
        // Writes are buffered, so a full or failing disk may show up only at the flush. Without
        // these checks the window would be built on incomplete settings.
        if (!settings.open(QIODevice::WriteOnly | QIODevice::Truncate) || settings.write(folders) != folders.size()
            || !settings.flush())
            return settings.fileName() + QStringLiteral(": ") + settings.errorString();
        settings.close();

        // The folders are on disk by now. The check and relay settings below are then set in the
        // window directly, so they do not depend on the settings file.
        window = std::make_unique<MainWindow>(&prompts);
        // These values fit code(): 20 characters, the shared JTIN and ";" between the codes of one
        // camera message. Tests that need another rule change single entries after set_up().
        window->checks_settings = SettingsMap{
            {"length_enabled", true}, {"length_value", 20},     {"jtin_enabled", true},
            {"jtin_value", jtin},     {"noread_enabled", true}, {"noread_value", "NoRead"},
            {"duplicates_check", true}, {"auto_check", false},  {"tcp_separator", ";"}};
        // The long siren delay keeps the commands pending while a test runs, and sirens() counts
        // them there. The sorter count is the fill size: with per_box 3 the third code completes a
        // box.
        window->relay_settings = SettingsMap{{"enabled", true},
                                             {"siren_enabled", true},
                                             {"siren_delay", 600000},
                                             {"sorter_use_xlsx", !boxes.isEmpty() && use_xlsx},
                                             {"sorter_count", per_box}};
        if (!boxes.isEmpty()) {
            // The first row holds the headings. The boxes follow it, and aggregation_data.at(0) is
            // the first box, not the heading row.
            XlsxSheet sheet{QStringLiteral("Sheet1"), {{"Надпись на этикетке", "Код агрегата", kUsed}}, {}, true};
            // An empty string in boxes gives a row with a label but no box code, which
            // replacementSkipsRowsWithoutBoxCode() relies on.
            for (const QString &box : boxes)
                sheet.rows.append({QStringLiteral("label ") + box, box,
                                   box == QLatin1String("D") ? QStringLiteral("2026-01-01 00:00:00") : QString()});
            const QString task = root + QStringLiteral("/task.xlsx");
            if (const auto written = XlsxWriter::write_workbook(task, {sheet}); !written.first)
                return QStringLiteral("task file: ") + written.second;
            // The mark is still 0 here, so new_events() returns everything the window has logged
            // so far, including the reason for a failed load.
            if (!manager().load_aggregation_file(task))
                return QStringLiteral("task file not loaded: ") + new_events().join(QLatin1Char('\n'));
            // With use_xlsx false the task file is loaded but aggregation is off. Box codes are
            // then known to the file, yet scanned lines are judged as marking codes.
            manager().active = use_xlsx;
            // Makes the first unused box current. With "D" as the only box there is none to take,
            // and the batch starts without a current box.
            manager().get_next_aggregation_code();
        }
        if (journal) {
            if (const auto started = window->_initialize_backup(1); !started.first)
                return QStringLiteral("journal: ") + started.second;
        } else {
            // Without a journal, journalled() returns at once, and journal_codes() must not be
            // called because it uses the backup manager without checking it.
            window->backup_manager.reset();
        }
        // The batch is put into the running state by hand, once journal and boxes are ready. Lines
        // that arrive while this flag is false are ignored.
        window->is_running = true;
        // Set last, so that the events of the set-up do not show up in the first new_events() of a
        // test.
        mark = window->events_table->rowCount();
        return {};
    }

    AggregationManager &manager() { return *window->aggregation_manager; }
    void mode(QPushButton *button)
    {
        // Switches the mode through the button, as an operator would. The mark then moves past
        // whatever the switch logged and past earlier events that were not read, such as those of
        // a preceding camera() call.
        button->setChecked(true);
        mark = window->events_table->rowCount();
    }
    // Calls the window's handler directly, so the line is handled before scan() returns. Only
    // linesArriveThroughTheSignalHub() takes the route through the signal.
    void scan(const QString &line) { window->_on_scanner_data(line); }
    void camera(const QString &message) { window->_on_camera_data(message); }
    // Each sounding leaves two commands pending, so two pending commands make one siren and four
    // make two.
    int sirens() const { return window->relay_actuators->pending_commands() / 2; }
    // Waits for the journal: the lines that promise a saved change come then.
    void journalled()
    {
        if (window->backup_manager)
            window->backup_manager->wait_until_journalled();
    }
    QStringList new_events()
    {
        // Each call uses up what it returns: a second call gives only the lines logged since the
        // first. A call whose result is ignored therefore serves to drop earlier events.
        QStringList out;
        for (int row = mark; row < window->events_table->rowCount(); ++row)
            out << window->events_table->item(row, 1)->text();
        mark = window->events_table->rowCount();
        return out;
    }
    QStringList marking_rows() const
    {
        // One string per row, in the form "code | status". Tests compare the whole list before and
        // after a scan to show that no row was added, removed or rewritten.
        QStringList out;
        for (int row = 0; row < window->marking_table->rowCount(); ++row)
            out << window->marking_table->rows().text(row, 1) + " | " + window->marking_table->rows().text(row, 2);
        return out;
    }
    QString counters() const
    {
        // Joins the three label texts as the operator sees them, in the order correct, added,
        // removed.
        return QStringList{window->lbl_correct->text(), window->lbl_added->text(), window->lbl_removed->text()}
            .join(QStringLiteral(", "));
    }
    // What an independent reader of the journal file finds.
    QStringList journal_codes(QString *current_box = nullptr) const
    {
        // What a power cut would leave once the queued changes are flushed.
        window->backup_manager->wait_until_journalled();
        // A second manager reads the file from disk, so the result shows what was saved and not
        // what the window holds in memory.
        BackupManager reader(root + QStringLiteral("/reports"));
        // An unreadable file gives a marker instead of an empty list. Otherwise a test that
        // expects no codes would pass on a broken journal.
        if (!reader.load_backup_file(*window->backup_manager->backup_file_path).first)
            return {QStringLiteral("<unreadable>")};
        // Cleared first, so that a journal without a current box gives an empty string and not the
        // caller's old value. The type is checked as well, since the entry may hold something
        // other than a string.
        if (current_box) {
            *current_box = QString();
            if (reader.aggregation_state && reader.aggregation_state->contains("current_aggregation_code")
                && (*reader.aggregation_state)["current_aggregation_code"].is_string())
                *current_box = QString::fromStdString(
                    (*reader.aggregation_state)["current_aggregation_code"].get<std::string>());
        }
        return reader.codes_buffer;
    }
};
} // namespace

// Drives a real window with scanned lines and compares everything an operator or a later restart
// could see: events, counters, marking rows, box mapping, sirens and the journal on disk. Each
// test builds its own Station, brings in codes through the camera, picks a mode and then scans.
// The order matters, because mode() hides the events logged before it. With no mode button
// pressed, a scan is handled in info mode. Slots ending in _data supply the rows for the test of
// the same name, which runs once per row.
class TestScannerModes : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void linesOutsideARunningBatchLeaveNoTrace_data();
    void linesOutsideARunningBatchLeaveNoTrace();
    void infoModeReportsWithoutChanging_data();
    void infoModeReportsWithoutChanging();
    void refusalsSoundTheColumnAndChangeNothing_data();
    void refusalsSoundTheColumnAndChangeNothing();
    void plainAddWithoutDuplicatesCheckAddsAgain();
    void addIntoBoxThatCompletesIt();
    void addAfterBoxesRanOut();
    void replacement_data();
    void replacement();
    void replacementChoosesTheNextSwitch();
    void replacementSkipsRowsWithoutBoxCode();
    void removeBoxThroughOneOfItsCodes();
    void removeBoxThroughItsBoxCode();
    void boxCodeWithPercentSignsIsShownAsItIs_data();
    void boxCodeWithPercentSignsIsShownAsItIs();
    void addWithoutCurrentBoxHandsOutNoBox_data();
    void addWithoutCurrentBoxHandsOutNoBox();
    void plainRemove_data();
    void plainRemove();
    void savedLinesWaitForTheDisk_data();
    void savedLinesWaitForTheDisk();
    void cameraKeepsRunningWhileAQuestionIsOpen();
    void autoCheckLearnsFromMarkingCodesOnly();
    void linesArriveThroughTheSignalHub();
};

void TestScannerModes::linesOutsideARunningBatchLeaveNoTrace_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("button");
    // The buttons are given by object name, because the rows are built before any window exists.
    QTest::addRow("stopped, info") << "stopped" << "btn_info";
    QTest::addRow("paused by the operator, add") << "paused" << "btn_add";
    QTest::addRow("paused by the line stop, remove") << "stopline" << "btn_remove";
}

void TestScannerModes::linesOutsideARunningBatchLeaveNoTrace()
{
    QFETCH(QString, state);
    QFETCH(QString, button);
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("gate")), QString());
    // Accepted while the batch still runs. Code 1 is then known and code 2 is new, so a line that
    // slipped through would have something to report, remove or add.
    s.camera(code(1));
    s.mode(s.window->findChild<QPushButton *>(button));
    // The three states differ in their flags: "stopped" clears is_running, the others set
    // is_paused, and "stopline" also sets paused_by_stopline.
    if (state == QLatin1String("stopped"))
        s.window->is_running = false;
    else
        s.window->is_paused = true;
    s.window->paused_by_stopline = state == QLatin1String("stopline");
    // In a running batch even refused lines are added to this list. That makes it the most
    // sensitive sign that the gate let something through.
    const QStringList before = s.window->all_serialization_codes.to_list();

    s.scan(code(1));
    s.scan(code(2));

    QCOMPARE(s.new_events(), QStringList());
    QCOMPARE(s.window->all_serialization_codes.to_list(), before);
    // Only code 1 from the camera: adding code 2 would give 2, removing code 1 would give 0.
    QCOMPARE(s.window->scanned_codes.size(), 1);
    QCOMPARE(s.sirens(), 0);
    QVERIFY(s.prompts.shown.isEmpty());
}

void TestScannerModes::infoModeReportsWithoutChanging_data()
{
    QTest::addColumn<bool>("task");
    QTest::addColumn<bool>("use_xlsx");
    QTest::addColumn<QString>("before"); // "camera" accepts code 1, "timed"/"untimed" only mark it scanned
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected"); // %T: the code's recorded time

    // The rows follow the order of the questions asked about a line: is it a box code, was it
    // scanned, is it in a box, would it pass the checks. The task and use_xlsx columns decide
    // which of these apply.
    const QString c1 = code(1);
    QTest::addRow("no aggregation, accepted by the camera")
        << false << false << "camera" << c1 << "Код уже отсканирован в %T";
    QTest::addRow("no aggregation, accepted without a time")
        << false << false << "untimed" << c1 << "Код уже отсканирован в неизвестно";
    QTest::addRow("not scanned, passes") << false << false << "" << c1 << "Код не отсканирован, но проходит проверки";
    QTest::addRow("not scanned, fails")
        << true << true << "" << "0123" << "Код не отсканирован и НЕ проходит проверки: длина 4 вместо 20";
    QTest::addRow("aggregation, in a box")
        << true << true << "camera" << c1 << "Код отсканирован, находится в агрегате A";
    // "timed" marks the code as scanned without passing the camera, so no box receives it. This is
    // how a scanned code can be missing from the mapping.
    QTest::addRow("aggregation, scanned but in no box")
        << true << true << "timed" << c1 << "Код отсканирован в %T, но не найден в агрегации";
    // Box A holds code 1 here but is not complete, and a box counts as used only once it is
    // filled.
    QTest::addRow("box being filled counts as available")
        << true << true << "camera" << "A" << "Код еще не используется";
    // D is used according to the task file but has no codes in this batch, hence 0 of the 3 set by
    // per_box.
    QTest::addRow("box used in an earlier batch") << true << true << "" << "D" << "Код используется, наполнение 0/3";
    // With aggregation off, "B" is not recognised as a box and is checked like a marking code,
    // which it cannot pass.
    QTest::addRow("box code with aggregation off")
        << true << false << "" << "B" << "Код не отсканирован и НЕ проходит проверки";
}

void TestScannerModes::infoModeReportsWithoutChanging()
{
    QFETCH(bool, task);
    QFETCH(bool, use_xlsx);
    QFETCH(QString, before);
    QFETCH(QString, line);
    QFETCH(QString, expected);

    Station s;
    QCOMPARE(s.set_up(QStringLiteral("info"), task ? QStringList{"A", "B", "C", "D"} : QStringList(), 3, true, use_xlsx), QString());
    // The camera path also fills the current box and the journal. The direct insert touches only
    // the set of scanned codes, and for "timed" the recorded time as well.
    if (before == QLatin1String("camera"))
        s.camera(code(1));
    else if (!before.isEmpty())
        s.window->scanned_codes.insert(code(1));
    if (before == QLatin1String("timed"))
        s.window->scanned_codes_with_time.insert(code(1), QStringLiteral("01:02:03"));
    // No mode button is pressed in this test, so the camera's events have to be dropped here
    // instead of by mode().
    s.new_events();
    const QStringList rows = s.marking_rows();
    const QString counters = s.counters();
    const QString mapping = mapping_text(s.manager().aggregation_mapping);
    const QStringList journal = s.journal_codes();

    // Has to exist before the scan, since it can only collect lines printed while it is alive.
    ConsoleCapture console;
    s.scan(line);

    // The time of a camera code is not known in advance, so it is read back from the window and
    // put in place of %T. Rows without %T are compared as they stand.
    QCOMPARE(s.new_events(),
             QStringList{QString(expected).replace(QStringLiteral("%T"), s.window->scanned_codes_with_time.value(code(1)))});
    QVERIFY(console.lines().contains(QStringLiteral("Данные от сканера в режиме ИНФО: ") + line));
    // The line is recorded whatever it was: a known code, a box code or a text that fails the
    // checks.
    QVERIFY(s.window->all_serialization_codes.contains(line));
    QCOMPARE(s.sirens(), 0);
    QCOMPARE(s.marking_rows(), rows);
    QCOMPARE(s.counters(), counters);
    QCOMPARE(mapping_text(s.manager().aggregation_mapping), mapping);
    QCOMPARE(s.journal_codes(), journal);
}

void TestScannerModes::refusalsSoundTheColumnAndChangeNothing_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("task");
    QTest::addColumn<bool>("use_xlsx");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected");

    // Code 1 was accepted by the camera before each line.
    QTest::addRow("add, duplicate") << "btn_add" << false << false << code(1) << "Код не добавлен: дубликат";
    // "0123" has 4 characters, so the message names 4 against the required 20.
    QTest::addRow("add, too short") << "btn_add" << false << false << "0123" << "Код не добавлен: длина 4 вместо 20";
    QTest::addRow("add, box code with aggregation off")
        << "btn_add" << true << false << "B" << "Код не отсканирован и НЕ проходит проверки";
    QTest::addRow("add into box, already scanned") << "btn_add" << true << true << code(1) << "Код уже отсканирован";
    // "01", 14 nines and "0002" make 20 characters. The length check passes, and the refusal can
    // only come from the JTIN.
    QTest::addRow("add into box, wrong JTIN")
        << "btn_add" << true << true << QStringLiteral("0199999999999999") + "0002"
        << "Код не добавлен: JTIN 99999999999999 вместо 04601234567890";
    QTest::addRow("add, used box code") << "btn_add" << true << true << "D" << "Код агрегации уже используется";
    QTest::addRow("remove, never accepted") << "btn_remove" << false << false << code(2) << "Код не найден для удаления";
    // C is in the task file, but the mapping gets an entry only when a box becomes current or
    // receives codes. A box that was not started in this batch has nothing to remove.
    QTest::addRow("remove, box code with no entry") << "btn_remove" << true << true << "C" << "Код агрегации не найден";
    QTest::addRow("remove, box code with aggregation off")
        << "btn_remove" << true << false << "A" << "Код не обнаружен и НЕ проходит проверки";
}

void TestScannerModes::refusalsSoundTheColumnAndChangeNothing()
{
    QFETCH(QString, button);
    QFETCH(bool, task);
    QFETCH(bool, use_xlsx);
    QFETCH(QString, line);
    QFETCH(QString, expected);

    Station s;
    QCOMPARE(s.set_up(QStringLiteral("refusals"), task ? QStringList{"A", "B", "C", "D"} : QStringList(), 3, true, use_xlsx), QString());
    // Comes before mode(), which hides its events. The expected list below then holds the refusal
    // alone.
    s.camera(code(1));
    if (line == code(1) && use_xlsx) // a code accepted earlier is refused as such, even when it now fails a check
        s.window->checks_settings.insert(QStringLiteral("length_value"), 19);
    s.mode(s.window->findChild<QPushButton *>(button));
    // Taken after the mode switch, so that any difference found later comes from the scan itself.
    const QStringList rows = s.marking_rows();
    const QString counters = s.counters();
    const QString mapping = mapping_text(s.manager().aggregation_mapping);
    const QStringList journal = s.journal_codes();

    s.scan(line);

    QCOMPARE(s.new_events(), QStringList{expected});
    // One sounding per refused line. Info mode answers in similar words, but there the column
    // stays silent.
    QCOMPARE(s.sirens(), 1);
    QVERIFY(s.prompts.shown.isEmpty());
    QVERIFY(s.window->all_serialization_codes.contains(line));
    // Still only the camera's code: neither the refused line was added nor code 1 removed.
    QCOMPARE(s.window->scanned_codes.to_list(), QStringList{code(1)});
    QCOMPARE(s.marking_rows(), rows);
    QCOMPARE(s.counters(), counters);
    QCOMPARE(mapping_text(s.manager().aggregation_mapping), mapping);
    QCOMPARE(s.journal_codes(), journal);
}

void TestScannerModes::plainAddWithoutDuplicatesCheckAddsAgain()
{
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("plain_add")), QString());
    // With the check on, the second scan would be refused as a duplicate, as in the refusals test.
    s.window->checks_settings.insert(QStringLiteral("duplicates_check"), false);
    s.mode(s.window->btn_add);

    s.scan(code(7));
    s.scan(code(7));
    // The "Ручное добавление" lines are logged only after the journal has saved the change, so
    // reading the events without this wait could miss them.
    s.journalled();

    QCOMPARE(s.new_events(), (QStringList{"Ручное добавление " + code(7), "Ручное добавление " + code(7)}));
    QCOMPARE(s.counters(), QStringLiteral("Корректные: 2, Добавлено: 2, Изьято: 0"));
    // The counters and the marking table count both additions, while the set of scanned codes and
    // the journal keep a code once.
    QCOMPARE(s.window->scanned_codes.to_list(), QStringList{code(7)});
    QVERIFY(!s.window->scanned_codes_with_time.value(code(7)).isEmpty());
    QCOMPARE(s.marking_rows(), QStringList(2, code(7) + " | OK (Сканер (ручное добавление))"));
    QCOMPARE(s.journal_codes(), QStringList{code(7)});
    QCOMPARE(s.sirens(), 0);
}

void TestScannerModes::addIntoBoxThatCompletesIt()
{
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("add_box"), {"A", "B", "C", "D"}), QString());
    // Two codes go into A, whose fill size is 3. The manual add below is then the third and
    // completes the box.
    s.camera(code(1) + ";" + code(2));
    s.mode(s.window->btn_add);

    s.scan(code(3));

    // Two boxes are available after A is used up, B and C, since D was used before. The closing
    // line is written after the switch and so names B, while the mapping shows code 3 in A.
    QCOMPARE(s.new_events(),
             (QStringList{"Код агрегации A помечен как использованный (3 кодов маркировки)",
                          "Найден доступный код агрегации: B. Доступно кодов: 2",
                          "Переключение на следующий код агрегации: B", "Код добавлен в агрегацию B"}));
    QCOMPARE(mapping_text(s.manager().aggregation_mapping), QStringLiteral("A=1,2,3;B="));
    QVERIFY(AggregationManager::is_row_used(s.manager().aggregation_data.at(0)));
    // Two codes from the camera and one by hand make 3 correct, of which 1 was added.
    QCOMPARE(s.counters(), QStringLiteral("Корректные: 3, Добавлено: 1, Изьято: 0"));
    QVERIFY(s.window->scanned_codes.contains(code(3)));
    QVERIFY(!s.window->scanned_codes_with_time.value(code(3)).isEmpty());
    QCOMPARE(s.marking_rows().last(), code(3) + " | OK (Сканер (в агрегацию))");
    QString current;
    // The journal must hold the new current box together with the codes. Otherwise a restart would
    // go on filling A, which is already full.
    QCOMPARE(s.journal_codes(&current), (QStringList{code(1), code(2), code(3)}));
    QCOMPARE(current, QStringLiteral("B"));
    QCOMPARE(s.window->aggregation_label->text(), QStringLiteral("B: 0/3"));
}

void TestScannerModes::addAfterBoxesRanOut()
{
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("add_no_box"), {"A"}, 2), QString());
    s.camera(code(1));
    s.mode(s.window->btn_add);

    // The second code fills A, the only box. The search for the next one fails and the batch goes
    // on without boxes.
    s.scan(code(2));
    QCOMPARE(s.new_events(),
             (QStringList{"Код агрегации A помечен как использованный (2 кодов маркировки)",
                          "ВНИМАНИЕ: В файле агрегации больше нет доступных кодов",
                          "Программа продолжит работу в режиме сериализации (без агрегации)",
                          "Нет доступных кодов агрегации", "Код добавлен в агрегацию (нет)"}));

    // With no box left the code only joins the batch; no switch is attempted.
    s.scan(code(3));
    QCOMPARE(s.new_events(), QStringList{"Код добавлен в агрегацию (нет)"});
    QCOMPARE(mapping_text(s.manager().aggregation_mapping), QStringLiteral("A=1,2"));
    // One code from the camera and two by hand: 3 correct, 2 added. Code 3 counts and is
    // journalled although it is in no box.
    QCOMPARE(s.counters(), QStringLiteral("Корректные: 3, Добавлено: 2, Изьято: 0"));
    QCOMPARE(s.journal_codes(), (QStringList{code(1), code(2), code(3)}));

    // A batch whose task file had no box left from the start: no fill size
    // was ever set, and still no switch is attempted per code.
    Station none;
    // D is already used, so this station starts without a current box instead of running out of
    // them.
    QCOMPARE(none.set_up(QStringLiteral("add_never_box"), {"D"}), QString());
    none.mode(none.window->btn_add);
    none.scan(code(4));
    QCOMPARE(none.new_events(), QStringList{"Код добавлен в агрегацию (нет)"});
    QCOMPARE(none.counters(), QStringLiteral("Корректные: 1, Добавлено: 1, Изьято: 0"));
}

void TestScannerModes::replacement_data()
{
    QTest::addColumn<int>("held");        // codes in current box A before the scan
    QTest::addColumn<bool>("no_current"); // the current box was taken away before the scan
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("mapping");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("next");

    // The next box is searched from the scanned one onwards. After C comes D, which is used, so E
    // is chosen.
    QTest::addRow("codes move to the scanned box")
        << 2 << false << "C" << true << "Заменить текущий код агрегации A на C?" << "Код агрегации изменен на C"
        << "C=1,2" << "C" << "E";
    QTest::addRow("own box keeps its codes")
        << 2 << false << "A" << true << "Заменить текущий код агрегации A на A?" << "Код агрегации изменен на A"
        << "A=1,2" << "A" << "B";
    // With no codes to move, the entry of A stays and B gets none, although B is now the current
    // box.
    QTest::addRow("empty box leaves the mapping alone")
        << 0 << false << "B" << true << "Заменить текущий код агрегации A на B?" << "Код агрегации изменен на B"
        << "A=" << "B" << "C";
    // E is the last row, so nothing follows it. B and C are still available, but the search does
    // not go back to them and next stays empty.
    QTest::addRow("no current box") << 0 << true << "E" << true << "Заменить текущий код агрегации (нет) на E?"
                                    << "Код агрегации изменен на E" << "A=" << "E" << "";
    // After No nothing is chosen, so the next box stays unset as it was before the question.
    QTest::addRow("answered No") << 2 << false << "C" << false << "Заменить текущий код агрегации A на C?"
                                 << "Замена отменена" << "A=1,2" << "A" << "";
}

void TestScannerModes::replacement()
{
    QFETCH(int, held);
    QFETCH(bool, no_current);
    QFETCH(QString, line);
    QFETCH(bool, answer);
    QFETCH(QString, question);
    QFETCH(QString, event);
    QFETCH(QString, mapping);
    QFETCH(QString, current);
    QFETCH(QString, next);

    Station s;
    QCOMPARE(s.set_up(QStringLiteral("replace"), {"A", "B", "C", "D", "E"}), QString());
    for (int i = 1; i <= held; ++i)
        s.camera(code(i));
    // Only the current box is cleared. Its empty entry stays in the mapping, which is why that row
    // expects "A=".
    if (no_current)
        s.manager().current_aggregation_code.reset();
    s.mode(s.window->btn_add);
    // Must be set before the scan, because the question is asked and answered inside it.
    s.prompts.question_answers = {answer};

    s.scan(line);

    QCOMPARE(s.prompts.shown.size(), 1);
    QCOMPARE(s.prompts.shown[0].kind, QStringLiteral("question"));
    QCOMPARE(s.prompts.shown[0].title, QStringLiteral("Замена кода агрегации"));
    QCOMPARE(s.prompts.shown[0].text, question);
    QCOMPARE(s.new_events(), QStringList{event});
    QCOMPARE(mapping_text(s.manager().aggregation_mapping), mapping);
    QCOMPARE(s.manager().current_aggregation_code.value_or(QString()), current);
    // The count goes along with the codes: after moving two codes from A to C, box C stands at 2
    // of 3 and needs one more.
    QCOMPARE(s.manager().scanned_in_current_aggregation, held);
    QCOMPARE(s.manager().next_aggregation_code.value_or(QString()), next);
    QCOMPARE(s.sirens(), 0);
    QCOMPARE(s.window->scanned_codes.size(), held);
    if (answer) {
        QString journal_box;
        s.journal_codes(&journal_box);
        // The box in the journal is compared only when codes were accepted before the replacement.
        // For an empty box the label below is the check.
        if (held)
            QCOMPARE(journal_box, current);
        QCOMPARE(s.window->aggregation_label->text(), QStringLiteral("%1: %2/3").arg(current).arg(held));
    }
}

void TestScannerModes::replacementChoosesTheNextSwitch()
{
    // B comes before C in the file, yet C's box takes the codes and the
    // switch after it goes to E, the first available box after C.
    Station s;
    // The fill size of 4 leaves room for one more code after the first three. That code completes
    // C and triggers the switch under test.
    QCOMPARE(s.set_up(QStringLiteral("replace_next"), {"A", "B", "C", "D", "E"}, 4), QString());
    s.camera(code(1) + ";" + code(2) + ";" + code(3));
    s.mode(s.window->btn_add);
    s.prompts.question_answers = {true};
    s.scan(QStringLiteral("C"));
    s.new_events();

    s.camera(code(4));

    // The next box was already chosen by the replacement, so the line says "из замены" and the
    // usual search message does not appear.
    QCOMPARE(s.new_events(), (QStringList{"Код агрегации C помечен как использованный (4 кодов маркировки)",
                                          "Переключение на следующий код агрегации (из замены): E"}));
    QCOMPARE(mapping_text(s.manager().aggregation_mapping), QStringLiteral("C=1,2,3,4;E="));
    // Row 0 is A, which gave its codes away and stays available. Row 2 is C, which was completed
    // and is marked as used.
    QVERIFY(!AggregationManager::is_row_used(s.manager().aggregation_data.at(0)));
    QVERIFY(AggregationManager::is_row_used(s.manager().aggregation_data.at(2)));
}

void TestScannerModes::replacementSkipsRowsWithoutBoxCode()
{
    // An empty row between B and C: the switch after B goes to C.
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("replace_gap"), {"A", "B", "", "C"}), QString());
    s.mode(s.window->btn_add);
    s.prompts.question_answers = {true};
    s.scan(QStringLiteral("B"));
    QCOMPARE(s.manager().current_aggregation_code.value_or(QString()), QStringLiteral("B"));
    // Taking the row directly after B would give an empty box code as the next box.
    QCOMPARE(s.manager().next_aggregation_code.value_or(QString()), QStringLiteral("C"));
}

void TestScannerModes::removeBoxThroughOneOfItsCodes()
{
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("remove_by_code"), {"A", "B", "C"}, 2), QString());
    // One message with three codes fills across a box border, which leaves A=1,2 and B=3 with B as
    // the current box.
    s.camera(code(1) + ";" + code(2) + ";" + code(3)); // A full and used, code 3 in B
    s.mode(s.window->btn_remove);
    const QStringList rows = s.marking_rows();

    s.prompts.question_answers = {false};
    // Any code inside a box leads to the question about the whole box. After No all three codes
    // stay.
    s.scan(code(1));
    QCOMPARE(s.new_events(), QStringList{"Удаление отменено"});
    QCOMPARE(s.window->scanned_codes.size(), 3);

    s.prompts.question_answers = {true};
    s.scan(code(2));
    QCOMPARE(s.prompts.shown.last().title, QStringLiteral("Удаление агрегата"));
    QCOMPARE(s.prompts.shown.last().text, QStringLiteral("Удалить код агрегации A и все вложенные коды (2 кодов)?"));
    QCOMPARE(s.new_events(), QStringList{"Удален агрегат A и 2 вложенных кодов"});
    QCOMPARE(s.window->scanned_codes.to_list(), QStringList{code(3)});
    QVERIFY(!s.window->scanned_codes_with_time.contains(code(1)));
    QCOMPARE(mapping_text(s.manager().aggregation_mapping), QStringLiteral("B=3"));
    // Three correct codes minus the two in A leave 1. The removed counter goes up by one per box,
    // not per code.
    QCOMPARE(s.counters(), QStringLiteral("Корректные: 1, Добавлено: 0, Изьято: 1"));
    // A was completed, and its row stays used after the removal, so the box code is not handed out
    // again.
    QVERIFY(AggregationManager::is_row_used(s.manager().aggregation_data.at(0)));
    QCOMPARE(s.journal_codes(), QStringList{code(3)});
    // The marking table is a record of what was read. Rows of removed codes stay in it.
    QCOMPARE(s.marking_rows(), rows);
    QCOMPARE(s.sirens(), 0);

    // The current box stays current and fills again from its next code.
    s.prompts.question_answers = {true};
    s.scan(code(3));
    QCOMPARE(s.new_events(), QStringList{"Удален агрегат B и 1 вложенных кодов"});
    // Removal through a marking code keeps the current box. Removal through the box code itself
    // clears it, as removeBoxThroughItsBoxCode() shows.
    QCOMPARE(s.manager().current_aggregation_code.value_or(QString()), QStringLiteral("B"));
    QCOMPARE(s.window->aggregation_label->text(), QStringLiteral("B: 0/2"));
    QCOMPARE(s.journal_codes(), QStringList());
    s.camera(code(4));
    QCOMPARE(mapping_text(s.manager().aggregation_mapping), QStringLiteral("B=4"));
    // Code 4 is the one correct code left, and the two removed boxes give 2.
    QCOMPARE(s.counters(), QStringLiteral("Корректные: 1, Добавлено: 0, Изьято: 2"));
}

void TestScannerModes::boxCodeWithPercentSignsIsShownAsItIs_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("through_box_code"); // else through one of its marking codes
    QTest::newRow("box code, scanned itself") << "A%2%1" << true;
    QTest::newRow("box code, through a marking code") << "A%2%1" << false;
    // newRow() takes the name as plain text. addRow() would read "%1" in it as a printf format.
    QTest::newRow("only %1, through a marking code") << "BOX%1" << false;
}

void TestScannerModes::boxCodeWithPercentSignsIsShownAsItIs()
{
    // "%" is a valid character of these codes; the texts must not read it as
    // a place for the numbers that follow.
    QFETCH(QString, box);
    QFETCH(bool, through_box_code);
    Station s;
    // If a text filled in the box first and the number later with arg(), "BOX%1" would turn into
    // "BOX1" and the real place for the number would stay empty.
    QCOMPARE(s.set_up(QStringLiteral("remove_percent"), {box, "B"}, 3), QString());
    s.camera(code(1));
    QCOMPARE(s.window->aggregation_label->text(), box + QStringLiteral(": 1/3"));
    s.mode(s.window->btn_remove);
    s.prompts.question_answers = {true};
    s.scan(through_box_code ? box : code(1));
    // The expected text is joined with + and not built with arg(), so the test itself cannot
    // misread the percent signs.
    QCOMPARE(s.prompts.shown.last().text, "Удалить код агрегации " + box + " и все вложенные коды (1 кодов)?");
    QCOMPARE(s.new_events(), QStringList{"Удален агрегат " + box + " и 1 вложенных кодов"});
}

void TestScannerModes::addWithoutCurrentBoxHandsOutNoBox_data()
{
    QTest::addColumn<int>("per_box");
    // A count of 1 is already above 0 and above -1, so a bare comparison of count and fill size
    // would call the box complete at every code.
    QTest::addRow("fill size 0") << 0;
    QTest::addRow("negative fill size") << -1;
}

void TestScannerModes::addWithoutCurrentBoxHandsOutNoBox()
{
    // With no current box an added code fills no box, so there is none to
    // complete: even with a fill size that any count reaches, the addition
    // must not hand out the next box on every scanned code.
    QFETCH(int, per_box);
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("add_without_box"), {"A", "B", "C"}, per_box), QString());
    s.mode(s.window->btn_remove);
    s.prompts.question_answers = {true};
    // A became current during set-up and so has an empty entry. That lets the removal find it,
    // although it holds no codes.
    s.scan(QStringLiteral("A")); // takes the current box away; B and C stay available
    QVERIFY(!s.manager().current_aggregation_code.has_value());
    // Also hides the removal event, so the events compared below are those of the two additions.
    s.mode(s.window->btn_add);

    s.scan(code(1));
    s.scan(code(2));

    QCOMPARE(s.new_events(), (QStringList{"Код добавлен в агрегацию (нет)", "Код добавлен в агрегацию (нет)"}));
    QVERIFY(!s.manager().current_aggregation_code.has_value());
    QVERIFY(s.manager().aggregation_mapping.isEmpty());
    for (const AggregationRow &row : s.manager().aggregation_data)
        QVERIFY(!AggregationManager::is_row_used(row));
    // Two codes were added by hand, and taking away the empty box A counts as one removal.
    QCOMPARE(s.counters(), QStringLiteral("Корректные: 2, Добавлено: 2, Изьято: 1"));
    QCOMPARE(s.journal_codes(), (QStringList{code(1), code(2)}));
}

void TestScannerModes::removeBoxThroughItsBoxCode()
{
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("remove_by_box"), {"A", "B", "C"}, 3), QString());
    s.camera(code(1) + ";" + code(2));
    s.mode(s.window->btn_remove);
    s.prompts.question_answers = {true};

    s.scan(QStringLiteral("A"));

    QCOMPARE(s.prompts.shown.last().text, QStringLiteral("Удалить код агрегации A и все вложенные коды (2 кодов)?"));
    QCOMPARE(s.new_events(), QStringList{"Удален агрегат A и 2 вложенных кодов"});
    // With the box code itself scanned, no box is current afterwards, and the label says so.
    QVERIFY(!s.manager().current_aggregation_code.has_value());
    QCOMPARE(s.manager().scanned_in_current_aggregation, 0);
    QCOMPARE(s.window->aggregation_label->text(), QStringLiteral("Нет активного кода агрегации"));
    QVERIFY(s.manager().aggregation_mapping.isEmpty());
    QVERIFY(s.window->scanned_codes.isEmpty());
    QCOMPARE(s.counters(), QStringLiteral("Корректные: 0, Добавлено: 0, Изьято: 1"));
    QCOMPARE(s.journal_codes(), QStringList());
    // A held 2 of 3 codes and was not completed, so its row was not marked as used and removing it
    // changes nothing there.
    QVERIFY(!AggregationManager::is_row_used(s.manager().aggregation_data.at(0)));
    // The list of all codes read keeps code 1. Removal undoes the acceptance, not the record of
    // the reading.
    QVERIFY(s.window->all_serialization_codes.contains(code(1)));
}

void TestScannerModes::plainRemove_data()
{
    QTest::addColumn<QString>("journal"); // "holds", "lacks" (accepted without a journal entry), "none"
    QTest::addColumn<bool>("boxes");
    QTest::addColumn<QStringList>("expected");

    const QString c = code(5);
    QTest::addRow("journal holds the code") << "holds" << false
                                            << QStringList{"Код удален из бекапа: " + c, "Код удален: " + c};
    // A failed removal from the journal is reported but does not stop the removal from the batch,
    // so both lines appear.
    QTest::addRow("journal lacks the code") << "lacks" << false
                                            << QStringList{"Ошибка удаления кода из бекапа: " + c, "Код удален: " + c};
    QTest::addRow("no journal") << "none" << false << QStringList{"Код удален: " + c};
    // The code is scanned but in no box, so it is removed alone, without the question about a box.
    QTest::addRow("aggregation on, code in no box")
        << "lacks" << true << QStringList{"Ошибка удаления кода из бекапа: " + c, "Код удален: " + c};
}

void TestScannerModes::plainRemove()
{
    QFETCH(QString, journal);
    QFETCH(bool, boxes);
    QFETCH(QStringList, expected);

    Station s;
    QCOMPARE(s.set_up(QStringLiteral("plain_remove"), boxes ? QStringList{"A", "B"} : QStringList(), 3, journal != "none"), QString());
    if (journal == QLatin1String("lacks")) {
        // Skips the camera, so the journal has no entry for the code. The counter is set by hand
        // to match, because the removal takes 1 off and the test expects 0.
        s.window->scanned_codes.insert(code(5));
        s.window->correct_count = 1;
    } else {
        s.camera(code(5));
    }
    s.mode(s.window->btn_remove);
    const QStringList rows = s.marking_rows();

    s.scan(code(5));
    // The lines about the removal may wait for the journal. Without a journal this returns at
    // once.
    s.journalled();

    QCOMPARE(s.new_events(), expected);
    QVERIFY(s.window->scanned_codes.isEmpty());
    QVERIFY(s.window->scanned_codes_with_time.isEmpty());
    QCOMPARE(s.counters(), QStringLiteral("Корректные: 0, Добавлено: 0, Изьято: 1"));
    QCOMPARE(s.marking_rows(), rows);
    QVERIFY(s.prompts.shown.isEmpty());
    QCOMPARE(s.sirens(), 0);
    // There is no journal file to read in the "none" case.
    if (journal != QLatin1String("none"))
        QCOMPARE(s.journal_codes(), QStringList());
}

void TestScannerModes::savedLinesWaitForTheDisk_data()
{
    QTest::addColumn<bool>("remove");
    QTest::addColumn<QStringList>("lines");
    QTest::addRow("manual add") << false << QStringList{"Ручное добавление " + code(5)};
    QTest::addRow("removal") << true << QStringList{"Код удален из бекапа: " + code(5), "Код удален: " + code(5)};
}

void TestScannerModes::savedLinesWaitForTheDisk()
{
    // These lines tell the operator the change is saved: a slow disk holds
    // them back until it is.
    QFETCH(bool, remove);
    QFETCH(QStringList, lines);
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("saved_lines")), QString());
    if (remove) {
        s.camera(code(5));
        // The camera's code must be on disk before the hook is set, so that the blocked write
        // belongs to the removal.
        s.journalled();
    }
    s.mode(remove ? s.window->btn_remove : s.window->btn_add);
    s.new_events();
    QSemaphore go_on;
    // Atomic, because the journal's writer reads it while this thread changes it.
    std::atomic<bool> held{true};
    // Blocks the writer just before it reaches the disk, which stands in for a slow one. The scan
    // still returns, since the waiting happens away from this thread.
    s.window->backup_manager->journal_store().set_before_disk_write([&] {
        if (held)
            go_on.acquire();
    });

    s.scan(code(5));
    // Gives a line that was posted too early the chance to reach the table, so the empty result
    // below means something.
    QCoreApplication::processEvents();
    QCOMPARE(s.new_events(), QStringList());
    // Cleared before the release. In the other order the writer could meet the hook again while
    // held is still true and wait for a second permit that does not come.
    held = false;
    go_on.release();
    // The lines arrive through the event loop once the write is done, and this macro keeps the
    // loop running until the row count fits.
    QTRY_COMPARE(s.window->events_table->rowCount(), s.mark + int(lines.size()));
    QCOMPARE(s.new_events(), lines);
    // The hook refers to go_on and held, which are destroyed before the Station. It has to be gone
    // before the window shuts down and possibly writes again.
    s.window->backup_manager->journal_store().set_before_disk_write({});
}

void TestScannerModes::cameraKeepsRunningWhileAQuestionIsOpen()
{
    // Removal: the question counts the box as it was; the answer removes what
    // the box holds by then.
    {
        Station s;
        QCOMPARE(s.set_up(QStringLiteral("open_remove"), {"A", "B", "C"}, 3), QString());
        s.camera(code(1));
        s.mode(s.window->btn_remove);
        s.prompts.question_answers = {true};
        // Runs inside the open question, so code 2 enters box A after the text was made and before
        // the answer takes effect.
        s.prompts.while_question_open = [&s] { s.window->_on_camera_data(code(2)); };

        s.scan(QStringLiteral("A"));

        // The question says 1 code, the event after it 2: the text is fixed when it is shown, the
        // content is read after the answer.
        QCOMPARE(s.prompts.shown.last().text, QStringLiteral("Удалить код агрегации A и все вложенные коды (1 кодов)?"));
        QCOMPARE(s.new_events(), QStringList{"Удален агрегат A и 2 вложенных кодов"});
        QVERIFY(s.window->scanned_codes.isEmpty());
        QCOMPARE(s.journal_codes(), QStringList());
        // Both codes keep their rows in the marking table although neither is in the batch any
        // more.
        QCOMPARE(s.window->marking_table->rowCount(), 2);
    }
    // Replacement: the camera completes A while the question is open, so the
    // answer replaces the box that is current then (B, still empty).
    {
        Station s;
        QCOMPARE(s.set_up(QStringLiteral("open_replace"), {"A", "B", "C", "D", "E"}, 2), QString());
        s.camera(code(1));
        s.mode(s.window->btn_add);
        s.prompts.question_answers = {true};
        s.prompts.while_question_open = [&s] { s.window->_on_camera_data(code(2)); };

        s.scan(QStringLiteral("C"));

        QCOMPARE(s.prompts.shown.last().text, QStringLiteral("Заменить текущий код агрегации A на C?"));
        // Only the last line is compared, because the completion of A and the switch to B are
        // logged first.
        QCOMPARE(s.new_events().last(), QStringLiteral("Код агрегации изменен на C"));
        // B was current and empty when the answer came, so no codes move and C gets no entry. A
        // keeps both codes instead of passing them to C.
        QCOMPARE(mapping_text(s.manager().aggregation_mapping), QStringLiteral("A=1,2;B="));
        QCOMPARE(s.manager().current_aggregation_code.value_or(QString()), QStringLiteral("C"));
        QCOMPARE(s.manager().next_aggregation_code.value_or(QString()), QStringLiteral("E"));
        QVERIFY(AggregationManager::is_row_used(s.manager().aggregation_data.at(0)));
    }
}

void TestScannerModes::autoCheckLearnsFromMarkingCodesOnly()
{
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("autocheck"), {"A", "B"}), QString());
    s.window->checks_settings.insert(QStringLiteral("auto_check"), true);
    // Learning happens once: the flag is cleared by the first line that serves as a sample, and a
    // box code must not use it up.
    s.window->auto_check_pending = true;

    s.scan(QStringLiteral("A"));
    QCOMPARE(s.new_events(), QStringList{"Код еще не используется"});
    QVERIFY(s.window->auto_check_pending);

    // Learned first, then judged with the learned values.
    s.scan(QStringLiteral("012345678901"));
    // The 12 characters become the new length, so the length check passes. The line still fails
    // because it is too short to hold "01" and 14 JTIN digits.
    QCOMPARE(s.new_events(), (QStringList{"Автопроверка по сканеру: установлена длина 12",
                                          "Код не отсканирован и НЕ проходит проверки: "
                                          "код слишком короткий для извлечения JTIN"}));
    QVERIFY(!s.window->auto_check_pending);
    QCOMPARE(s.window->checks_settings.value(QStringLiteral("length_value")).toInt(), 12);
    // No JTIN could be taken from the short line, so the earlier value stays in force.
    QCOMPARE(s.window->checks_settings.value(QStringLiteral("jtin_value")).toString(), jtin);
}

void TestScannerModes::linesArriveThroughTheSignalHub()
{
    Station s;
    QCOMPARE(s.set_up(QStringLiteral("hub")), QString());
    s.mode(s.window->btn_add);
    // Sends the line as the scanner side does, which covers the connection between the signal and
    // the window's handler.
    Q_EMIT s.window->data_signals->scanner_data_received(code(9));
    // The event line waits for the journal, so the test lets the event loop run until the row
    // appears.
    QTRY_COMPARE(s.window->events_table->rowCount(), s.mark + 1);
    QCOMPARE(s.new_events(), QStringList{"Ручное добавление " + code(9)});
}

// The .moc include after this line has to stay: the Q_OBJECT class is defined in a .cpp, and its
// meta-object code, through which Qt Test finds the slots, is compiled in here.
TESSARIN_TEST_MAIN(TestScannerModes)
#include "tst_scanner_modes.moc"
