// SPDX-License-Identifier: MIT
#include <QtTest>
#include <atomic>
#include <stdexcept>

#include "ConsoleCapture.h"
#include "TestEnvironment.h"
#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "base/DailyFolder.h"
#include "journal/BackupManager.h"
#include "journal/JournalRecordFormat.h"
#include "journal/JournalStore.h"

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

namespace {

// A file that cannot be opened reads as a marker text, so a comparison fails visibly instead of
// taking a missing file for an empty one.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Callers compare the result with an empty string, so a file that could not be prepared ends the
// test at that line and not later, at a check that would mislead.
QString write_file(const QString &path, const QByteArray &bytes)
{
    return TestEnvironment::writeFile(path, bytes);
}

// Expected documents are spelled with plain line feeds and converted here, because the journal is
// written with CRLF. The text must not contain CRLF already, or its carriage returns would be
// doubled.
QByteArray crlf(QByteArray text) { return text.replace("\n", "\r\n"); }

// A string member of the file as written.
QByteArray member_text(const QByteArray &document, const QByteArray &name)
{
    // The pattern expects exactly one blank after the colon, as the journal writes it, and stops
    // at the first quote, so it does not suit values with escaped quotes. A member that is absent
    // gives an empty array. The name goes into the pattern unescaped and must hold no special
    // characters.
    const QRegularExpression re(QStringLiteral("\"%1\": \"([^\"]*)\"").arg(QString::fromUtf8(name)));
    return re.match(QString::fromUtf8(document)).captured(1).toUtf8();
}

// The code that the kill test writes as number i: long enough that the side
// log is folded into the document often.
QString long_code(int i)
{
    // The number is padded to six digits, so each code up to 999999 has the same length: 19
    // characters of head, 6 digits and 100 fill characters make 125. long_code(7) has 000007 after
    // the head.
    return QStringLiteral("0104600000000017215%1").arg(i, 6, 10, QLatin1Char('0')) + QString(100, QLatin1Char('x'));
}

} // namespace

// The tests drive BackupManager through real files, each in a folder of its own. A second manager
// that loads the same path plays the program after a restart: it shares no memory with the first,
// so it sees just what reached the disk. The main window exists only to supply an
// AggregationManager, which the tests share.
class TestBackupManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> window;

    // The object belongs to the window, so the reference is good only between initTestCase and
    // cleanupTestCase.
    AggregationManager &aggregation() { return *window->aggregation_manager; }

    // Brings the shared AggregationManager back to having no task file, no boxes and zero
    // counters. A test that sets a field not listed here has to add it, or the value leaks into
    // the tests that follow.
    void reset_aggregation()
    {
        AggregationManager &a = aggregation();
        a.aggregation_file_path.reset();
        a.aggregation_mapping.clear();
        a.current_aggregation_code.reset();
        a.scanned_in_current_aggregation = a.used_codes_count = a.total_codes_count = 0;
        a.codes_per_aggregation = 0;
    }

private Q_SLOTS:
    void initTestCase() { window = std::make_unique<MainWindow>(); }
    // QtTest calls this before each test function and again before each data row, so rows of one
    // test do not see each other's boxes either.
    void init() { reset_aggregation(); }
    void cleanupTestCase() { window.reset(); }

    // The twelve rows cover every month and every weekday at least once, so a wrong name of either
    // kind fails a row. Month and day numbers are padded to two digits: 5 March 2024 gives 2024/03
    // and 05.
    void daily_folder_names_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("folder");
        QTest::addRow("5 March 2024") << QDate(2024, 3, 5) << "2024/03 (март)/05 (вторник)";
        QTest::addRow("1 January, Monday") << QDate(2024, 1, 1) << "2024/01 (январь)/01 (понедельник)";
        QTest::addRow("February") << QDate(2023, 2, 15) << "2023/02 (февраль)/15 (среда)";
        QTest::addRow("April") << QDate(2026, 4, 2) << "2026/04 (апрель)/02 (четверг)";
        QTest::addRow("May") << QDate(2026, 5, 1) << "2026/05 (май)/01 (пятница)";
        QTest::addRow("June") << QDate(2026, 6, 6) << "2026/06 (июнь)/06 (суббота)";
        QTest::addRow("July") << QDate(2026, 7, 5) << "2026/07 (июль)/05 (воскресенье)";
        QTest::addRow("August") << QDate(2026, 8, 31) << "2026/08 (август)/31 (понедельник)";
        QTest::addRow("September") << QDate(2026, 9, 1) << "2026/09 (сентябрь)/01 (вторник)";
        QTest::addRow("October") << QDate(2026, 10, 7) << "2026/10 (октябрь)/07 (среда)";
        QTest::addRow("November") << QDate(2026, 11, 12) << "2026/11 (ноябрь)/12 (четверг)";
        QTest::addRow("29 February, December") << QDate(2024, 12, 29) << "2024/12 (декабрь)/29 (воскресенье)";
    }

    void daily_folder_names()
    {
        QFETCH(QDate, date);
        QFETCH(QString, folder);
        QCOMPARE(DailyFolder::path_for(QStringLiteral("/r/Отчеты"), date), QStringLiteral("/r/Отчеты/") + folder);
    }

    // Two managers show the two outcomes: one can create today's folder, the other cannot and has
    // to go on with its base folder.
    void daily_folder_is_created_or_falls_back_to_the_base()
    {
        const QString base = TestEnvironment::freshDir(QStringLiteral("daily")) + QStringLiteral("/Отчеты");
        BackupManager manager(base);
        const QString today = manager.get_current_date_folder();
        QCOMPARE(today, DailyFolder::path_for(base, QDate::currentDate()));
        QVERIFY(QFileInfo(today).isDir());

        // A plain file stands where a parent folder is needed, so creating the folders fails
        // whatever rights the user has. The manager then returns its base path unchanged and
        // reports the error on the console instead of returning nothing.
        const QString blocker = TestEnvironment::freshDir(QStringLiteral("blocked")) + QStringLiteral("/file");
        QCOMPARE(write_file(blocker, "x"), QString());
        BackupManager blocked(blocker + QStringLiteral("/Отчеты"));
        ConsoleCapture console;
        QCOMPARE(blocked.get_current_date_folder(), blocker + QStringLiteral("/Отчеты"));
        QVERIFY(console.lines().join(QLatin1Char('\n')).startsWith(QStringLiteral("Ошибка создания структуры папок: ")));
    }

    // The first half adds files to one folder step by step, and each check depends on what was
    // written before it. The second half uses another base folder, so those files do not disturb
    // the search over earlier days.
    void find_prefers_newest_json_then_text_of_any_recent_day()
    {
        const QString base = TestEnvironment::freshDir(QStringLiteral("find"));
        BackupManager manager(base);
        const QString folder = manager.get_current_date_folder();
        QCOMPARE(manager.find_backup_file(), std::nullopt);

        QCOMPARE(write_file(folder + QStringLiteral("/backup_a.txt"), "A\n"), QString());
        // The temporary file and the side log carry the journal's name with a further suffix. They
        // must not count as journals, which is why the text file is still the one found below.
        QCOMPARE(write_file(folder + QStringLiteral("/backup_143005.json.tmp"), "{}"), QString());
        QCOMPARE(write_file(folder + QStringLiteral("/backup_143005.json.wal"), "x"), QString());
        QCOMPARE(manager.find_backup_file(), folder + QStringLiteral("/backup_a.txt"));

        QCOMPARE(write_file(folder + QStringLiteral("/backup_150000.json"), "{}"), QString());
        // File times tick in steps of a few milliseconds: make "later" visible.
        QTest::qWait(20);
        // Created last, though its name sorts first.
        QCOMPARE(write_file(folder + QStringLiteral("/backup_090000.json"), "{}"), QString());
        // This text file is the newest of all, yet the JSON journal is expected: the kind of file
        // is weighed before its time.
        QCOMPARE(write_file(folder + QStringLiteral("/backup_z.txt"), "Z\n"), QString());
        QCOMPARE(manager.find_backup_file(), folder + QStringLiteral("/backup_090000.json"));

        // Earlier days' journals (a batch cut off after midnight, a station
        // off over a weekend) are found after today's, the latest day first;
        // older than the days looked through, never.
        BackupManager other(TestEnvironment::freshDir(QStringLiteral("find_other")));
        // Builds the folder of a day in the past under the other manager's base and creates it,
        // since the manager itself only makes today's. With 1 it gives yesterday's folder.
        const auto day_folder = [&](int days_back) {
            const QString folder = DailyFolder::path_for(other.reports_base_folder, QDate::currentDate().addDays(-days_back));
            QDir().mkpath(folder);
            return folder;
        };
        const QString yesterday = day_folder(1) + QStringLiteral("/backup_235950.json");
        const QString weekend = day_folder(3) + QStringLiteral("/backup_120000.json");
        // One day past the limit, so the search must leave this file out although its name has the
        // right form.
        const QString too_old = day_folder(BackupManager::kRecoveryDays + 1) + QStringLiteral("/backup_120000.json");
        // The weekend file is written after yesterday's and so has the later file time.
        // Yesterday's is still expected first, which shows that the day of the folder decides
        // before the time of the file.
        for (const QString &path : {too_old, yesterday, weekend})
            QCOMPARE(write_file(path, "{}"), QString());
        QCOMPARE(other.find_backup_files(), (QStringList{yesterday, weekend}));
        const QString today = other.get_current_date_folder() + QStringLiteral("/backup_000010.json");
        QCOMPARE(write_file(today, "{}"), QString());
        QCOMPARE(other.find_backup_files(), (QStringList{today, yesterday, weekend}));
        // The argument lists journals to pass over. With today's excluded, the next in the same
        // order is returned.
        QCOMPARE(other.find_backup_file({today}), yesterday);
    }

    // A message that ends in a colon and a blank is only the beginning of the expected text. Batch
    // 1 is what a manager holds when the file gives no number or the load fails, as the text rows
    // and the refused rows show.
    void load_outcomes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<int>("batch");

        // Line ends are mixed on purpose, the first code has blanks around it and one line is
        // empty. Trimming and skipping leave A, B and C, which the message counts as 3.
        QTest::addRow("text journal") << "backup_old.txt" << QByteArray(" A \r\n\r\nB\nC") << true
                                      << "Загружен бекап в старом формате: 3 кодов" << QStringList{"A", "B", "C"} << 1;
        // Lines that hold nothing but blanks make a text journal count as empty, and that is a
        // failed load. A JSON journal without codes, further down, loads with 0 codes instead.
        QTest::addRow("empty text journal") << "backup_old.txt" << QByteArray("\r\n  \n") << false
                                            << "Найден пустой файл бекапа (старый формат)" << QStringList{} << 1;
        // Bytes that are not UTF-8 would come back as replacement characters
        // inside a code; such a journal is refused whole.
        QTest::addRow("text journal not UTF-8")
            << "backup_old.txt" << QByteArray("A\r\nB\xff\xfe\r\nC\r\n") << false
            << "Ошибка загрузки бекапа: файл не в кодировке UTF-8" << QStringList{} << 1;
        QTest::addRow("text journal in Windows-1251")
            << "backup_old.txt" << QByteArray("\xca\xee\xe4\r\n") << false
            << "Ошибка загрузки бекапа: файл не в кодировке UTF-8" << QStringList{} << 1;
        // The literal is split before the A because a hex escape takes every hex digit that
        // follows, and A is one. The mark must be dropped, or it would become part of the first
        // code. The last two bytes before the line end are К in UTF-8.
        QTest::addRow("text journal with a byte-order mark")
            << "backup_old.txt" << QByteArray("\xef\xbb\xbf" "A\r\n\xd0\x9a\r\n") << true
            << "Загружен бекап в старом формате: 2 кодов" << QStringList{"A", QStringLiteral("К")} << 1;
        QTest::addRow("json journal")
            << "backup_120000.json"
            << QByteArray("{\"batch_number\": 4, \"created_at\": \"x\", \"codes\": [\"A\", \"B\"], \"aggregation_state\": null}")
            << true << "Загружен бекап: 2 кодов, агрегация восстановлена" << QStringList{"A", "B"} << 4;
        QTest::addRow("json without codes") << "backup_120000.json" << QByteArray("{\"batch_number\": 2}") << true
                                            << "Загружен бекап: 0 кодов, агрегация восстановлена" << QStringList{} << 2;
        QTest::addRow("invalid json") << "backup_120000.json" << QByteArray("{not json") << false
                                      << "Ошибка загрузки бекапа: " << QStringList{} << 1;
        // The text breaks off inside the second code. A has both its quotes and is kept, B lacks
        // the closing one and is dropped, so 1 code is reported. The batch number was complete
        // before the tear and survives as 3.
        QTest::addRow("torn json keeps whole codes")
            << "backup_120000.json" << QByteArray("{\r\n  \"batch_number\": 3,\r\n  \"codes\": [\r\n    \"A\",\r\n    \"B")
            << true << "Загружен бекап: 1 кодов, агрегация восстановлена" << QStringList{"A"} << 3;
        QTest::addRow("top level not an object") << "backup_120000.json" << QByteArray("[\"A\"]") << false
                                                 << "Ошибка загрузки бекапа: " << QStringList{} << 1;
    }

    // Besides the result and its message, the test checks what the load leaves in the manager:
    // codes, batch number and path, for refused files too.
    void load_outcomes()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        QFETCH(QStringList, codes);
        QFETCH(int, batch);
        const QString folder = TestEnvironment::freshDir(QStringLiteral("load"));
        const QString path = folder + QLatin1Char('/') + name;
        QCOMPARE(write_file(path, content), QString());
        BackupManager manager(folder);
        const auto result = manager.load_backup_file(path);
        QCOMPARE(result.first, ok);
        // What follows the prefix is the reason for the failure, whose wording is not pinned down
        // here. It only has to be there.
        if (message.endsWith(QLatin1String(": ")))
            QVERIFY2(result.second.startsWith(message) && result.second.size() > message.size(), qPrintable(result.second));
        else
            QCOMPARE(result.second, message);
        QCOMPARE(manager.codes_buffer, codes);
        QCOMPARE(manager.current_batch_number, batch);
        // A refused file must not become the current journal, so the path is set only after a
        // successful load.
        QCOMPARE(manager.backup_file_path.has_value(), ok);
        QCOMPARE(read_all(path), content); // loading never writes
    }

    // Follows one journal from creation through changes, removal, a box state and closing to being
    // continued. The document's bytes are compared whole, so a change in member order, indentation
    // or line ends shows up here. Each step relies on the state left by the one before.
    void journal_lifecycle_bytes()
    {
        const QString base = TestEnvironment::freshDir(QStringLiteral("lifecycle"));
        BackupManager manager(base);
        // No journal has been created yet, so the write is refused with false.
        QVERIFY(!manager.write_to_backup(QStringLiteral("A")));
        const auto created = manager.create_new_backup(5);
        QVERIFY(created.first);
        const QString path = *manager.backup_file_path;
        QVERIFY(QRegularExpression(QStringLiteral(R"(/backup_\d{6}\.json$)")).match(path).hasMatch());
        QCOMPARE(QFileInfo(path).absolutePath(), manager.get_current_date_folder());
        QCOMPARE(created.second, QStringLiteral("Создан новый файл бекапа: ") + QFileInfo(path).fileName());
        const QByteArray fresh = read_all(path);
        const QByteArray created_at = member_text(fresh, "created_at");
        // The creation time cannot be known in advance, so it is read from the file and put back
        // into the expected text. All the rest is fixed, including that no line end follows the
        // last brace.
        QCOMPARE(fresh, crlf("{\n  \"batch_number\": 5,\n  \"created_at\": \"" + created_at
                             + "\",\n  \"codes\": [],\n  \"aggregation_state\": null\n}"));
        // The temporary file used for writing must be gone once the journal is in place.
        QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));

        QVERIFY(manager.write_to_backup(QStringLiteral("A")));
        // A repeated code is accepted but changes nothing: the buffer keeps one A, and the repeat
        // takes no record number, which is why the closed document ends at record 5.
        QVERIFY(manager.write_to_backup(QStringLiteral("A")));
        QVERIFY(manager.write_to_backup(QStringLiteral("Б")));
        QVERIFY(manager.write_to_backup(QStringLiteral("C")));
        QCOMPARE(manager.codes_buffer, (QStringList{"A", "Б", "C"}));
        QVERIFY(manager.remove_code_from_backup(QStringLiteral("A")));
        QCOMPARE(manager.codes_buffer, (QStringList{"Б", "C"}));

        // Removing an unknown code touches nothing on disk.
        manager.wait_until_journalled();
        // A change may land in the document or in the side log, so the bytes of both are joined
        // and compared. The wait above is needed because a flush still under way would change them
        // between the two reads.
        const QByteArray before = read_all(path) + read_all(JournalStore::side_log_path(path));
        QVERIFY(!manager.remove_code_from_backup(QStringLiteral("X")));
        QCOMPARE(read_all(path) + read_all(JournalStore::side_log_path(path)), before);

        // A second reader at this moment (a crash, a restart) sees every code.
        BackupManager reader(base);
        // The first manager still has the journal open and has not closed it, so the reader has to
        // combine the document with the side log to get both codes and the removal of A.
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, (QStringList{"Б", "C"}));
        QCOMPARE(reader.current_batch_number, 5);

        // With a task file and a box, the state is saved and read back.
        AggregationManager &agg = aggregation();
        agg.aggregation_file_path = QStringLiteral("C:/Задания/task.xlsx");
        agg.current_aggregation_code = QStringLiteral("BOX1");
        // An empty entry is kept as an empty string in the saved state and not dropped. The
        // expected document lists it after Б.
        agg.aggregation_mapping.set(QStringLiteral("BOX1"), {QStringLiteral("Б"), QString()});
        agg.scanned_in_current_aggregation = 2;
        agg.total_codes_count = 4;
        agg.codes_per_aggregation = 3;
        QVERIFY(manager.update_aggregation_state(&agg));
        // Closing brings the side log into the document and deletes it, so from here the document
        // alone holds the whole journal.
        QVERIFY(manager.close_backup());
        QVERIFY(!QFile::exists(JournalStore::side_log_path(path)));
        const QByteArray closed = read_all(path);
        const QByteArray saved_at = member_text(closed, "saved_at");
        QVERIFY(!saved_at.isEmpty());
        const QByteArray expected = crlf("{\n  \"batch_number\": 5,\n  \"created_at\": \"" + created_at
                                         + "\",\n  \"codes\": [\n    \"Б\",\n    \"C\"\n  ],\n"
                                           "  \"aggregation_state\": {\n"
                                           "    \"aggregation_file_path\": \"C:/Задания/task.xlsx\",\n"
                                           "    \"aggregation_mapping\": {\n"
                                           "      \"BOX1\": [\n        \"Б\",\n        \"\"\n      ]\n    },\n"
                                           "    \"current_aggregation_code\": \"BOX1\",\n"
                                           "    \"scanned_in_current_aggregation\": 2,\n"
                                           "    \"used_codes_count\": 0,\n"
                                           "    \"total_codes_count\": 4,\n"
                                           "    \"codes_per_aggregation\": 3,\n"
                                           "    \"saved_at\": \"" + saved_at + "\"\n  },\n"
                                           // Five changes: A, Б, C, A removed, the box state.
                                           "  \"last_record\": 5\n}");
        QCOMPARE(closed, expected);

        // Continuing keeps batch_number and created_at and takes the new state.
        agg.aggregation_mapping.append(QStringLiteral("BOX1"), QStringLiteral("C"));
        const auto continued = manager.continue_existing_backup(path, 9, &agg);
        QCOMPARE(continued, (BackupManager::Result{true, QStringLiteral("Продолжена работа с существующим бекапом: 2 кодов, агрегация сохранена")}));
        // The 9 passed in is held only in memory. The file keeps the 5 it was created with, as the
        // check on its first lines shows.
        QCOMPARE(manager.current_batch_number, 9);
        const QByteArray again = read_all(path);
        QCOMPARE(member_text(again, "created_at"), created_at);
        QVERIFY(again.startsWith(crlf("{\n  \"batch_number\": 5,\n")));
        QVERIFY(again.contains(crlf("        \"\",\n        \"C\"\n      ]")));
        QVERIFY(manager.aggregation_state.has_value());
        // Б, the empty entry and the C appended before continuing make three entries.
        QCOMPARE(manager.aggregation_state->at("aggregation_mapping").at("BOX1").size(), size_t(3));

        QCOMPARE(manager.continue_existing_backup(path + QStringLiteral(".gone"), 9, &agg),
                 (BackupManager::Result{false, QStringLiteral("Файл бекапа не найден")}));
        // The failed call has still taken over its path, so a path in this member does not prove
        // that the journal exists.
        QCOMPARE(*manager.backup_file_path, path + QStringLiteral(".gone"));
    }

    // A journal left in the folder (kept for the EPCIS feed, say) under the
    // name a new batch of the same second would take is never written over.
    void new_journal_never_takes_the_name_of_one_left_behind()
    {
        // Creates a batch in a second whose file name is already taken and checks that the files
        // left behind keep their content.
        const QString base = TestEnvironment::freshDir(QStringLiteral("same-second"));
        BackupManager manager(base);
        const QString folder = manager.get_current_date_folder();
        const QTime now = QTime::currentTime();
        QStringList left;
        // Three consecutive seconds are occupied, because the clock may tick between reading it
        // here and creating the journal. At 12:00:05 the names with 120005, 120006 and 120007 are
        // taken.
        for (int seconds = 0; seconds < 3; ++seconds) {
            left << folder + "/backup_" + now.addSecs(seconds).toString("HHmmss") + ".json";
            QCOMPARE(write_file(left.last(), "left behind"), QString());
        }
        QVERIFY(manager.create_new_backup(7).first);
        QVERIFY2(!left.contains(*manager.backup_file_path), qPrintable(*manager.backup_file_path));
        // The way out of the clash must still give a name of six digits, the same form as for an
        // ordinary journal.
        QVERIFY(QRegularExpression(R"(/backup_\d{6}\.json$)").match(*manager.backup_file_path).hasMatch());
        for (const QString &path : left)
            QCOMPARE(read_all(path), QByteArray("left behind"));
    }

    // The operator member means nothing to the journal, yet it must come through a load, a change
    // and a close. Members keep the order of the file, and the two it lacked are appended at the
    // end. Batch 2 stays although 3 is passed. The last record is 1, since B is the only change
    // made after loading.
    void read_document_keeps_unknown_members_through_writes()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("unknown"));
        const QString path = folder + QStringLiteral("/backup_101010.json");
        QCOMPARE(write_file(path, "{\"operator\": \"Иванов\", \"codes\": [\"A\"], \"batch_number\": 2, \"created_at\": \"t\"}"), QString());
        BackupManager manager(folder);
        QVERIFY(manager.load_backup_file(path).first);
        QVERIFY(manager.continue_existing_backup(path, 3).first);
        QVERIFY(manager.write_to_backup(QStringLiteral("B")));
        QVERIFY(manager.close_backup());
        QCOMPARE(read_all(path), crlf("{\n  \"operator\": \"Иванов\",\n  \"codes\": [\n    \"A\",\n    \"B\"\n  ],\n"
                                      "  \"batch_number\": 2,\n  \"created_at\": \"t\",\n  \"aggregation_state\": null,\n"
                                      "  \"last_record\": 1\n}"));
    }

    // Each row spoils the document in another way: JSON that breaks off, bytes that are no text,
    // and no file at all. The expected result is the same for all three.
    void damaged_journal_is_rebuilt_from_the_codes_in_memory_data()
    {
        QTest::addColumn<QByteArray>("damage"); // empty: the file is deleted
        QTest::addRow("invalid json") << QByteArray("{\"codes\": [\"A\", ");
        QTest::addRow("zeros") << QByteArray(64, '\0');
        QTest::addRow("file removed") << QByteArray();
    }

    // The document is spoilt while its journal is open. The next write has to notice this and
    // write the document again from the codes in memory, with one message that goes both to the
    // console and to report_event.
    void damaged_journal_is_rebuilt_from_the_codes_in_memory()
    {
        QFETCH(QByteArray, damage);
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("damaged")));
        QVERIFY(manager.create_new_backup(2).first);
        const QString path = *manager.backup_file_path;
        QVERIFY(manager.write_to_backup(QStringLiteral("A")));
        QVERIFY(manager.write_to_backup(QStringLiteral("B")));
        // A and B must be out of the way before the file is spoilt, so that the write of C is the
        // one that meets the damage.
        manager.wait_until_journalled();
        if (damage.isEmpty())
            QVERIFY(QFile::remove(path));
        else
            QCOMPARE(write_file(path, damage), QString());
        QStringList events;
        manager.report_event = [&events](const QString &text) { events << text; };
        // Created only now, so it holds nothing printed by the preparation and the list can be
        // compared as a whole.
        ConsoleCapture console;
        QVERIFY(manager.write_to_backup(QStringLiteral("C")));
        manager.wait_until_journalled();
        const QString rewritten = QStringLiteral("Бекап изменен извне, перезаписан из памяти: ") + QFileInfo(path).fileName();
        QCOMPARE(console.lines(), QStringList{rewritten});
        QCOMPARE(events, QStringList{rewritten});
        QCOMPARE(manager.codes_buffer, (QStringList{"A", "B", "C"}));
        BackupManager reader(manager.reports_base_folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, (QStringList{"A", "B", "C"}));
        QCOMPARE(reader.current_batch_number, 2);
    }

    void failed_flush_prints_the_error_and_retries_before_the_ack()
    {
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("failed_flush")));
        QVERIFY(manager.create_new_backup(4).first);
        const QString path = *manager.backup_file_path;
        QVERIFY(manager.write_to_backup(QStringLiteral("A")));
        manager.wait_until_journalled();
        // The flush of B meets a disk that refuses it; the next try finds the
        // disk well again.
        std::atomic<bool> first{true};
        manager.journal_store().set_before_disk_write([&first] {
            if (first.exchange(false))
                throw std::runtime_error("диск не отвечает");
        });
        ConsoleCapture console;
        // Takes a copy of the console at the moment of the acknowledgement. Finding the error in
        // it proves that the failed try came before the acknowledgement and did not trigger it.
        QStringList at_ack;
        QString unsaved;
        manager.journal_unsaved = [&](const QString &reason) { unsaved = reason; };
        QVERIFY(manager.write_to_backup(QStringLiteral("B")));
        manager.after_journalled([&] { at_ack = console.lines(); });
        manager.wait_until_journalled();
        // The hook refers to a local variable that is destroyed before the manager, which was
        // declared earlier. It has to be removed here so that a later write cannot reach the dead
        // variable.
        manager.journal_store().set_before_disk_write({});
        QCOMPARE(at_ack, QStringList{QStringLiteral("Ошибка записи в бекап: диск не отвечает")});
        QCOMPARE(unsaved, QStringLiteral("диск не отвечает"));
        QVERIFY(manager.write_to_backup(QStringLiteral("C")));
        QVERIFY(manager.close_backup());
        BackupManager reader(manager.reports_base_folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, (QStringList{"A", "B", "C"}));
        QCOMPARE(reader.current_batch_number, 4);
    }

    // The console line tells which way the codes came back. A closed journal is read from the torn
    // file, which yields 3 codes. One held open is compared with what the program has and written
    // again from memory.
    void torn_journal_is_continued_with_every_code_data()
    {
        QTest::addColumn<bool>("closed"); // the journal was closed (Stop), not held open
        QTest::addColumn<QString>("console_line");
        QTest::addRow("after a stop") << true << QStringLiteral("Бекап поврежден, восстановлено кодов: 3 (");
        QTest::addRow("while held open") << false << QStringLiteral("Бекап изменен извне, перезаписан из памяти: ");
    }

    // Cuts the document off in the middle of its codes and continues it with the same manager,
    // whose memory still holds all five. Both rows must end with five codes in memory and on disk,
    // however few the file had left.
    void torn_journal_is_continued_with_every_code()
    {
        QFETCH(bool, closed);
        QFETCH(QString, console_line);
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("torn_continue")));
        QVERIFY(manager.create_new_backup(3).first);
        const QString path = *manager.backup_file_path;
        const QStringList codes{"C0", "C1", "C2", "C3", "C4"};
        for (const QString &code : codes)
            QVERIFY(manager.write_to_backup(code));
        // Either way the file then holds every code, so a tear can be cut into it.
        if (closed)
            QVERIFY(manager.close_backup());
        else
            QVERIFY(manager.continue_existing_backup(path, 3).first);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        // The cut falls before the opening quote of C3, so C0, C1 and C2 remain whole and the file
        // ends inside the list. The check that follows also catches a text that was not found,
        // which would give -1.
        const qsizetype tear = bytes.indexOf("\"C3\"");
        QVERIFY(tear > 0);
        QCOMPARE(write_file(path, bytes.left(tear)), QString());

        ConsoleCapture console;
        const auto continued = manager.continue_existing_backup(path, 3);
        QCOMPARE(continued, (BackupManager::Result{true, QStringLiteral("Продолжена работа с существующим бекапом: 5 кодов, агрегация сохранена")}));
        QVERIFY2(console.lines().join(QLatin1Char('\n')).startsWith(console_line), qPrintable(console.lines().join(QLatin1Char('\n'))));
        QCOMPARE(manager.codes_buffer, codes);
        BackupManager reader(manager.reports_base_folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, codes);
    }

    // Spoils first the document and then the side log, and lets a different operation meet each: a
    // removal and a change of box state. Each must lead to one rewrite, so two are counted, and
    // neither the removal nor the new state may be lost by it.
    void spoilt_document_or_side_log_is_rewritten_by_other_operations()
    {
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("damaged_ops")));
        QVERIFY(manager.create_new_backup(1).first);
        const QString path = *manager.backup_file_path;
        QVERIFY(manager.write_to_backup(QStringLiteral("A")));
        QVERIFY(manager.write_to_backup(QStringLiteral("B")));
        manager.wait_until_journalled();
        int rewrites = 0;
        manager.report_event = [&rewrites](const QString &text) {
            // The comparison adds 1 for a rewrite message and 0 for any other event, so only
            // rewrites are counted.
            rewrites += text.startsWith(QStringLiteral("Бекап изменен извне, перезаписан из памяти: "));
        };
        QCOMPARE(write_file(path, "garbage"), QString());
        QVERIFY(manager.remove_code_from_backup(QStringLiteral("A")));
        manager.wait_until_journalled();
        // The wait above matters here: the rewrite caused by the removal has to be finished, or it
        // could replace these bytes before the next operation meets them.
        QCOMPARE(write_file(JournalStore::side_log_path(path), "garbage"), QString());
        AggregationManager &agg = aggregation();
        agg.aggregation_file_path = QStringLiteral("/t/task.xlsx");
        agg.current_aggregation_code = QStringLiteral("BOX1");
        agg.aggregation_mapping.set(QStringLiteral("BOX1"), {QStringLiteral("B")});
        QVERIFY(manager.update_aggregation_state(&agg));
        manager.wait_until_journalled();
        QCOMPARE(rewrites, 2);
        QCOMPARE(manager.codes_buffer, QStringList{"B"});
        BackupManager reader(manager.reports_base_folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, QStringList{"B"});
        QVERIFY(reader.aggregation_state->at("current_aggregation_code") == "BOX1");
    }

    void side_log_replays_to_the_same_document()
    {
        // The live journal and one read back from document plus side log must
        // agree byte for byte after every kind of box change.
        const QString base = TestEnvironment::freshDir(QStringLiteral("replay"));
        BackupManager manager(base);
        AggregationManager &agg = aggregation();
        agg.aggregation_file_path = QStringLiteral("/t/task.xlsx");
        agg.codes_per_aggregation = 3;
        QVERIFY(manager.create_new_backup(1, &agg).first);
        const QString path = *manager.backup_file_path;
        // Imitates a scan into a box. The box is updated before the code is written, because the
        // write takes both from the AggregationManager passed to it and records them together. The
        // counter follows from the box's own list.
        const auto put = [&](const QString &box, const QString &code) {
            agg.current_aggregation_code = box;
            agg.aggregation_mapping.append(box, code);
            agg.scanned_in_current_aggregation = static_cast<int>(agg.aggregation_mapping.codes(box).size());
            return manager.write_to_backup(code, &agg);
        };
        // Integer division fills three boxes in turn: C0 to C2 go to BOX0, C3 to C5 to BOX1 and C6
        // to C8 to BOX2.
        for (int i = 0; i < 9; ++i)
            QVERIFY(put(QStringLiteral("BOX%1").arg(i / 3), QStringLiteral("C%1").arg(i)));
        agg.aggregation_mapping.ensure(QStringLiteral("BOX3"));
        QVERIFY(manager.update_aggregation_state(&agg));
        agg.aggregation_mapping.remove(QStringLiteral("BOX1")); // a box taken out in the middle
        agg.aggregation_mapping.remove_code(QStringLiteral("BOX0"), QStringLiteral("C1"));
        QVERIFY(manager.remove_code_from_backup(QStringLiteral("C1"), &agg));
        put(QStringLiteral("BOX1"), QStringLiteral("C9")); // back, at the end
        // Replaces the whole list of BOX2, where the earlier changes only appended to a box or
        // took from it. Its codes stay in the journal's code list, since only the box state
        // changes.
        agg.aggregation_mapping.set(QStringLiteral("BOX2"), {QStringLiteral("Z")});
        agg.current_aggregation_code.reset();
        agg.used_codes_count = 2;
        QVERIFY(manager.update_aggregation_state(&agg));
        manager.wait_until_journalled();
        // Without a side log the copy would be read from the document alone and the comparison
        // would say nothing about replay.
        QVERIFY(QFileInfo(JournalStore::side_log_path(path)).size() > 0);

        const QString copy_folder = TestEnvironment::freshDir(QStringLiteral("replay_copy"));
        const QString copy = copy_folder + QStringLiteral("/backup_000000.json");
        QVERIFY(QFile::copy(path, copy));
        // The side files must keep their suffix behind the copy's own name to be found with it.
        // Cutting off the length of path leaves that suffix, such as .wal.1. A side file that does
        // not exist is skipped.
        for (const QString &side : JournalStore::side_files(path))
            if (QFile::exists(side))
                QVERIFY(QFile::copy(side, copy + side.mid(path.size())));
        BackupManager reader(copy_folder);
        QVERIFY(reader.load_backup_file(copy).first);
        QVERIFY(reader.close_backup());
        QVERIFY(manager.close_backup());
        // Both journals were closed first, so each document now contains its side log. The
        // comparison covers everything, the order of the boxes and the saved_at time included.
        QCOMPARE(read_all(copy), read_all(path));
        QVERIFY(read_all(path).contains(crlf("\"BOX0\": [\n        \"C0\",\n        \"C2\"\n      ],\n      \"BOX2\": [\n        \"Z\"\n      ],\n"
                                             "      \"BOX3\": [],\n      \"BOX1\": [\n        \"C9\"\n      ]")));
    }

    void torn_side_log_record_is_dropped_and_never_written_after()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("torn_log"));
        BackupManager manager(folder);
        QVERIFY(manager.create_new_backup(1).first);
        const QString path = *manager.backup_file_path;
        for (const char *code : {"A", "B", "C"})
            QVERIFY(manager.write_to_backup(QString::fromLatin1(code)));
        manager.wait_until_journalled();
        // A crash in the middle of writing C's entry: its last bytes never
        // reached the disk (the segment's zeros after them).
        const QString side_log = JournalStore::side_log_path(path);
        QByteArray log = read_all(side_log);
        // The unused rest of the segment is filled with zeros, so the first zero byte marks the
        // end of the last record.
        const qsizetype end = log.indexOf('\0');
        QVERIFY(end > 3);
        // The last three bytes of C's entry become zeros while the file keeps its length, just as
        // if the end of the write had not arrived.
        log.replace(end - 3, 3, QByteArray(3, '\0'));
        QCOMPARE(write_file(side_log, log), QString());

        BackupManager restarted(folder);
        QVERIFY(restarted.load_backup_file(path).first);
        QCOMPARE(restarted.codes_buffer, (QStringList{"A", "B"}));
        // D has to be written where a later replay still gets to it. Were it put behind the torn
        // entry, the reader below would stop at the tear and miss it.
        QVERIFY(restarted.write_to_backup(QStringLiteral("D")));
        restarted.wait_until_journalled();
        BackupManager reader(folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, (QStringList{"A", "B", "D"}));
    }

    // The first number is the largest signed 64-bit value, so a bounds check that adds an offset
    // to it would overflow. The others lie just below that limit, beyond what 64 bits hold, and
    // under zero. All four must end the replay in the same way.
    void side_log_record_of_impossible_length_ends_the_replay_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addRow("largest length") << QByteArray("9223372036854775807 00000000 x\n");
        QTest::addRow("one below largest") << QByteArray("9223372036854775806 00000000 x\n");
        QTest::addRow("beyond 64 bits") << QByteArray("99999999999999999999 00000000 x\n");
        QTest::addRow("negative") << QByteArray("-1 00000000 x\n");
    }

    void side_log_record_of_impossible_length_ends_the_replay()
    {
        // Garbage where a record's length should be (a disk that lost a
        // sector): the records before it count, the rest is dropped.
        QFETCH(QByteArray, record);
        const QString folder = TestEnvironment::freshDir(QStringLiteral("bad_length"));
        BackupManager manager(folder);
        QVERIFY(manager.create_new_backup(1).first);
        const QString path = *manager.backup_file_path;
        for (const char *code : {"A", "B"})
            QVERIFY(manager.write_to_backup(QString::fromLatin1(code)));
        manager.wait_until_journalled();
        const QString side_log = JournalStore::side_log_path(path);
        QByteArray log = read_all(side_log);
        // Inserted at the first zero byte, the record comes directly after B's, where the replay
        // expects the next one. A and B in front of it stay untouched.
        log.insert(log.indexOf('\0'), record);
        QCOMPARE(write_file(side_log, log), QString());

        BackupManager restarted(folder);
        QVERIFY(restarted.load_backup_file(path).first);
        QCOMPARE(restarted.codes_buffer, (QStringList{"A", "B"}));
        // Continuing after the garbage must not leave C behind it, or the next reader would stop
        // there and lose C.
        QVERIFY(restarted.write_to_backup(QStringLiteral("C")));
        restarted.wait_until_journalled();
        BackupManager reader(folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, (QStringList{"A", "B", "C"}));
    }

    void every_crash_state_of_a_full_write_loses_nothing()
    {
        // A full write puts the document in place first, then the side log's
        // first segment (through a temporary file), then empties the second.
        // Whatever prefix of those steps reached the disk before a power cut,
        // the journal read afterwards holds every code.
        const QString folder = TestEnvironment::freshDir(QStringLiteral("crash_states"));
        BackupManager manager(folder);
        QVERIFY(manager.create_new_backup(1).first);
        const QString path = *manager.backup_file_path;
        const QString first = JournalStore::side_log_path(path);
        const QString second = path + QStringLiteral(".wal.2");
        for (const char *code : {"A", "B", "C"})
            QVERIFY(manager.write_to_backup(QString::fromLatin1(code)));
        // The first full write moves A, B and C into the document. D and E, written after it, are
        // then held by the side log alone, which gives the old state something to lose.
        QVERIFY(manager.continue_existing_backup(path, 1).first);
        for (const char *code : {"D", "E"})
            QVERIFY(manager.write_to_backup(QString::fromLatin1(code)));
        manager.wait_until_journalled();
        const QByteArray old_document = read_all(path);
        const QByteArray old_first = read_all(first);
        const QByteArray old_second = read_all(second);
        QVERIFY(old_first.contains("\"E\""));
        // The second full write produces the new state: D and E are now in the document and the
        // side log has started afresh. The saved old and new bytes are mixed below.
        QVERIFY(manager.continue_existing_backup(path, 1).first);
        const QByteArray new_document = read_all(path);
        const QByteArray new_first = read_all(first);
        QVERIFY(old_document != new_document && old_first != new_first);

        // Each row gives the files as one moment of the write leaves them, and an empty array
        // means that the file is absent. In the row where only the document was replaced, D and E
        // are both in the document and in the old side log, and must still come out once. The last
        // row goes beyond an interrupted write: the new document has to suffice without any side
        // log.
        const struct
        {
            const char *name;
            QByteArray document, first, second, temporary;
            bool temporary_of_log;
        } states[] = {
            {"temporary document half written", old_document, old_first, old_second, new_document.left(new_document.size() / 2), false},
            {"document replaced", new_document, old_first, old_second, QByteArray(), false},
            {"temporary segment half written", new_document, old_first, old_second, new_first.left(10), true},
            {"segment replaced", new_document, new_first, old_second, QByteArray(), false},
            {"done", new_document, new_first, QByteArray(), QByteArray(), false},
            {"side log lost", new_document, QByteArray(), QByteArray(), QByteArray(), false},
        };
        for (const auto &state : states) {
            const QString dir = TestEnvironment::freshDir(QStringLiteral("crash_state"));
            const QString copy = dir + QStringLiteral("/backup_000000.json");
            QCOMPARE(write_file(copy, state.document), QString());
            if (!state.first.isEmpty())
                QCOMPARE(write_file(JournalStore::side_log_path(copy), state.first), QString());
            if (!state.second.isEmpty())
                QCOMPARE(write_file(copy + QStringLiteral(".wal.2"), state.second), QString());
            // The flag tells whose temporary file was left half written, that of the side log or
            // that of the document. Either must be ignored by the reader.
            if (!state.temporary.isEmpty())
                QCOMPARE(write_file((state.temporary_of_log ? JournalStore::side_log_path(copy) : copy) + QStringLiteral(".tmp"),
                           state.temporary), QString());
            BackupManager reader(dir);
            QVERIFY2(reader.load_backup_file(copy).first, state.name);
            // The exact list is compared, so a code that is applied twice fails the test just as a
            // lost one does.
            QVERIFY2(reader.codes_buffer == (QStringList{"A", "B", "C", "D", "E"}), state.name);
        }
    }

    // The journal can meet a changed document on three occasions: when it writes the next code,
    // when it folds the side log in by itself, or when it closes. Each row leaves the discovery to
    // one of them.
    void outside_edit_is_replaced_from_memory_data()
    {
        QTest::addColumn<QString>("noticed_by");
        QTest::addRow("the next code") << QStringLiteral("code");
        QTest::addRow("a fold while the line is quiet") << QStringLiteral("fold");
        QTest::addRow("closing") << QStringLiteral("close");
    }

    void outside_edit_is_replaced_from_memory()
    {
        // An editor saves the document as it was when opened, while the codes
        // since then are only in the side log: they must stay in the journal.
        QFETCH(QString, noticed_by);
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("outside")));
        QStringList events;
        manager.report_event = [&events](const QString &text) { events << text; };
        QVERIFY(manager.create_new_backup(1).first);
        const QString path = *manager.backup_file_path;
        const QByteArray opened = read_all(path);
        QVERIFY(manager.write_to_backup(QStringLiteral("A")));
        QVERIFY(manager.write_to_backup(QStringLiteral("B")));
        manager.wait_until_journalled();
        // The edit keeps the batch number and creation time and is valid JSON, so it does not fail
        // as a broken file would. Its code X must vanish, and A and B, which it lacks, must come
        // back.
        QCOMPARE(write_file(path, opened.left(opened.indexOf("\"codes\"")) + "\"codes\": [\"X\"], \"aggregation_state\": null}"), QString());
        QStringList expected{"A", "B"};
        if (noticed_by == QLatin1String("code")) {
            QVERIFY(manager.write_to_backup(QStringLiteral("C")));
            expected << QStringLiteral("C");
        }
        if (noticed_by != QLatin1String("close")) {
            // The macro runs the event loop until both conditions hold, which gives the delayed
            // fold its chance. Looking once would be too early, since the fold does not happen
            // within the call that made the change.
            QTRY_VERIFY(!manager.journal_store().has_unfolded_changes() && !manager.journal_store().rewrite_pending());
            manager.wait_until_journalled();
        } else {
            QVERIFY(manager.close_backup());
            QVERIFY(!QFile::exists(JournalStore::side_log_path(path)));
        }
        QCOMPARE(events, QStringList{QStringLiteral("Бекап изменен извне, перезаписан из памяти: ") + QFileInfo(path).fileName()});
        JournalDocument on_disk;
        // Reads the document by itself and strictly, without the side log. The manager below would
        // also find codes that are still in the side log, so it could not show that the document
        // was really replaced.
        QVERIFY(JournalDocument::from_bytes(read_all(path), JournalJson::Mode::Strict, &on_disk, nullptr));
        QCOMPARE(on_disk.codes(), expected);
        BackupManager reader(manager.reports_base_folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, expected);
    }

    // A code, a removal and a change of box state are recorded in different ways. Each must on its
    // own be enough to bring the document up to date later.
    void document_catches_up_after_each_kind_of_change_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addRow("code") << QStringLiteral("code");
        QTest::addRow("removal") << QStringLiteral("remove");
        QTest::addRow("box change") << QStringLiteral("box");
    }

    void document_catches_up_after_each_kind_of_change()
    {
        QFETCH(QString, change);
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("catch_up")));
        AggregationManager &agg = aggregation();
        agg.aggregation_file_path = QStringLiteral("/t/task.xlsx");
        agg.codes_per_aggregation = 2;
        agg.current_aggregation_code = QStringLiteral("BOX1");
        agg.aggregation_mapping.set(QStringLiteral("BOX1"), {QStringLiteral("A")});
        QVERIFY(manager.create_new_backup(1, &agg).first);
        const QString path = *manager.backup_file_path;
        QVERIFY(manager.write_to_backup(QStringLiteral("A"), &agg));
        // The journal has to be quiet before the document is saved for comparison. Otherwise a
        // fold of the code A could change it and be taken for the change under test.
        QTRY_VERIFY(!manager.journal_store().has_unfolded_changes() && !manager.journal_store().rewrite_pending());
        const QByteArray before = read_all(path);
        if (change == QLatin1String("code")) {
            QVERIFY(manager.write_to_backup(QStringLiteral("B")));
        } else if (change == QLatin1String("remove")) {
            // The code leaves its box as well as the journal, and the removal passes the new box
            // state along.
            agg.aggregation_mapping.set(QStringLiteral("BOX1"), {});
            QVERIFY(manager.remove_code_from_backup(QStringLiteral("A"), &agg));
        } else {
            agg.aggregation_mapping.set(QStringLiteral("BOX2"), {});
            agg.current_aggregation_code = QStringLiteral("BOX2");
            QVERIFY(manager.update_aggregation_state(&agg));
        }
        // Right after the change the document is still the old one, and only the side log has the
        // news. No event loop runs between the change and these two checks, so the fold cannot
        // slip in.
        QVERIFY(manager.journal_store().has_unfolded_changes());
        QCOMPARE(read_all(path), before);
        // Waits for the fold and demands that the file is exactly what the store would write for
        // its document in memory.
        QTRY_COMPARE(read_all(path), manager.journal_store().document().to_bytes());
        QTRY_VERIFY(!manager.journal_store().has_unfolded_changes() && !manager.journal_store().rewrite_pending());
        // After the fold the changes are in the document, so the side log must count as empty
        // again.
        QCOMPARE(manager.journal_store().side_log_size(), 0);
    }

    void stale_side_log_is_ignored()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("stale"));
        BackupManager manager(folder);
        QVERIFY(manager.create_new_backup(1).first);
        const QString path = *manager.backup_file_path;
        QVERIFY(manager.write_to_backup(QStringLiteral("A")));
        // Another journal of the same name replaces this one; the old side
        // log must not add its codes to the new document. The old journal
        // is done with first, as a station's is before it makes the next:
        // while its flusher still writes, Windows refuses to replace it.
        manager.wait_until_journalled();
        // Read before the journal is closed, because closing deletes the side log.
        const QByteArray side_log = read_all(JournalStore::side_log_path(path));
        QVERIFY(side_log.contains("\"A\""));
        QVERIFY(manager.close_backup());
        BackupManager second(folder);
        // The path given here makes the new journal take the old one's name. The old side log then
        // lies beside a document to which it does not belong.
        QVERIFY(second.create_new_backup(2, nullptr, path).first);
        QCOMPARE(write_file(JournalStore::side_log_path(path), side_log), QString());
        BackupManager reader(folder);
        QVERIFY(reader.load_backup_file(path).first);
        // The side log is well formed but belongs to the other journal, so A must not show up. A
        // segment's header is made from the identity of its document, which is what allows the two
        // to be told apart.
        QCOMPARE(reader.codes_buffer, QStringList());
        QCOMPARE(reader.current_batch_number, 2);
    }

    // A text journal can be read but is not continued in its own format: continuing starts a JSON
    // journal with the same codes. The text has no batch number, so the 3 passed in becomes that
    // of the new file.
    void text_journal_continues_as_json()
    {
        const QString base = TestEnvironment::freshDir(QStringLiteral("text"));
        BackupManager manager(base);
        const QString text_path = manager.get_current_date_folder() + QStringLiteral("/backup_old.txt");
        QCOMPARE(write_file(text_path, "A\r\nB\r\n"), QString());
        QVERIFY(manager.load_backup_file(text_path).first);
        const auto continued = manager.continue_existing_backup(text_path, 3);
        QCOMPARE(continued, (BackupManager::Result{true, QStringLiteral("Продолжена работа с существующим бекапом: 2 кодов, агрегация сохранена")}));
        QVERIFY(manager.backup_file_path->endsWith(QLatin1String(".json")));
        QVERIFY(manager.write_to_backup(QStringLiteral("C")));
        manager.wait_until_journalled();
        QVERIFY(QFile::exists(text_path)); // kept until the reports are written
        // Both files now lie in the folder with the same codes. The JSON journal has to be the one
        // found, since C is written only there.
        QCOMPARE(manager.find_backup_file(), manager.backup_file_path);
        BackupManager reader(base);
        QVERIFY(reader.load_backup_file(*manager.backup_file_path).first);
        QCOMPARE(reader.codes_buffer, (QStringList{"A", "B", "C"}));
        QCOMPARE(reader.current_batch_number, 3);
    }

    void side_log_is_folded_in_as_it_grows()
    {
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("fold")));
        QVERIFY(manager.create_new_backup(1).first);
        const QString path = *manager.backup_file_path;
        // Keeps the greatest size seen after any write. The limit checked at the end is twice the
        // document, or twice 64 KiB while the document is smaller, plus 16 KiB: at least 147456
        // bytes.
        qint64 largest_log = 0;
        // At 125 characters a code, the 1500 codes come to 187500, well past the 64 KiB floor. The
        // test thus also covers the stretch where the document's own size sets the limit.
        for (int i = 0; i < 1500; ++i) {
            QVERIFY(manager.write_to_backup(long_code(i)));
            largest_log = std::max(largest_log, QFileInfo(JournalStore::side_log_path(path)).size());
            // How far the side log runs ahead while a fold is being written
            // depends on the disk alone (a busy test machine's took three
            // times the document); what is checked here is that a fold
            // starts once the side log is as large as the document.
            QTRY_VERIFY(!manager.journal_store().fold_pending());
        }
        // Never much more than the document (or the floor for small ones).
        QVERIFY2(largest_log < 2 * std::max<qint64>(QFileInfo(path).size(), 64 * 1024) + 16 * 1024,
                 qPrintable(QString::number(largest_log)));
        manager.wait_until_journalled();
        BackupManager reader(manager.reports_base_folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer.size(), 1500);
    }

    // The side log still contains the adding of A when the document disappears. The rewrite must
    // therefore start from memory as it is after the removal, for a replay of the earlier entries
    // alone would bring A back.
    void removal_while_the_document_is_missing_stays_removed()
    {
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("removed_missing")));
        QVERIFY(manager.create_new_backup(1).first);
        const QString path = *manager.backup_file_path;
        QVERIFY(manager.write_to_backup(QStringLiteral("A")));
        QVERIFY(manager.write_to_backup(QStringLiteral("B")));
        manager.wait_until_journalled();
        // Someone deletes the document; the journal in memory is written again,
        // without the code removed meanwhile.
        QVERIFY(QFile::remove(path));
        QVERIFY(manager.remove_code_from_backup(QStringLiteral("A")));
        manager.wait_until_journalled();
        QVERIFY(manager.close_backup());
        BackupManager reader(manager.reports_base_folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, QStringList{"B"});
    }

    void continuing_never_loses_codes_held_in_memory_data()
    {
        QTest::addColumn<bool>("finish_fails");
        QTest::addRow("document not written at Stop") << true;
        QTest::addRow("file older than memory") << false;
    }

    // Memory holds more than the document in both rows: once because the document could not be
    // written at closing, once because an older copy was put in its place. Continuing must keep
    // the codes in memory and write them out.
    void continuing_never_loses_codes_held_in_memory()
    {
        QFETCH(bool, finish_fails);
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("continue_memory")));
        QVERIFY(manager.create_new_backup(1).first);
        const QString path = *manager.backup_file_path;
        for (const char *code : {"A", "B", "C"})
            QVERIFY(manager.write_to_backup(QString::fromLatin1(code)));
        if (finish_fails) {
            // A full disk at Stop: the document cannot be written; the journal
            // stays open with its codes.
            manager.journal_store().set_before_document_write([] { throw std::runtime_error("нет места"); });
            // Closing reports success although the document was not written, because the codes are
            // still in the journal's keeping. That the store stays open is the sign that the work
            // is unfinished.
            QVERIFY(manager.close_backup());
            QVERIFY(manager.journal_store().is_open());
            // The disk works again from here, so that continuing can write the document.
            manager.journal_store().set_before_document_write({});
        } else {
            QVERIFY(manager.close_backup());
            // A document that lacks a code this run holds (an older copy put
            // back, say).
            JournalDocument older = JournalDocument::fresh(1, QStringLiteral("t"));
            // The older copy knows only A. B and C exist nowhere but in the manager's memory,
            // since closing has removed the side log.
            older.add_code(QStringLiteral("A"));
            QCOMPARE(write_file(path, older.to_bytes()), QString());
        }
        // The document on disk may only add to what is in memory, not replace it. Taking over the
        // older copy would leave A alone.
        QVERIFY(manager.continue_existing_backup(path, 1).first);
        QCOMPARE(manager.codes_buffer, (QStringList{"A", "B", "C"}));
        QVERIFY(manager.close_backup());
        BackupManager reader(manager.reports_base_folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, (QStringList{"A", "B", "C"}));
    }

    void replay_applies_what_it_can_and_names_what_it_skipped_data()
    {
        // Entries 1..4 after a document that holds none; one of them spoilt.
        QTest::addColumn<int>("spoilt");   // which entry
        QTest::addColumn<QString>("how"); // "unfit", "damaged", "missing"
        QTest::addColumn<QString>("note");
        QTest::addRow("a change that does not fit") << 2 << "unfit" << "изменение 2 пропущено";
        QTest::addRow("a damaged entry between sound ones") << 2 << "damaged" << "поврежденных записей: 1";
        QTest::addRow("numbers missing") << 2 << "missing" << "нет изменений 2–2";
    }

    // Builds a side log by hand, entry by entry, with one of the four spoilt. The replay must go
    // on behind the spoilt entry, so each row expects C1, C3 and C4, and must name on the console
    // what it left out.
    void replay_applies_what_it_can_and_names_what_it_skipped()
    {
        QFETCH(int, spoilt);
        QFETCH(QString, how);
        QFETCH(QString, note);
        const QString folder = TestEnvironment::freshDir(QStringLiteral("replay_skips"));
        const QString path = folder + QStringLiteral("/backup_101010.json");
        const JournalDocument doc = JournalDocument::fresh(1, QStringLiteral("2026-01-01T10:00:00"));
        QCOMPARE(write_file(path, doc.to_bytes()), QString());
        // The header has to carry the identity of the document just written, or the whole side log
        // would be ignored as belonging to another journal.
        QByteArray log = JournalRecordFormat::segment_header(doc.identity());
        QStringList expected;
        for (int n = 1; n <= 4; ++n) {
            JournalEntry entry;
            entry.first = quint64(n);
            entry.ops = JournalEntry::Json::array({JournalDocument::add_op(QStringLiteral("C%1").arg(n))});
            // A box change needs a box state to apply to, and a fresh document has none. The entry
            // itself is encoded correctly, so it is read and then refused.
            if (n == spoilt && how == QLatin1String("unfit"))
                entry.ops = JournalEntry::Json::array({JournalEntry::Json::array({"delta", JournalEntry::Json::object()})});
            QByteArray line = JournalRecordFormat::encode(entry);
            // One byte near the end is overwritten while the length stays the same, so the start
            // of the next entry can still be found.
            if (n == spoilt && how == QLatin1String("damaged"))
                line[line.size() - 4] = 'X';
            // Leaves the entry out altogether. Entry 1 is then followed by 3, and the gap is
            // reported as 2–2.
            if (n == spoilt && how != QLatin1String("unfit") && how != QLatin1String("damaged"))
                line.clear();
            if (n != spoilt)
                expected << QStringLiteral("C%1").arg(n);
            log += line;
        }
        QCOMPARE(write_file(JournalStore::side_log_path(path), log), QString());
        ConsoleCapture console;
        BackupManager reader(folder);
        QVERIFY(reader.load_backup_file(path).first);
        QCOMPARE(reader.codes_buffer, expected);
        QVERIFY2(console.lines().join('\n').contains(note), qPrintable(console.lines().join('\n')));
        // Numbering goes on after the last entry read.
        QCOMPARE(reader.journal_store().last_record(), quint64(4));
    }

    // Run by kill_during_writes in a child process.
    void child_writer()
    {
        // kill_during_writes starts this same program with the variable set. In an ordinary run it
        // is not set and the function is skipped.
        const QString path = qEnvironmentVariable("TESSARIN_JOURNAL_CHILD");
        if (path.isEmpty())
            QSKIP("runs only as the child of kill_during_writes");
        const bool rewrite_each_code = qEnvironmentVariable("TESSARIN_JOURNAL_CHILD_MODE") == QLatin1String("rewrite");
        BackupManager manager(QFileInfo(path).absolutePath());
        AggregationManager &agg = aggregation();
        agg.aggregation_file_path = QStringLiteral("/t/task.xlsx");
        agg.codes_per_aggregation = 10;
        QVERIFY(manager.create_new_backup(1, &agg, path).first);
        // The bound is far beyond the greatest target, so the loop goes on until the parent kills
        // the process.
        for (int i = 0; i < 1000000; ++i) {
            // Ten codes go into each box: code 23 falls into BOX2 and is the fourth there.
            const QString box = QStringLiteral("BOX%1").arg(i / 10);
            agg.current_aggregation_code = box;
            agg.aggregation_mapping.append(box, long_code(i));
            agg.scanned_in_current_aggregation = i % 10 + 1;
            if (!manager.write_to_backup(long_code(i), &agg))
                QFAIL("write failed");
            // Whole rewrites after every code: a kill then mostly lands in one.
            if (rewrite_each_code && !manager.continue_existing_backup(path, 1, &agg).first)
                QFAIL("rewrite failed");
            // Acknowledged once flushed, as the station's console line is.
            manager.after_journalled([i] {
                // Printed only after code i has been journalled, so the parent may demand each
                // code whose line it has seen. The flush is needed because output to a pipe is
                // buffered, and a kill would take the buffered lines with it.
                const QByteArray ack = "ack " + QByteArray::number(i) + "\n";
                std::fwrite(ack.constData(), 1, static_cast<size_t>(ack.size()), stdout);
                std::fflush(stdout);
            });
            // The loop does not go back to an event loop, so queued work and timers get their turn
            // here.
            QCoreApplication::processEvents();
        }
    }

    // A target is the acknowledgement number to wait for before the kill. Each one gets a new
    // child and a new folder, so the kills strike journals of different sizes.
    void kill_during_writes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QList<int>>("targets");
        QTest::addRow("codes") << QString() << QList<int>{0, 3, 40, 170, 171, 400, 650, 1000, 1500};
        QTest::addRow("whole rewrites") << QStringLiteral("rewrite") << QList<int>{1, 20, 70, 120, 180, 250};
    }

    // Kills a writing process at several points and reads its journal in this one. SIGKILL cannot
    // be caught, so the child has no chance to flush or close anything.
    void kill_during_writes()
    {
#ifndef Q_OS_UNIX
        QSKIP("needs SIGKILL");
#else
        QFETCH(QString, mode);
        QFETCH(QList<int>, targets);
        for (const int target : targets) {
            const QString folder = TestEnvironment::freshDir(QStringLiteral("kill_%1_%2").arg(mode).arg(target));
            const QString path = folder + QStringLiteral("/backup_101010.json");
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TESSARIN_JOURNAL_CHILD"), path);
            env.insert(QStringLiteral("TESSARIN_JOURNAL_CHILD_MODE"), mode);
            child.setProcessEnvironment(env);
            // The argument names the single test function to run, so the child does not start the
            // other tests.
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("child_writer")});
            QVERIFY(child.waitForStarted());
            QByteArray output;
            int last_ack = -1;
            QElapsedTimer timer;
            timer.start();
            // Waits in steps of up to a second and gives up after two minutes. A target not
            // reached by then fails at the check after the kill.
            while (last_ack < target && timer.elapsed() < 120000) {
                child.waitForReadyRead(1000);
                output += child.readAllStandardOutput();
                const int at = output.lastIndexOf("ack ");
                if (at >= 0) {
                    const int end = output.indexOf('\n', at);
                    // The output can arrive in pieces, and a number without its line end may be
                    // cut short: 12 of 123, for example. Such a line is left until the rest has
                    // come.
                    if (end > at)
                        last_ack = output.mid(at + 4, end - at - 4).toInt();
                }
                // A child that ends by itself has failed, so the end of its output is shown
                // instead of waiting for the timeout.
                QVERIFY2(child.state() == QProcess::Running, output.right(2000).constData());
            }
            ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(10000));
            // Lines the child had written before it died may still be in the pipe. They are
            // acknowledgements like the others, so they raise the number of codes demanded below.
            output += child.readAllStandardOutput();
            const int at = output.lastIndexOf("ack ");
            last_ack = output.mid(at + 4, output.indexOf('\n', at) - at - 4).toInt();
            QVERIFY(last_ack >= target);

            BackupManager reader(folder);
            const auto loaded = reader.load_backup_file(path);
            QVERIFY2(loaded.first, qPrintable(loaded.second));
            // Every acknowledged code, in order; beyond them those flushed
            // whose acknowledgement the kill came before.
            QVERIFY2(reader.codes_buffer.size() >= last_ack + 1,
                     qPrintable(QStringLiteral("target %1: %2 codes, last ack %3")
                                    .arg(target).arg(reader.codes_buffer.size()).arg(last_ack)));
            // Compares every code read, also those beyond the last acknowledgement. A gap, a wrong
            // order or half a code fails, while a few more codes than acknowledged are allowed.
            for (int i = 0; i < reader.codes_buffer.size(); ++i)
                QCOMPARE(reader.codes_buffer[i], long_code(i));
            // The boxes, read one after the other, must give the same sequence as the code list.
            // As the totals must agree too, neither a code without its box nor a box entry without
            // its code can remain after the kill.
            const auto &mapping = reader.aggregation_state->at("aggregation_mapping");
            int boxed = 0;
            for (auto it = mapping.begin(); it != mapping.end(); ++it)
                for (const auto &code : it.value())
                    QCOMPARE(QString::fromStdString(code.get<std::string>()), long_code(boxed++));
            QCOMPARE(boxed, reader.codes_buffer.size());
            QStringList names = QDir(folder).entryList(QDir::Files);
            // Left by a write that the kill interrupted.
            names.removeAll(QStringLiteral("backup_101010.json.tmp"));
            // A kill during a rewrite may leave either temporary file, so both are allowed but not
            // required. Apart from them the folder must hold exactly the document and the two
            // segments of its side log.
            names.removeAll(QStringLiteral("backup_101010.json.wal.1.tmp"));
            QCOMPARE(names, (QStringList{"backup_101010.json", "backup_101010.json.wal.1", "backup_101010.json.wal.2"}));
        }
#endif
    }
};

TESSARIN_TEST_MAIN(TestBackupManager)
#include "tst_backupmanager.moc"
