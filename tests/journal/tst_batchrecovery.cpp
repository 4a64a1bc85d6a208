// SPDX-License-Identifier: MIT
#include <QDir>
#include <QLabel>
#include <QTableWidget>
#include <QtTest>

#include "TestEnvironment.h"
#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "base/DailyFolder.h"
#include "journal/BackupManager.h"
#include "journal/JournalStore.h"
#include "ui/Prompter.h"

namespace {

// Opens real MainWindow objects over a reports folder prepared on disk and checks what each one
// restores from a journal left by an earlier session. A test usually writes a file into today's
// folder, constructs a window, which does the recovery during construction, and reads the outcome
// from the events table and the public members. Many then call _initialize_backup() and look only
// at the rows added since. The folder paths are found once before the first test, and the folder
// is emptied before each one. Messages to the user are collected in a list, so no dialog can block
// the run.
class SilentPrompter : public Prompter
{
public:
    void warning(QWidget *, const QString &, const QString &text) override { shown.append(text); }
    void critical(QWidget *, const QString &, const QString &text) override { shown.append(text); }
    void information(QWidget *, const QString &, const QString &text) override { shown.append(text); }
    // Holds message texts only, without title or severity, in the order they came; init() clears
    // it between tests.
    QStringList shown;
};

// Callers compare the result with an empty QString, so an empty string means success and a failure
// shows its reason in the QCOMPARE output.
QString write_file(const QString &path, const QByteArray &bytes)
{
    return TestEnvironment::writeFile(path, bytes);
}

} // namespace

class TestBatchRecovery : public QObject
{
    Q_OBJECT

    SilentPrompter prompter;
    QString reports;
    // Worked out once from the current date, so the tests rely on the day not changing during a
    // run.
    QString today;

    // The window gets a plain pointer to the prompter. The prompter is a member of the test object
    // and so outlives the windows, which are locals of the test functions.
    std::unique_ptr<MainWindow> open_window() { return std::make_unique<MainWindow>(&prompter); }

    // Event lines after the start-up header ("Текущая партия: ...").
    static QStringList events_after_header(const MainWindow &window)
    {
        QStringList lines;
        bool after = false;
        for (int row = 0; row < window.events_table->rowCount(); ++row) {
            const QString text = window.events_table->item(row, 1)->text();
            if (after)
                lines.append(text);
            // The flag is updated after the append, so the header row itself stays out of the
            // result. Without a header row the list is empty, and a QCOMPARE against expected
            // lines fails.
            after = after || text.startsWith(QStringLiteral("Текущая партия: "));
        }
        return lines;
    }

    // Pass the rowCount() taken just before the action under test; rows from that index on are the
    // ones the action appended.
    static QStringList events_since(const MainWindow &window, int row)
    {
        QStringList lines;
        for (; row < window.events_table->rowCount(); ++row)
            lines.append(window.events_table->item(row, 1)->text());
        return lines;
    }

    // Writes today's journal `name`; returns why it could not, empty when it did.
    QString journal(const QString &name, const QByteArray &codes_json, const QByteArray &state_json)
    {
        // Both JSON arguments are pasted in unescaped, so they must be complete JSON values: pass
        // "null" for a journal with no aggregation state. An empty argument makes the whole
        // document invalid JSON.
        return write_file(today + QLatin1Char('/') + name,
                          "{\"batch_number\": 3, \"created_at\": \"2024-03-05T14:30:05\", \"codes\": " + codes_json
                              + ", \"aggregation_state\": " + state_json + "}");
    }

    // A task file that any reader of XLSX accepts.
    QString task_file()
    {
        const QString path = TestEnvironment::freshDir(QStringLiteral("tasks")) + QStringLiteral("/task.xlsx");
        // The target path reaches the script as sys.argv[1], which avoids quoting it inside Python
        // source. Only BOX1 has a value in its third column. Running this needs a Python with
        // openpyxl.
        const QString script = QStringLiteral(
            "import sys, openpyxl\n"
            "wb = openpyxl.Workbook(); ws = wb.active\n"
            "ws.append(['Надпись на этикетке', 'Код агрегата', 'Использован'])\n"
            "ws.append(['L1', 'BOX1', '2024-03-05 10:00:00'])\n"
            "ws.append(['L2', 'BOX2', ''])\n"
            "ws.append(['L3', 'BOX3', ''])\n"
            "wb.save(sys.argv[1])\n");
        QByteArray err;
        // A failed script does not stop here: the path is returned all the same, and the warning
        // with the script's stderr helps explain a mismatch later in the test.
        if (TestEnvironment::runPython(script, {path}, nullptr, &err) != 0)
            qWarning() << err;
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A window is opened just to ask it for its reports folder, so the tests write where later
        // windows will look.
        auto window = open_window();
        reports = window->_get_reports_folder();
        today = DailyFolder::path_for(reports, QDate::currentDate());
    }

    void init()
    {
        // QtTest calls this before every test function and every data row. Removing the tree comes
        // first; today's folder must then be made again, because the tests write journals straight
        // into it.
        QDir(reports).removeRecursively();
        QDir().mkpath(today);
        prompter.shown.clear();
    }

    void no_journal_then_start_creates_one()
    {
        auto window = open_window();
        QCOMPARE(events_after_header(*window), QStringList{"Бекап предыдущей сессии не найден"});
        QVERIFY(window->backup_manager);
        const int row = window->events_table->rowCount();
        const auto result = window->_initialize_backup(1);
        QVERIFY(result.first);
        QVERIFY(result.second.startsWith(QStringLiteral("Создан новый файл бекапа: backup_")));
        // Only the rows added by the start are compared, so the "not found" line from construction
        // does not count here.
        QCOMPARE(events_since(*window, row), QStringList{"Создание нового бекапа"});
        QVERIFY(QFileInfo(*window->backup_manager->backup_file_path).absolutePath() == today);
    }

    void codes_are_restored_and_continued()
    {
        QByteArray codes = "[";
        // Appends 1000 + i to a fixed prefix, giving 120 distinct codes: the first ends in 1000
        // and the last, for i = 119, in 1119. That last code is looked up below.
        for (int i = 0; i < 120; ++i)
            codes += (i ? ", \"" : "\"") + QByteArray("0104600000000017215") + QByteArray::number(1000 + i) + "\"";
        codes += "]";
        QCOMPARE(journal(QStringLiteral("backup_101010.json"), codes, "null"), QString());
        // Taken right before and after the window is built, so the time given to restored codes
        // must fall between the two.
        const QString before = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
        auto window = open_window();
        const QString after = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
        QCOMPARE(events_after_header(*window),
                 (QStringList{"Загружено 120 кодов из бекапа", "Загружен бекап: 120 кодов, агрегация восстановлена",
                              "Найден бекап предыдущей сессии: backup_101010.json"}));
        QCOMPARE(window->correct_count, 120);
        QCOMPARE(window->lbl_correct->text(), QStringLiteral("Корректные: 120"));
        QCOMPARE(window->scanned_codes.size(), 120);
        QVERIFY(window->scanned_codes.contains(QStringLiteral("01046000000000172151119")));
        QSet<QString> times;
        for (const QString &code : window->scanned_codes)
            times.insert(window->scanned_codes_with_time.value(code));
        // One distinct value means all 120 restored codes carry the same time. Zero-padded
        // hh:mm:ss strings sort in time order within a day, so the check below can compare them as
        // text.
        QCOMPARE(times.size(), 1);
        QVERIFY(*times.begin() >= before && *times.begin() <= after);
        QVERIFY(window->all_serialization_codes.isEmpty());

        const int row = window->events_table->rowCount();
        const auto result = window->_initialize_backup(1);
        QCOMPARE(result, (std::pair<bool, QString>{true, QStringLiteral("Продолжена работа с существующим бекапом: 120 кодов, агрегация сохранена")}));
        QCOMPARE(events_since(*window, row), QStringList{"Продолжение работы с существующим бекапом: backup_101010.json"});
        QVERIFY(window->backup_manager->write_to_backup(QStringLiteral("NEW")));
        // The 120 restored codes are still in the buffer when the new one is added, hence 121: the
        // start carried the journal on instead of beginning with an empty one.
        QCOMPARE(window->backup_manager->codes_buffer.size(), 121);
    }

    void aggregation_state_is_restored_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<bool>("with_task_file");
        QTest::addColumn<QStringList>("events"); // {task} stands for the task file path
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QString>("current");
        QTest::addColumn<int>("scanned");
        QTest::addColumn<int>("per_box");

        QTest::addRow("task file present")
            << QByteArray("{\"aggregation_file_path\": \"{task}\", \"aggregation_mapping\": {\"BOX1\": [\"A\", \"B\"], \"BOX2\": [\"C\"]},"
                          " \"current_aggregation_code\": \"BOX2\", \"scanned_in_current_aggregation\": 1, \"used_codes_count\": 2,"
                          " \"total_codes_count\": 3, \"codes_per_aggregation\": 2, \"saved_at\": \"x\"}")
            << true
            << QStringList{"Загружено 3 кодов из бекапа", "Восстановлен mapping агрегации: 2 агрегатов",
                           "Восстановлен текущий код агрегации: BOX2", "Восстановлен счетчик отсканированных: 1",
                           "Восстановлена структура агрегации: BOX2", "Загружен бекап: 3 кодов, агрегация восстановлена",
                           "Найден бекап предыдущей сессии: backup_101010.json"}
            << QStringList{"BOX1", "BOX2"} << "BOX2" << 1 << 2;
        // Without the task file, the mapping, current code and counters still come back from the
        // journal; the log says the file was not found where the first row logs the restored
        // structure.
        QTest::addRow("task file moved away")
            << QByteArray("{\"aggregation_file_path\": \"/nowhere/task.xlsx\", \"aggregation_mapping\": {\"BOX1\": [\"A\", \"B\", \"C\"]},"
                          " \"current_aggregation_code\": \"BOX1\", \"scanned_in_current_aggregation\": 3, \"used_codes_count\": 0,"
                          " \"total_codes_count\": 3, \"codes_per_aggregation\": 5, \"saved_at\": \"x\"}")
            << false
            << QStringList{"Загружено 3 кодов из бекапа", "Восстановлен mapping агрегации: 1 агрегатов",
                           "Восстановлен текущий код агрегации: BOX1", "Восстановлен счетчик отсканированных: 3",
                           "Файл агрегации не найден: " + QDir::toNativeSeparators("/nowhere/task.xlsx"), "Загружен бекап: 3 кодов, агрегация восстановлена",
                           "Найден бекап предыдущей сессии: backup_101010.json"}
            << QStringList{"BOX1"} << "BOX1" << 3 << 5;
        // A box with no codes is left out of the mapping, so there is no mapping event and the key
        // list is empty, yet BOX7 is still restored as the current code.
        QTest::addRow("only an empty current box")
            << QByteArray("{\"aggregation_file_path\": \"/nowhere/task.xlsx\", \"aggregation_mapping\": {\"BOX7\": []},"
                          " \"current_aggregation_code\": \"BOX7\", \"scanned_in_current_aggregation\": 0,"
                          " \"codes_per_aggregation\": 4, \"saved_at\": \"x\"}")
            << false
            << QStringList{"Загружено 3 кодов из бекапа", "Восстановлен текущий код агрегации: BOX7",
                           "Восстановлен счетчик отсканированных: 0", "Файл агрегации не найден: " + QDir::toNativeSeparators("/nowhere/task.xlsx"),
                           "Загружен бекап: 3 кодов, агрегация восстановлена",
                           "Найден бекап предыдущей сессии: backup_101010.json"}
            << QStringList{} << "BOX7" << 0 << 4;
        // Keys that are empty or "None" are dropped, and so are null, "" and "None" inside BOX1,
        // while the number 5 is kept as the text "5". The unreadable counter ends as 0 without an
        // event, and the unreadable box size as 10.
        QTest::addRow("no task file member, odd values")
            << QByteArray("{\"aggregation_mapping\": {\"\": [\"A\"], \"None\": [\"B\"], \"BOX1\": [null, \"\", \"None\", \"C\", 5]},"
                          " \"current_aggregation_code\": \"BOX1\", \"scanned_in_current_aggregation\": \"abc\","
                          " \"codes_per_aggregation\": \"x\"}")
            << false
            << QStringList{"Загружено 3 кодов из бекапа", "Восстановлен mapping агрегации: 1 агрегатов",
                           "Восстановлен текущий код агрегации: BOX1", "Восстановлен код агрегации без файла: BOX1",
                           "Загружен бекап: 3 кодов, агрегация восстановлена",
                           "Найден бекап предыдущей сессии: backup_101010.json"}
            << QStringList{"BOX1"} << "BOX1" << 0 << 10;
    }

    void aggregation_state_is_restored()
    {
        QFETCH(QByteArray, state);
        QFETCH(bool, with_task_file);
        QFETCH(QStringList, events);
        QFETCH(QStringList, boxes);
        QFETCH(QString, current);
        QFETCH(int, scanned);
        QFETCH(int, per_box);
        const QString task = with_task_file ? task_file() : QString();
        // The file path is known only once task_file() has run, so the data row carries a
        // placeholder. Rows without it pass through unchanged.
        state.replace("{task}", task.toUtf8());
        QCOMPARE(journal(QStringLiteral("backup_101010.json"), "[\"A\", \"B\", \"C\"]", state), QString());
        auto window = open_window();
        const QStringList seen = events_after_header(*window);
        if (with_task_file) {
            // The task file reader may log lines of its own between ours.
            int at = 0;
            // Matches the expected lines as an ordered subsequence: the index moves on only when
            // the next expected line appears. With E0, E1 expected and E0, other, E1 seen, it goes
            // 1, 1, 2 and the check passes; a missing or misplaced line leaves it short.
            for (const QString &line : seen)
                if (at < events.size() && line == events[at])
                    ++at;
            QVERIFY2(at == events.size(), qPrintable(seen.join(QLatin1Char('\n'))));
        } else {
            QCOMPARE(seen, events);
        }
        const AggregationManager &agg = *window->aggregation_manager;
        QCOMPARE(agg.aggregation_mapping.keys(), boxes);
        // An unset current code is compared as an empty string.
        QCOMPARE(agg.current_aggregation_code.value_or(QString()), current);
        QCOMPARE(agg.scanned_in_current_aggregation, scanned);
        QCOMPARE(agg.codes_per_aggregation, per_box);
        if (with_task_file) {
            QCOMPARE(agg.aggregation_mapping.codes(QStringLiteral("BOX1")), (QStringList{"A", "B"}));
            QCOMPARE(agg.used_codes_count, 2);
            QCOMPARE(agg.aggregation_file_path.value_or(QString()), task);
        }
        // Picks out the odd-values row: the moved-file row also has just BOX1 and no task file,
        // but its box size is 5.
        if (boxes == QStringList{"BOX1"} && !with_task_file && per_box == 10)
            QCOMPARE(agg.aggregation_mapping.codes(QStringLiteral("BOX1")), (QStringList{"C", "5"}));
        // The count comes from the journal's code list A, B, C, whatever the aggregation state
        // holds.
        QCOMPARE(window->correct_count, 3);
    }

    void unloadable_journal_then_start_creates_a_new_one_beside()
    {
        const QString damaged = today + QStringLiteral("/backup_101010.json");
        QCOMPARE(journal(QStringLiteral("backup_101010.json"), "[", ""), QString());
        QCOMPARE(write_file(damaged, "{not json"), QString());
        auto window = open_window();
        const QStringList seen = events_after_header(*window);
        QCOMPARE(seen.size(), 1);
        QVERIFY(seen[0].startsWith(QStringLiteral("Ошибка загрузки бекапа: ")));
        // A failed load leaves no journal path set, so the start below creates a new file and does
        // not continue the damaged one, which must stay on disk under its own name.
        QVERIFY(!window->backup_manager->backup_file_path);
        QCOMPARE(window->correct_count, 0);
        const int row = window->events_table->rowCount();
        QVERIFY(window->_initialize_backup(1).first);
        QCOMPARE(events_since(*window, row), QStringList{"Создание нового бекапа"});
        QVERIFY(QFile::exists(damaged));
        QVERIFY(*window->backup_manager->backup_file_path != damaged);
    }

    void cleanup_deletes_the_days_journals_and_start_begins_anew()
    {
        auto window = open_window();
        QVERIFY(window->_initialize_backup(1).first);
        QVERIFY(window->backup_manager->write_to_backup(QStringLiteral("A")));
        const QString current = *window->backup_manager->backup_file_path;
        QCOMPARE(journal(QStringLiteral("backup_000001.json"), "[\"X\"]", "null"), QString());
        QCOMPARE(write_file(today + QStringLiteral("/backup_old.txt"), "Y\n"), QString());
        QCOMPARE(write_file(today + QStringLiteral("/backup_000002.json.tmp"), "{"), QString());
        QCOMPARE(write_file(today + QStringLiteral("/serialization_batch_0001_05032024.txt"), "report"), QString());

        const int row = window->events_table->rowCount();
        window->_cleanup_backup_files();
        QCOMPARE(events_since(*window, row), QStringList{"Удалено бекап файлов: 3"});
        // The folder is checked as well as the event: everything named backup_, the .tmp leftover
        // included, must be gone, while the report must stay.
        QCOMPARE(QDir(today).entryList(QDir::Files), QStringList{"serialization_batch_0001_05032024.txt"});

        const int row2 = window->events_table->rowCount();
        const auto again = window->_initialize_backup(2);
        QVERIFY(again.first);
        // The same window goes on after its journal was deleted, and the event differs from the
        // plain creation line logged by a window that had no journal.
        QCOMPARE(events_since(*window, row2), QStringList{"Существующий бекап поврежден или пуст, создаем новый"});
        Q_UNUSED(current);
    }

    void text_journal_is_recovered_and_carried_on()
    {
        // The old format is plain text with one code per line; the CRLF endings must not become
        // part of the codes or add to the count of 2.
        QCOMPARE(write_file(today + QStringLiteral("/backup_old.txt"), "A\r\nB\r\n"), QString());
        auto window = open_window();
        QCOMPARE(events_after_header(*window),
                 (QStringList{"Загружено 2 кодов из бекапа", "Загружен бекап в старом формате: 2 кодов",
                              "Найден бекап предыдущей сессии: backup_old.txt"}));
        const int row = window->events_table->rowCount();
        QVERIFY(window->_initialize_backup(1).first);
        QCOMPARE(events_since(*window, row), QStringList{"Продолжение работы с существующим бекапом: backup_old.txt"});
        QVERIFY(window->backup_manager->write_to_backup(QStringLiteral("C")));
        // The first window is destroyed before the second is built, so the second can restore only
        // from what is on disk.
        window.reset();
        // A crash now: the next start finds the JSON journal with all three.
        auto restarted = open_window();
        // A and B came from the text journal and C was written after the start, which makes 3.
        QCOMPARE(restarted->correct_count, 3);
    }
};

// The .moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file.
TESSARIN_TEST_MAIN(TestBatchRecovery)
#include "tst_batchrecovery.moc"
