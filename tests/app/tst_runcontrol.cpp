// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>
#include <atomic>
#include <functional>
#include <stdexcept>

#include <chrono>
#include <thread>

#include "ConsoleCapture.h"
#include "ModbusTestServer.h"
#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "app/RunControl.h"
#include "app/TouchButton.h"
#include "devices/HostLookup.h"
#include "devices/RelayActuators.h"
#include "journal/BackupManager.h"
#include "journal/JournalStore.h"
#include "settings/BatchCounter.h"
#include "ui/MarkingTable.h"

namespace {

// The CSV report's codes, read by Python's own reader; sorted.
QStringList csv_codes(const QString &path)
{
    QByteArray out;
    if (TestEnvironment::runPython("import csv,sys\n"
                                   "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8',newline='')))\n"
                                   "print('\\n'.join(sorted(r[0] for r in rows[1:])))",
                                   {path}, &out)
        != 0)
        return {QStringLiteral("<unreadable>")};
    return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
}

QString counter_file(qint64 number)
{
    return TestEnvironment::writeFile(TestEnvironment::appDir() + "/batch_counter.ini",
                                      "[Batch]\r\ndate = " + QDate::currentDate().toString("yyyyMMdd").toUtf8()
                                          + "\r\nnumber = " + QByteArray::number(number) + "\r\n\r\n");
}

const QString product = QStringLiteral("04600000000001");

QString code(int n)
{
    // 38 characters: "01" + product number + a serial part.
    return QStringLiteral("01") + product + QStringLiteral("21%1").arg(n, 20, 10, QLatin1Char('0'));
}

QByteArray settings(int relay_port = 0, const QByteArray &extra_relay = {}, const QByteArray &report = "csv = True\n")
{
    QByteArray relay = relay_port ? "enabled = True\nip = 127.0.0.1\nport = " + QByteArray::number(relay_port) + "\n"
                                  : QByteArray("enabled = False\n");
    return "[TCP_Camera]\nenabled = False\nseparator = ~\nterminator = |\n"
           "[COM_Scanner]\nenabled = False\n"
           "[Network_Relay]\n" + relay + extra_relay +
           "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\njtin_value = " + product.toLatin1() +
           "\nauto_check = False\nbarcode_count_enabled = True\nbarcode_count_value = 1\n"
           "[Folders]\nreports = " + (TestEnvironment::appDir() + "/Отчеты").toUtf8() + "\n"
           "[Report]\n" + report;
}

// A station in a clean application directory, with its own settings.
struct Station
{
    // Returns what could not be set up, empty when the station is ready.
    // `before_window` puts files in place (a journal, a counter) as a station
    // that went down would have left them; it returns what it could not do.
    QString set_up(const QByteArray &settings_bytes, const std::function<QString()> &before_window = {})
    {
        QDir(TestEnvironment::appDir()).removeRecursively();
        if (!QDir().mkpath(TestEnvironment::appDir()))
            return QStringLiteral("cannot make ") + TestEnvironment::appDir();
        if (const QString failed = TestEnvironment::writeFile(TestEnvironment::appDir() + "/settings.ini", settings_bytes);
            !failed.isEmpty())
            return failed;
        if (before_window) {
            if (const QString failed = before_window(); !failed.isEmpty())
                return failed;
        }
        window = std::make_unique<MainWindow>(&prompts);
        first_event = window->events_table->rowCount();
        return {};
    }

    QStringList events() const
    {
        QStringList out;
        for (int row = first_event; row < window->events_table->rowCount(); ++row)
            out.append(window->events_table->item(row, 1)->text());
        return out;
    }
    void mark() { first_event = window->events_table->rowCount(); }

    QString daily_folder(const QDate &date = QDate::currentDate()) const
    {
        return BackupManager(TestEnvironment::appDir() + "/Отчеты").date_folder(date);
    }
    QString report(qint64 batch, const char *extension = ".csv") const
    {
        return daily_folder() + "/serialization_batch_" + BatchCounter::format_number(batch) + "_"
            + QDate::currentDate().toString("ddMMyyyy") + extension;
    }
    QStringList journals() const
    {
        return QDir(daily_folder()).entryList({"backup_*.json"}, QDir::Files);
    }

    ScriptedPrompter prompts;
    std::unique_ptr<MainWindow> window;
    int first_event = 0;
};

} // namespace

class TestRunControl : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void startWithNoDevicesAndRefusals();
    void pauseWithoutRelay();
    void stopWithoutCodes();
    void wholeBatchWritesReportsAndAdvances();
    void stopWithEveryFormatOffKeepsJournal();
    void relayCoilsAtStartPauseAndStop();
    void aggregationWithoutTaskFileRefusesStart();
    void failedConnectionTestRefusesStart();
    void serializationSetGathersEverySource();
    void nextBatchRecordsItsOwnCodes();
    void settingsDuringARunMoveTheRelay();
    void sorterStartsEachBatchAfresh();
    void nightShiftJournalIsDeletedAndNeverContinued();
    void nightShiftBatchKilledAfterMidnightIsRecovered();
    void reportedJournalBehindANewerOneMovesTheCounter();
    void reportedJournalLeftBehindIsNeverContinued();
    void startUpAfterACrashInStop_data();
    void startUpAfterACrashInStop();
    void reportNeverReplacesAnotherBatchs();
    void reportWhoseFlushFailsLeavesTheBatchUnreported_data();
    void reportWhoseFlushFailsLeavesTheBatchUnreported();
    void redoneStopRemovesTheEarlierAttemptsFiles();
    void unsavedCodesStopTheLineUntilTheDiskRecovers();
    void stopCutsOffAtThePress();
    void nothingCrossesIntoTheNextBatch();
    void nameServerThatNeverAnswers();
    void stopSaysWhenTheRelayLeavesOutputsOn();
};

void TestRunControl::startWithNoDevicesAndRefusals()
{
    Station station;
    QCOMPARE(station.set_up(settings()), QString());
    MainWindow &w = *station.window;
    ConsoleCapture console;
    w._on_start_clicked();
    QVERIFY(w.is_running);
    QVERIFY(!w.is_paused);
    QCOMPARE(station.events().first(), QString("Нажата кнопка СТАРТ"));
    QVERIFY(station.events().contains("Проверка подключений перед запуском..."));
    QVERIFY(station.events().contains("Все подключения успешны, запуск приема данных..."));
    QCOMPARE(station.events().last(), QString("Прием данных запущен"));
    QVERIFY(w.backup_manager && w.backup_manager->backup_file_path);
    QVERIFY(w.btn_start->styleSheet().contains("#90EE90"));

    station.mark();
    w._on_start_clicked();
    QCOMPARE(station.events(), (QStringList{"Нажата кнопка СТАРТ", "Программа уже запущена"}));
    QVERIFY(console.lines().contains("Кнопка СТАРТ нажата"));
}

void TestRunControl::pauseWithoutRelay()
{
    Station station;
    QCOMPARE(station.set_up(settings()), QString());
    MainWindow &w = *station.window;
    w._on_pause_clicked();
    QCOMPARE(station.events(), QStringList{"Программа не запущена"});
    w._on_start_clicked();
    station.mark();
    w._on_pause_clicked();
    QVERIFY(w.is_paused);
    QVERIFY(w.btn_pause->styleSheet().contains("#90EE90"));
    // Paused: camera messages are dropped without a trace.
    w._on_camera_data(code(1));
    QCOMPARE(w.marking_table->rowCount(), 0);
    w._on_start_clicked();
    QVERIFY(w.is_paused);
    w._on_pause_clicked();
    QVERIFY(!w.is_paused);
    QCOMPARE(station.events(), (QStringList{"Прием данных приостановлен", "Нажата кнопка СТАРТ",
                                            "Программа уже запущена", "Прием данных возобновлен"}));
}

void TestRunControl::stopWithoutCodes()
{
    Station station;
    QCOMPARE(station.set_up(settings()), QString());
    MainWindow &w = *station.window;
    w._on_stop_clicked();
    QCOMPARE(station.events(), QStringList{"Программа не запущена"});
    w._on_start_clicked();
    QCOMPARE(station.journals().size(), 1);
    station.mark();
    w._on_stop_clicked();
    QCOMPARE(station.events(), (QStringList{"Бекап удален (не содержит данных)", "Прием данных остановлен",
                                            "Найдено кодов для отчетов о сериализации: 0",
                                            "Нет данных для создания отчетов о сериализации",
                                            "Бекап файлы сохранены для возможного восстановления",
                                            "Отчеты не созданы, номер партии не изменен"}));
    QVERIFY(!w.is_running);
    QCOMPARE(w.batch_counter->get_batch_number(), 1);
    QVERIFY(station.journals().isEmpty());
    QVERIFY(w.btn_stop->styleSheet().contains("#FFB6C1"));
}

void TestRunControl::wholeBatchWritesReportsAndAdvances()
{
    Station station;
    QCOMPARE(station.set_up(settings()), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    for (int i = 1; i <= 3; ++i)
        w._on_camera_data(code(i));
    w._on_camera_data(code(2));                // a repeat
    w._on_camera_data(QStringLiteral("short")); // a bad code
    QCOMPARE(w.correct_count, 3);
    QCOMPARE(w.incorrect_count, 2);
    QCOMPARE(station.journals().size(), 1);

    station.mark();
    w._on_stop_clicked();
    const QStringList events = station.events();
    QVERIFY2(events.contains("Найдено кодов для отчетов о сериализации: 4"), qPrintable(events.join('\n')));
    QVERIFY(events.contains("Бекап файлы удалены после успешного создания отчетов"));
    QCOMPARE(events.last(), QString("Номер партии увеличен до 0002"));
    QCOMPARE(w.lbl_batch->text(), QString("Партия: 0002"));
    QCOMPARE(w.batch_counter->get_batch_number(), 2);
    QVERIFY(station.journals().isEmpty());

    // The batch is cleared, the event log is kept.
    QCOMPARE(w.marking_table->rowCount(), 0);
    QCOMPARE(w.lbl_correct->text(), QString("Корректные: 0"));
    QVERIFY(w.scanned_codes.isEmpty() && w.all_serialization_codes.isEmpty());
    QVERIFY(w.events_table->rowCount() > events.size());

    // An independent reader sees every code seen in the batch once.
    const QString csv = station.daily_folder() + "/serialization_batch_0001_"
                        + QDate::currentDate().toString("ddMMyyyy") + ".csv";
    QByteArray out;
    QByteArray err;
    QCOMPARE(TestEnvironment::runPython("import csv,sys\n"
                                        "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8',newline='')))\n"
                                        "print(rows[0][0]); print(sorted(r[0] for r in rows[1:]))",
                                        {csv}, &out, &err),
             0);
    const QStringList expected{code(1), code(2), code(3), "short"};
    QStringList sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(QString::fromUtf8(out), "Код маркировки\n['" + sorted.join("', '") + "']\n");
}

void TestRunControl::stopWithEveryFormatOffKeepsJournal()
{
    Station station;
    QCOMPARE(station.set_up(settings(0, {}, "txt = False\ncsv = False\njson = False\nxlsx = False\n")), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    w._on_camera_data(code(7));
    station.mark();
    w._on_stop_clicked();
    bool reported = false;
    for (const QString &event : station.events())
        reported |= event.startsWith("Ошибка создания отчетов о сериализации: ");
    QVERIFY(reported);
    QVERIFY(station.events().contains("Бекап файлы сохранены для возможного восстановления"));
    QCOMPARE(station.events().last(), QString("Отчеты не созданы, номер партии не изменен"));
    QCOMPARE(station.journals().size(), 1);

    // The next start continues that journal, so its code reaches the next reports.
    w._on_start_clicked();
    QVERIFY(w.backup_manager->codes_buffer.contains(code(7)));
    QVERIFY(w.run_control->_collect_serialization_codes().contains(code(7)));
}

void TestRunControl::relayCoilsAtStartPauseAndStop()
{
    ModbusTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Station station;
    QCOMPARE(station.set_up(settings(server.port(), "stopline_enabled = True\nstopline_bad_count = 1\n")), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    QVERIFY(w.is_running);
    QVERIFY(station.events().contains("Отправлены команды при старте"));
    QVERIFY(server.wait_for_writes(4));

    w._on_pause_clicked(); // operator pause: 1066 when it begins
    w._on_pause_clicked(); // and nothing when it ends
    QVERIFY(server.wait_for_writes(5));

    // A bad code stops the line; the pause it makes is released with 1066.
    w._on_camera_data(QStringLiteral("bad"));
    QTRY_VERIFY_WITH_TIMEOUT(w.paused_by_stopline, 5000);
    QVERIFY2(server.wait_for_writes(6), qPrintable(station.events().join("\n"))); // register 1005
    station.mark();
    w._on_pause_clicked();
    QCOMPARE(station.events(), QStringList{"Пауза снята, отправлена команда 1066"});
    QVERIFY(!w.is_paused && !w.paused_by_stopline);
    QVERIFY(server.wait_for_writes(7));

    w._on_stop_clicked();
    QVERIFY(server.wait_for_writes(11));
    QList<int> coils;
    for (const auto &write : server.writes())
        coils.append(write.function == 5 ? write.address : -write.address);
    QCOMPARE(coils, (QList<int>{1018, 1034, 1050, 1066, 1066, -1005, 1066, 1018, 1034, 1050, 1066}));
    QVERIFY(!w.relay_actuators->relay_client);
}

void TestRunControl::aggregationWithoutTaskFileRefusesStart()
{
    Station station;
    QCOMPARE(station.set_up(settings(0, "sorter_use_xlsx = True\n")), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    QVERIFY(!w.is_running);
    QVERIFY(w.aggregation_manager->active);
    QCOMPARE(station.events(), (QStringList{"Нажата кнопка СТАРТ", "ОШИБКА: Не выбран файл агрегации 1-го уровня!"}));
    QCOMPARE(station.prompts.shown.size(), 1);
    QCOMPARE(station.prompts.shown.first().title, QString("Ошибка"));
    QCOMPARE(station.prompts.shown.first().text, QString("Пожалуйста, выберите файл с кодами агрегации 1-го уровня"));
}

void TestRunControl::failedConnectionTestRefusesStart()
{
    QByteArray bytes = settings();
    bytes.replace("[TCP_Camera]\nenabled = False\n",
                  "[TCP_Camera]\nenabled = True\nip = 127.0.0.1\nport = " + QByteArray::number(ModbusTestServer::free_port()) + "\n");
    Station station;
    QCOMPARE(station.set_up(bytes), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    QVERIFY(!w.is_running);
    QCOMPARE(station.events().last(), QString("Ошибка подключений, запуск отменен"));
    QCOMPARE(station.prompts.shown.last().text,
             QString("Не удалось подключиться к устройствам. Проверьте настройки и подключение."));
    QVERIFY(!w.backup_manager || !w.backup_manager->backup_file_path);
}

void TestRunControl::serializationSetGathersEverySource()
{
    Station station;
    QCOMPARE(station.set_up(settings()), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    w._on_camera_data(code(1));
    w.all_serialization_codes.append("seen only");
    w.aggregation_manager->all_serialization_codes.append("boxed only");
    w.backup_manager->codes_buffer.append("journal only");
    w._add_marking_to_table("table only", "Сканер (ручное добавление)", true);
    w._add_marking_to_table("refused row", "Камера", false, "OK в тексте причины");
    QStringList codes = w.run_control->_collect_serialization_codes();
    std::sort(codes.begin(), codes.end());
    QStringList expected{code(1), "seen only", "boxed only", "journal only", "table only"};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(codes, expected);
}

void TestRunControl::nextBatchRecordsItsOwnCodes()
{
    Station station;
    QCOMPARE(station.set_up(settings()), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    w._on_camera_data("bad");
    w._on_camera_data(code(9));
    // Left in the boxes' list with boxes off at this Stop (switched off in the
    // settings during the batch): reported with this batch, never the next.
    w.aggregation_manager->all_serialization_codes.append(code(7));
    w._on_stop_clicked();
    QVERIFY(w.all_serialization_codes.isEmpty());
    QVERIFY(w.aggregation_manager->all_serialization_codes.isEmpty());

    // The scanner refills the list so that it looks like the last batch's at
    // its end; the camera's codes must still be recorded once each.
    w._on_start_clicked();
    w._on_scanner_data(code(2));
    w._on_scanner_data(code(9));
    w._on_camera_data(code(2));
    w._on_camera_data("bad");
    QCOMPARE(w.all_serialization_codes.to_list(), QStringList({code(2), code(9), "bad"}));
    const QStringList next = w.run_control->_collect_serialization_codes();
    QVERIFY(next.contains("bad"));
    QVERIFY(!next.contains(code(7)));
}

void TestRunControl::settingsDuringARunMoveTheRelay()
{
    ModbusTestServer first;
    ModbusTestServer second;
    QVERIFY2(first.start(), qPrintable(first.error()));
    QVERIFY2(second.start(), qPrintable(second.error()));
    Station station;
    QCOMPARE(station.set_up(settings(first.port())), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    QVERIFY(w.is_running);
    QVERIFY(first.wait_for_writes(4)); // the start coils

    station.mark();
    station.prompts.in_dialog = [&](QDialog &dialog) {
        dialog.findChild<QSpinBox *>("relay_port")->setValue(second.port());
        dialog.accept();
    };
    w._show_settings_dialog();
    QCOMPARE(station.events(), (QStringList{"Настройки применены", "Подключение к реле закрыто",
                                            "Реле подключено: 127.0.0.1:" + QString::number(second.port())}));

    // The run goes on with the new relay; nothing more reaches the old one.
    w._on_pause_clicked();
    QVERIFY(second.wait_for_writes(1));
    const ModbusTestServer::Write write = second.writes().first();
    QCOMPARE(write.function, 5);
    QCOMPARE(write.address, 1066);
    QCOMPARE(first.writes().size(), 4);
}

void TestRunControl::sorterStartsEachBatchAfresh()
{
    ModbusTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Station station;
    QCOMPARE(station.set_up(settings(server.port(), "sorter_enabled = True\nsorter_count = 3\n")), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    QVERIFY(server.wait_for_writes(4)); // the start coils
    // One whole group switches to the register and leaves the coil next; one
    // more code is counted into the next group.
    for (int i = 1; i <= 4; ++i)
        w._on_camera_data(code(i));
    QVERIFY(server.wait_for_writes(5));
    QCOMPARE(server.writes().last().address, 1004);
    w._on_stop_clicked();
    QVERIFY(server.wait_for_writes(9)); // the stop coils

    // A new batch counts its groups from nothing and starts at the register.
    w._on_start_clicked();
    QVERIFY(server.wait_for_writes(13));
    w._on_camera_data(code(5));
    w._on_camera_data(code(6));
    QTest::qWait(100);
    QCOMPARE(server.writes().size(), 13);
    w._on_camera_data(code(7));
    QVERIFY(server.wait_for_writes(14));
    QCOMPARE(server.writes().last().address, 1004);
    QCOMPARE(server.writes().last().function, 6);
}

void TestRunControl::stopCutsOffAtThePress()
{
    // A slow disk holds Stop in its journal wait while a rejection falls due:
    // the pulse belongs to the batch that Stop ended, so it never goes out.
    ModbusTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Station station;
    QCOMPARE(station.set_up(settings(server.port(), "rejector_enabled = True\nrejector_delay = 300\n"
                                                    "rejector_duration = 50\nlate_tolerance = 1000\n")),
             QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    QVERIFY(w.is_running);
    QVERIFY(server.wait_for_writes(4)); // the start coils

    // Each disk write takes 700 ms from here on.
    const auto slow_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    w.backup_manager->journal_store().set_before_disk_write([slow_until] { std::this_thread::sleep_until(slow_until); });
    ConsoleCapture console;
    w._on_camera_data(code(1));
    w._on_camera_data(QStringLiteral("bad"));
    const double pressed = ModbusTestServer::now_s();
    w._on_stop_clicked();
    QVERIFY(!w.is_running);
    // The hold outlasted the pulse's due time.
    QVERIFY(std::chrono::steady_clock::now() >= slow_until);

    QVERIFY(server.wait_for_writes(8));
    QTest::qWait(100);
    QList<int> after_press;
    for (const auto &write : server.writes()) {
        if (write.time_s >= pressed)
            after_press.append(write.function == 5 ? write.address : -write.address);
    }
    QCOMPARE(after_press, (QList<int>{1018, 1034, 1050, 1066}));
    QCOMPARE(server.writes().size(), 8);
    // The code's line still comes before Stop's own.
    const QStringList lines = console.lines();
    QVERIFY2(lines.indexOf(QRegularExpression("^Обработан код: " + code(1))) < lines.indexOf("Кнопка СТОП нажата"),
             qPrintable(lines.join('\n')));
}

void TestRunControl::nothingCrossesIntoTheNextBatch()
{
    // A pulse's end and a line stop still pending when Stop is pressed, and
    // a new batch started before they would have been due: neither reaches
    // the relay, in the old batch or in the new.
    ModbusTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Station station;
    QCOMPARE(station.set_up(settings(server.port(), "rejector_enabled = True\nrejector_delay = 0\n"
                                                    "rejector_duration = 600\nstopline_enabled = True\n"
                                                    "stopline_bad_count = 1\nstopline_delay = 500\n"
                                                    "late_tolerance = 1000\n")),
             QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    QVERIFY(server.wait_for_writes(4));
    w._on_camera_data(QStringLiteral("bad"));
    QVERIFY(w.paused_by_stopline);
    QVERIFY(server.wait_for_writes(5)); // the pulse's first write
    w._on_stop_clicked();
    w._on_start_clicked();
    QVERIFY(w.is_running);
    QVERIFY(server.wait_for_writes(13));
    // Well past both due times.
    QTest::qWait(800);
    QList<int> writes;
    for (const auto &write : server.writes())
        writes.append(write.function == 5 ? write.address : -write.address);
    const QList<int> coils{1018, 1034, 1050, 1066};
    QCOMPARE(writes, coils + QList<int>{-1002} + coils + coils);
    QCOMPARE(w.relay_actuators->pending_commands(), 0);
}

void TestRunControl::stopSaysWhenTheRelayLeavesOutputsOn()
{
    // The relay goes away during the batch. Stop tries each of its coils,
    // waits for them no longer than its bound, and says plainly that the
    // outputs may be on, naming each; the batch ends as usual.
    auto server = std::make_unique<ModbusTestServer>();
    QVERIFY2(server->start(), qPrintable(server->error()));
    Station station;
    QCOMPARE(station.set_up(settings(server->port())), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    QVERIFY(w.is_running);
    QVERIFY(server->wait_for_writes(4));
    server.reset();

    station.mark();
    QElapsedTimer took;
    took.start();
    w._on_stop_clicked();
    QVERIFY2(took.elapsed() < 4000, qPrintable(QString::number(took.elapsed())));
    QVERIFY(!w.is_running);
    const QStringList lines = station.events();
    QVERIFY2(lines.contains("Реле не подтвердило команды при остановке (1018, 1034, 1050, 1066): выходы могут "
                            "оставаться включенными"),
             qPrintable(lines.join('\n')));
    QVERIFY(!lines.contains("Отправлены команды при остановке"));
    QVERIFY(lines.contains("Отбраковщик: реле не подтвердило команду на адрес 1018, выход может оставаться "
                           "включенным"));
    QVERIFY(lines.contains("Прием данных остановлен"));
    QCOMPARE(w.relay_actuators->outputs_may_be_on(), (QList<int>{1018, 1034, 1050, 1066}));
}

void TestRunControl::nameServerThatNeverAnswers()
{
    // The relay is named by a host whose name server never answers: ТЕСТ and
    // СТАРТ each give up within the connection test's time-out.
    auto release = std::make_shared<QSemaphore>();
    HostLookup::set_resolver([release](const QString &, int, int) {
        release->acquire();
        return HostLookup::Result{};
    });
    Station station;
    QByteArray bytes = settings(502);
    bytes.replace("ip = 127.0.0.1\nport = 502", "ip = relay.example\nport = 502");
    QCOMPARE(station.set_up(bytes), QString());
    MainWindow &w = *station.window;
    QElapsedTimer took;
    took.start();
    w._on_test_clicked();
    const qint64 test_ms = took.restart();
    w._on_start_clicked();
    const qint64 start_ms = took.elapsed();
    HostLookup::set_resolver({});
    release->release(4);

    QVERIFY(station.events().contains("Реле: ОШИБКА - Не удалось установить подключение"));
    QVERIFY(!w.is_running);
    QCOMPARE(station.events().last(), QString("Ошибка подключений, запуск отменен"));
    QVERIFY2(test_ms < 4000, qPrintable(QString::number(test_ms)));
    QVERIFY2(start_ms < 4000, qPrintable(QString::number(start_ms)));
}

TESSARIN_TEST_MAIN(TestRunControl)
#include "tst_runcontrol.moc"

void TestRunControl::nightShiftJournalIsDeletedAndNeverContinued()
{
    // A batch started before midnight keeps its journal in the previous day's
    // folder: the journal made then is put there, as recovery or a continued
    // batch would have it.
    Station station;
    QCOMPARE(station.set_up(settings()), QString());
    MainWindow &w = *station.window;
    const QString yesterday = station.daily_folder(QDate::currentDate().addDays(-1)) + "/backup_230000.json";
    {
        BackupManager before_midnight(TestEnvironment::appDir() + "/Отчеты");
        QVERIFY(before_midnight.create_new_backup(1, nullptr, yesterday).first);
        QVERIFY(before_midnight.write_to_backup(code(1)));
        QVERIFY(before_midnight.close_backup());
    }
    QVERIFY(w.backup_manager->load_backup_file(yesterday).first);
    w._on_start_clicked();
    QCOMPARE(*w.backup_manager->backup_file_path, yesterday);
    w._on_camera_data(code(2));
    w._on_stop_clicked();
    QCOMPARE(csv_codes(station.report(1)), (QStringList{code(1), code(2)}));
    QVERIFY(!QFile::exists(yesterday));

    // The next batch has a journal of its own and reports its own codes only.
    station.mark();
    w._on_start_clicked();
    QVERIFY(station.events().contains("Существующий бекап поврежден или пуст, создаем новый"));
    w._on_camera_data(code(3));
    w._on_stop_clicked();
    QCOMPARE(csv_codes(station.report(2)), QStringList{code(3)});
}

void TestRunControl::nightShiftBatchKilledAfterMidnightIsRecovered()
{
    // Batch 3 of yesterday started at 23:59:50; the station was killed at
    // 00:00:05, its journal (with only its side log holding the codes) in
    // yesterday's folder. The next start finds it there and reports it once.
    const QString reports = TestEnvironment::appDir() + "/Отчеты";
    const QDate yesterday = QDate::currentDate().addDays(-1);
    QString journal;
    QStringList acknowledged;
    Station station;
    const auto killed_after_midnight = [&]() -> QString {
        if (const QString failed = TestEnvironment::writeFile(
                TestEnvironment::appDir() + "/batch_counter.ini",
                "[Batch]\r\ndate = " + yesterday.toString("yyyyMMdd").toUtf8() + "\r\nnumber = 3\r\n\r\n");
            !failed.isEmpty())
            return failed;
        BackupManager killed(reports);
        journal = killed.date_folder(yesterday) + "/backup_235950.json";
        if (!killed.create_new_backup(3, nullptr, journal).first)
            return QStringLiteral("journal not made");
        for (int n = 1; n <= 8; ++n) {
            if (!killed.write_to_backup(code(n)))
                return QStringLiteral("code not journalled");
            acknowledged.append(code(n));
        }
        killed.wait_until_journalled();
        // Killed: nothing folded, the side log left as it is.
        killed.release_journal();
        return QString();
    };
    QCOMPARE(station.set_up(settings(), killed_after_midnight), QString());
    MainWindow &w = *station.window;
    QCOMPARE(w.scanned_codes.size(), 8);
    QCOMPARE(w.backup_manager->backup_file_path, std::optional<QString>(QFileInfo(journal).absoluteFilePath()));

    w._on_start_clicked();
    w._on_camera_data(code(9));
    w._on_stop_clicked();
    // Today's first batch: the counter began the new day at 1.
    QCOMPARE(csv_codes(station.report(1)), acknowledged + QStringList{code(9)});
    QVERIFY(!QFile::exists(journal));
    QVERIFY(QDir(QFileInfo(journal).absolutePath()).entryList({"backup_*"}, QDir::Files).isEmpty());

    // Reported once: the next start finds nothing to take up again.
    station.window.reset();
    station.window = std::make_unique<MainWindow>(&station.prompts);
    station.first_event = 0;
    QVERIFY(station.events().contains("Бекап предыдущей сессии не найден"));
    QVERIFY(station.window->scanned_codes.isEmpty());
}

void TestRunControl::reportedJournalBehindANewerOneMovesTheCounter()
{
    // Batch 4 was reported but its counter could not be saved; batch "4"
    // then ran and was cut off. A collector has taken batch 4's reports
    // away, so nothing in the folder tells that 4 is used: the reported
    // journal does, though it is not the newest.
    const QString reports = TestEnvironment::appDir() + "/Отчеты";
    QString reported_journal;
    Station station;
    const auto left_behind = [&]() -> QString {
        if (const QString failed = counter_file(4); !failed.isEmpty())
            return failed;
        BackupManager reported(reports);
        reported_journal = reported.get_current_date_folder() + "/backup_100000.json";
        JournalDocument::ReportMark mark;
        mark.batch_number = 4;
        mark.number_date = mark.written_on = QDate::currentDate().toString("yyyyMMdd");
        if (!reported.create_new_backup(4, nullptr, reported_journal).first || !reported.write_to_backup(code(1))
            || !reported.mark_report(mark).first)
            return QStringLiteral("reported journal not written");
        mark.done = true;
        if (!reported.mark_report(mark).first)
            return QStringLiteral("note not written");
        reported.release_journal();
        BackupManager later(reports);
        if (!later.create_new_backup(4, nullptr, later.get_current_date_folder() + "/backup_110000.json").first
            || !later.write_to_backup(code(2)))
            return QStringLiteral("later journal not written");
        later.wait_until_journalled();
        later.release_journal();
        return QString();
    };
    QCOMPARE(station.set_up(settings(), left_behind), QString());
    MainWindow &w = *station.window;
    QCOMPARE(w.scanned_codes.to_list(), QStringList{code(2)});
    QVERIFY(!QFile::exists(reported_journal));
    QCOMPARE(w.batch_counter->get_batch_number(), 5);
    w._on_start_clicked();
    w._on_stop_clicked();
    QCOMPARE(csv_codes(station.report(5)), QStringList{code(2)});
    QVERIFY(!QFile::exists(station.report(4)));
}

void TestRunControl::reportedJournalLeftBehindIsNeverContinued()
{
    // On Windows a reader holding the journal keeps Stop from deleting it.
    // The file back in its place after Stop stands for that.
    Station station;
    QCOMPARE(station.set_up(settings()), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    w._on_camera_data(code(1));
    const QString journal = *w.backup_manager->backup_file_path;
    w.backup_manager->wait_until_journalled();
    w._on_stop_clicked();
    QVERIFY(!QFile::exists(journal));
    BackupManager other(TestEnvironment::appDir() + "/Отчеты");
    QVERIFY(other.create_new_backup(1, nullptr, journal).first);
    QVERIFY(other.write_to_backup(code(1)));
    QVERIFY(other.close_backup());

    station.mark();
    w._on_start_clicked();
    QVERIFY(station.events().contains("Существующий бекап поврежден или пуст, создаем новый"));
    QVERIFY(w.backup_manager->codes_buffer.isEmpty());
    w._on_camera_data(code(2));
    w._on_stop_clicked();
    QCOMPARE(csv_codes(station.report(2)), QStringList{code(2)});
}

void TestRunControl::startUpAfterACrashInStop_data()
{
    // Where a power cut stopped Stop: the journal's note, the reports on the
    // disk, the counter's number.
    QTest::addColumn<QString>("note");  // "", "reporting", "reported"
    QTest::addColumn<int>("reported_codes"); // of the batch's two, in the report left behind
    QTest::addColumn<int>("counter");
    QTest::addColumn<bool>("recovered"); // the batch comes back, not yet reported
    QTest::addRow("before the note") << "" << 0 << 4 << true;
    QTest::addRow("noted, a report half way") << "reporting" << 1 << 4 << true;
    // Cut between the last report and the note: the reports are the batch's.
    QTest::addRow("noted, every report written") << "reporting" << 2 << 4 << false;
    QTest::addRow("reported, counter not yet saved") << "reported" << 1 << 4 << false;
    QTest::addRow("reported, counter saved") << "reported" << 1 << 5 << false;
}

void TestRunControl::startUpAfterACrashInStop()
{
    QFETCH(QString, note);
    QFETCH(int, reported_codes);
    const QStringList in_report = QStringList{code(1), code(2)}.mid(0, reported_codes);
    QFETCH(int, counter);
    QFETCH(bool, recovered);
    const QString reports = TestEnvironment::appDir() + "/Отчеты";
    QString journal;
    Station station;
    const auto left_behind = [&]() -> QString {
        if (const QString failed = counter_file(counter); !failed.isEmpty())
            return failed;
        BackupManager crashed(reports);
        if (!crashed.create_new_backup(4).first || !crashed.write_to_backup(code(1)) || !crashed.write_to_backup(code(2)))
            return QStringLiteral("journal not written");
        journal = *crashed.backup_file_path;
        JournalDocument::ReportMark mark;
        mark.batch_number = 4;
        mark.number_date = mark.written_on = QDate::currentDate().toString("yyyyMMdd");
        if (!note.isEmpty() && !crashed.mark_report(mark).first)
            return QStringLiteral("note not written");
        mark.done = true;
        if (note == QLatin1String("reported") && !crashed.mark_report(mark).first)
            return QStringLiteral("note not written");
        crashed.release_journal();
        // This batch's own report, from the Stop cut short.
        if (in_report.isEmpty())
            return QString();
        return TestEnvironment::writeFile(station.report(4),
                                          "Код маркировки\r\n" + in_report.join("\r\n").toUtf8() + "\r\n");
    };
    QCOMPARE(station.set_up(settings(), left_behind), QString());
    MainWindow &w = *station.window;

    if (!recovered) {
        // Reported: start-up finishes the Stop; the number is never reused.
        QCOMPARE(w.batch_counter->get_batch_number(), 5);
        QVERIFY(!QFile::exists(journal));
        QVERIFY(w.scanned_codes.isEmpty());
        QCOMPARE(csv_codes(station.report(4)), in_report);
        QVERIFY(station.journals().isEmpty());
        return;
    }
    QCOMPARE(w.scanned_codes.to_list(), (QStringList{code(1), code(2)}));
    QCOMPARE(w.batch_counter->get_batch_number(), 4);
    w._on_start_clicked();
    w._on_camera_data(code(3));
    w._on_stop_clicked();
    // Reported once, under its own number, over what the cut-short Stop wrote.
    QCOMPARE(csv_codes(station.report(4)), (QStringList{code(1), code(2), code(3)}));
    QVERIFY(!QFile::exists(station.report(5)));
    QCOMPARE(w.batch_counter->get_batch_number(), 5);
    QVERIFY(station.journals().isEmpty());
}

void TestRunControl::reportNeverReplacesAnotherBatchs()
{
    // A counter file that went back (restored from a copy, say) names a
    // number whose reports are already in the day's folder.
    Station station;
    QCOMPARE(station.set_up(settings()), QString());
    MainWindow &w = *station.window;
    QCOMPARE(TestEnvironment::writeFile(station.report(1), "Код маркировки\r\nearlier\r\n"), QString());
    w._on_start_clicked();
    w._on_camera_data(code(1));
    station.mark();
    w._on_stop_clicked();
    QVERIFY2(station.events().contains("Отчеты партии 0001 уже есть, партия получает номер 0002"),
             qPrintable(station.events().join('\n')));
    QCOMPARE(csv_codes(station.report(1)), QStringList{"earlier"});
    QCOMPARE(csv_codes(station.report(2)), QStringList{code(1)});
    QCOMPARE(w.batch_counter->get_batch_number(), 3);
    QCOMPARE(station.events().last(), QString("Номер партии увеличен до 0003"));
}

void TestRunControl::reportWhoseFlushFailsLeavesTheBatchUnreported_data()
{
    QTest::addColumn<QByteArray>("formats");
    QTest::addRow("the only format") << QByteArray("csv = True\n");
    // The other format written does not make the batch reported: a collector
    // taking the CSV list would miss it.
    QTest::addRow("one of two formats") << QByteArray("csv = True\njson = True\n");
}

void TestRunControl::reportWhoseFlushFailsLeavesTheBatchUnreported()
{
#ifndef Q_OS_LINUX
    QSKIP("needs /dev/full");
#else
    QFETCH(QByteArray, formats);
    // The disk fails the report's flush: the batch is not reported, its
    // journal stays, its number stays, and the next Stop reports it whole.
    Station station;
    QCOMPARE(station.set_up(settings(0, {}, formats)), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    w._on_camera_data(code(1));
    const QString journal = *w.backup_manager->backup_file_path;
    const QString failing = station.report(1) + ".tmp";
    QVERIFY(QFile::link("/dev/full", failing));
    station.mark();
    w._on_stop_clicked();
    QVERIFY2(station.events().contains("Бекап файлы сохранены для возможного восстановления"),
             qPrintable(station.events().join('\n')));
    QVERIFY(!QFile::exists(station.report(1)));
    QVERIFY(QFile::exists(journal));
    QVERIFY(!w.backup_manager->journal_reported());
    QCOMPARE(w.batch_counter->get_batch_number(), 1);

    QFile::remove(failing);
    w._on_start_clicked();
    w._on_camera_data(code(2));
    w._on_stop_clicked();
    QCOMPARE(csv_codes(station.report(1)), (QStringList{code(1), code(2)}));
    QCOMPARE(w.batch_counter->get_batch_number(), 2);
    QVERIFY(!QFile::exists(journal));
#endif
}

void TestRunControl::redoneStopRemovesTheEarlierAttemptsFiles()
{
    // The cut-short Stop wrote TXT and CSV with the batch's first code; TXT
    // has been switched off since. The redone Stop writes CSV alone, and the
    // earlier TXT with its other codes does not stay beside it.
    const QString reports = TestEnvironment::appDir() + "/Отчеты";
    Station station;
    const auto cut_in_stop = [&]() -> QString {
        if (const QString failed = counter_file(4); !failed.isEmpty())
            return failed;
        BackupManager crashed(reports);
        if (!crashed.create_new_backup(4).first || !crashed.write_to_backup(code(1)) || !crashed.write_to_backup(code(2)))
            return QStringLiteral("journal not written");
        JournalDocument::ReportMark mark;
        mark.batch_number = 4;
        mark.number_date = mark.written_on = QDate::currentDate().toString("yyyyMMdd");
        if (!crashed.mark_report(mark).first)
            return QStringLiteral("note not written");
        crashed.release_journal();
        for (const char *extension : {".csv", ".txt"}) {
            if (const QString failed = TestEnvironment::writeFile(
                    station.report(4, extension),
                    (QByteArray(extension) == ".csv" ? "Код маркировки\r\n" : "") + code(1).toUtf8() + "\r\n");
                !failed.isEmpty())
                return failed;
        }
        return QString();
    };
    QCOMPARE(station.set_up(settings(), cut_in_stop), QString());
    MainWindow &w = *station.window;
    QCOMPARE(w.scanned_codes.size(), 2);
    w._on_start_clicked();
    w._on_stop_clicked();
    QCOMPARE(csv_codes(station.report(4)), (QStringList{code(1), code(2)}));
    QVERIFY(!QFile::exists(station.report(4, ".txt")));
    QCOMPARE(w.batch_counter->get_batch_number(), 5);
}

void TestRunControl::unsavedCodesStopTheLineUntilTheDiskRecovers()
{
    ModbusTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Station station;
    QCOMPARE(station.set_up(settings(server.port(), "siren_enabled = True\nstopline_enabled = True\n")), QString());
    MainWindow &w = *station.window;
    w._on_start_clicked();
    QVERIFY(server.wait_for_writes(4));
    ConsoleCapture console;
    // A disk that refuses every write until it is freed.
    std::atomic<bool> full{true};
    const auto disk = [&full] {
        if (full)
            throw std::runtime_error("нет места на диске");
    };
    w.backup_manager->journal_store().set_before_disk_write(disk);
    w.backup_manager->journal_store().set_before_document_write(disk);
    station.mark();
    QElapsedTimer since;
    since.start();
    w._on_camera_data(code(1));
    QTRY_VERIFY_WITH_TIMEOUT(station.events().contains("ОШИБКА: коды не сохраняются в бекап: нет места на диске"), 1000);
    QVERIFY(since.elapsed() <= 1000);
    QTRY_VERIFY(w.paused_by_stopline);
    QVERIFY(station.events().contains("Линия остановлена: коды не сохраняются в бекап"));
    QVERIFY(server.wait_for_writes(6)); // the column, and the line stop
    QList<int> writes;
    for (const auto &write : server.writes())
        writes.append(write.function == 5 ? write.address : -write.address);
    QVERIFY(writes.contains(-1003) && writes.contains(-1005));
    // Nothing is acknowledged while the code is not on the disk.
    QTest::qWait(200);
    QVERIFY(!console.lines().join('\n').contains("Обработан код: " + code(1)));

    full = false;
    QTRY_VERIFY_WITH_TIMEOUT(console.lines().contains("Обработан код: " + code(1) + ", валидность: да, ошибки: нет"), 5000);
    QTRY_VERIFY(station.events().contains("Запись бекапа восстановлена, все коды сохранены"));
    w.backup_manager->journal_store().set_before_disk_write({});
    w.backup_manager->journal_store().set_before_document_write({});
    w._on_stop_clicked();
    QCOMPARE(csv_codes(station.report(1)), QStringList{code(1)});
}
