// SPDX-License-Identifier: MIT
// Whole batches through a real window against real peers on loopback: a
// camera server, a scanner on a pseudo-terminal and a Modbus TCP relay.
// Camera messages and scanner lines travel through the real reader threads
// and the signal hub, so every wait is a bounded QTRY_*.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

#include "ModbusTestServer.h"
#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "devices/RelayActuators.h"
#include "journal/BackupManager.h"
#include "settings/BatchCounter.h"
#include "ui/MarkingTable.h"
#include "../devices/PseudoTerminal.h"
#include "devices/ConnectionTester.h"

#ifdef Q_OS_UNIX
#include <csignal>
#endif

namespace {

const QString product = QStringLiteral("04600000000001");

// 38 characters: "01", the product number and a serial part.
QString code(int n)
{
    return QStringLiteral("01") + product + QStringLiteral("21%1").arg(n, 20, 10, QLatin1Char('0'));
}

QString today() { return QDate::currentDate().toString(QStringLiteral("ddMMyyyy")); }

QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A camera on the plant network: accepts the station's connections (the
// connection test's and the reader's) and sends framed messages to them.
class CameraServer
{
public:
    CameraServer()
    {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection())
                _sockets.append(socket);
        });
    }
    int port() const { return _server.serverPort(); }
    // Empty while listening, else why it is not.
    QString error() const { return _server.isListening() ? QString() : _server.errorString(); }
    int connections() const { return int(_sockets.size()); }
    // The connection test's socket is closed again at once; the reader's,
    // the latest one, stays.
    bool reader_connected() const
    {
        return !_sockets.isEmpty() && _sockets.last() && _sockets.last()->state() == QAbstractSocket::ConnectedState;
    }
    void send(const QString &message)
    {
        for (const auto &socket : _sockets)
            if (socket && socket->state() == QAbstractSocket::ConnectedState) {
                socket->write(message.toUtf8() + "|");
                socket->flush();
            }
    }

private:
    QTcpServer _server;
    QList<QPointer<QTcpSocket>> _sockets;
};

struct Options
{
    bool camera = true;
    bool scanner = true;
    bool relay = true;
    bool boxes = false;
    int per_box = 2;
    QByteArray scanner_port; // default: the pseudo-terminal
    QByteArray reports;      // default: a folder in the application directory
};

// One station with its peers, in a clean application directory.
struct Rig
{
    // Builds the peers, the settings and the window. Returns what could not be
    // set up (a peer that did not start and why), empty when all is ready: the
    // test checks it with QCOMPARE(rig.set_up(), QString()) and goes no further
    // with a half-built rig.
    QString set_up(const Options &options = {})
    {
        QDir(TestEnvironment::appDir()).removeRecursively();
        if (!QDir().mkpath(tasks()))
            return QStringLiteral("cannot make ") + tasks();
        if (!camera.error().isEmpty())
            return QStringLiteral("camera server: ") + camera.error();
        if (options.relay && !relay.start())
            return relay.error();
        if (!terminal.ok())
            return QStringLiteral("no pseudo-terminal for the scanner: ") + terminal.error();
        // No platform lists a pseudo-terminal among its serial ports.
        qputenv(ConnectionTester::extra_ports_variable, terminal.path().toUtf8());
        if (const QString failed = write_settings(options); !failed.isEmpty())
            return failed;
        open_window();
        return {};
    }

    QString write_settings(const Options &o)
    {
        const QByteArray app = TestEnvironment::appDir().toUtf8();
        const QByteArray yes = "True", no = "False";
        QByteArray s;
        s += "[TCP_Camera]\r\nenabled = " + (o.camera ? yes : no) + "\r\nip = 127.0.0.1\r\nport = "
             + QByteArray::number(camera.port()) + "\r\nseparator = ~\r\nterminator = |\r\n";
        s += "[COM_Scanner]\r\nenabled = " + (o.scanner ? yes : no) + "\r\nport = "
             + (o.scanner_port.isEmpty() ? terminal.path().toUtf8() : o.scanner_port) + "\r\nbaudrate = 9600\r\n";
        s += "[Network_Relay]\r\nenabled = " + (o.relay ? yes : no) + "\r\nip = 127.0.0.1\r\nport = "
             + QByteArray::number(o.relay ? relay.port() : 502)
             + "\r\nrejector_enabled = True\r\nrejector_delay = 0\r\nrejector_duration = 0\r\n"
               "siren_enabled = True\r\nsiren_delay = 0\r\nsiren_duration = 0\r\nsorter_enabled = False\r\n"
               "sorter_count = " + QByteArray::number(o.per_box)
             + "\r\nsorter_use_xlsx = " + (o.boxes ? yes : no)
             + "\r\nstopline_enabled = True\r\nstopline_bad_count = 3\r\nstopline_delay = 0\r\n";
        s += "[Checks]\r\nlength_enabled = True\r\nlength_value = 38\r\njtin_enabled = True\r\njtin_value = "
             + product.toUtf8()
             + "\r\nauto_check = False\r\nnoread_enabled = True\r\nnoread_value = NoRead\r\n"
               "barcode_count_enabled = True\r\nbarcode_count_value = 1\r\nduplicates_check = True\r\n";
        s += "[Folders]\r\nreports = " + (o.reports.isEmpty() ? app + "/Отчеты" : o.reports) + "\r\ntasks = "
             + tasks().toUtf8() + "\r\narchive = " + app + "/Архив\r\n";
        s += "[Report]\r\ntxt = False\r\ncsv = True\r\njson = True\r\nxlsx = False\r\n";
        QFile file(TestEnvironment::appDir() + "/settings.ini");
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(s) != s.size() || !file.flush())
            return file.fileName() + QStringLiteral(": ") + file.errorString();
        return {};
    }

    void open_window()
    {
        window = std::make_unique<MainWindow>(&prompts);
        first_event = 0;
    }

    static QString tasks() { return TestEnvironment::appDir() + "/Задания"; }
    QString daily_folder() const
    {
        return BackupManager(TestEnvironment::appDir() + "/Отчеты").get_current_date_folder();
    }
    QStringList journals() const { return QDir(daily_folder()).entryList({"backup_*.json"}, QDir::Files); }

    QStringList events() const
    {
        QStringList out;
        for (int row = first_event; row < window->events_table->rowCount(); ++row)
            out.append(window->events_table->item(row, 1)->text());
        return out;
    }
    // Events since the last call.
    QStringList take_events()
    {
        const QStringList out = events();
        first_event = window->events_table->rowCount();
        return out;
    }
    int rows() const { return window->marking_table->rowCount(); }
    QString row(int r) const
    {
        return window->marking_table->rows().text(r, 1) + " | " + window->marking_table->rows().text(r, 2);
    }

    // Starts the batch with the real handler and waits until both readers
    // are connected to their peers.
    bool start()
    {
        const int before = camera.connections();
        window->_on_start_clicked();
        if (!window->is_running)
            return false;
        // One connection of the connection test, then the reader's.
        return QTest::qWaitFor([&] { return camera.connections() >= before + 2 && camera.reader_connected(); }, 5000)
               && QTest::qWaitFor([this] { return terminal.slave_open(); }, 5000);
    }
    // One camera message; waits until the window has a new row for it.
    bool shoot(const QString &message)
    {
        const int before = rows();
        camera.send(message);
        return QTest::qWaitFor([&] { return rows() > before; }, 5000);
    }
    // One scanner line; waits until it shows in the event log.
    bool scan(const QString &line)
    {
        const int before = window->events_table->rowCount();
        terminal.write(line.toUtf8() + "\r\n");
        return QTest::qWaitFor([&] { return window->events_table->rowCount() > before; }, 5000);
    }
    QList<int> relay_writes()
    {
        QList<int> out;
        for (const auto &write : relay.writes())
            out.append(write.function == 5 ? write.address : -write.address); // coils positive
        return out;
    }

    CameraServer camera;
    PseudoTerminal terminal;
    ModbusTestServer relay;
    ScriptedPrompter prompts;
    std::unique_ptr<MainWindow> window;
    int first_event = 0;
};

QJsonValue run_json_reader(const QString &script, const QStringList &args)
{
    QByteArray out;
    QByteArray err;
    const int rc = TestEnvironment::runPython(script, args, &out, &err);
    if (rc != 0)
        qWarning("python: %s", err.constData());
    return QJsonDocument::fromJson("[" + out + "]").array().at(0);
}

// The marking codes of a serialization CSV report, as Python's csv reads them.
QStringList csv_codes(const QString &path)
{
    const QJsonArray rows = run_json_reader(
                                "import csv,json,sys\n"
                                "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8',newline='')))\n"
                                "assert rows[0]==['Код маркировки'], rows[0]\n"
                                "print(json.dumps(sorted(r[0] for r in rows[1:])))",
                                {path})
                                .toArray();
    QStringList out;
    for (const auto &value : rows)
        out.append(value.toString());
    return out;
}

// Box code -> "used" cell of every row of a task file, read by openpyxl.
QJsonObject task_file_used(const QString &path)
{
    return run_json_reader("import json,sys,openpyxl\n"
                           "ws=openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                           "rows=list(ws.iter_rows(values_only=True))\n"
                           "h=list(rows[0]); b=h.index('Код агрегата'); u=h.index('Использован') if 'Использован' in h else None\n"
                           "print(json.dumps({str(r[b]): (None if u is None or r[u] in (None,'') else str(r[u])) for r in rows[1:]}))",
                           {path})
        .toObject();
}

// A task file written by openpyxl; a box listed in `used` already carries a
// stamp of an earlier batch. Returns Python's complaint, empty on success.
QString make_task_file(const QString &path, const QStringList &boxes, const QStringList &used = {})
{
    QByteArray err;
    const int rc = TestEnvironment::runPython(
        "import sys,openpyxl\n"
        "wb=openpyxl.Workbook(); ws=wb.active\n"
        "ws.append(['Надпись на этикетке','Код агрегата','Использован'])\n"
        "used=set(sys.argv[3].split(',')) if sys.argv[3] else set()\n"
        "for b in (sys.argv[2].split(',') if sys.argv[2] else []):\n"
        "    ws.append(['Коробка '+b, b, '2026-01-01 08:00:00' if b in used else None])\n"
        "wb.save(sys.argv[1])\n",
        {path, boxes.join(','), used.join(',')}, nullptr, &err);
    return rc == 0 ? QString() : QStringLiteral("openpyxl (exit %1): %2").arg(rc).arg(QString::fromUtf8(err));
}

} // namespace

class TestBatchE2E : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
#ifndef Q_OS_UNIX
        QSKIP(PSEUDO_TERMINAL_SKIP_REASON);
#endif
    }
    void batchWithoutBoxes();
    void batchWithBoxes();
    void interruptedBatchRecoveredByNewWindow();
    void interruptedBatchWithBoxesRecovered();
    void usedUpTaskFileStartsWithoutBoxes();
    void startRefused_data();
    void startRefused();
    void journalDocumentHoldsTheBatchWhileItRunsAndAfterClosing();
    void outsideEditOfTheJournalThenKillLosesNoCode();
};

void TestBatchE2E::batchWithoutBoxes()
{
    Rig rig;
    QCOMPARE(rig.set_up(), QString());
    MainWindow &w = *rig.window;
    QVERIFY2(rig.start(), qPrintable(rig.events().join('\n')));
    QStringList events = rig.take_events();
    QVERIFY2(events.contains("Все подключения успешны, запуск приема данных..."), qPrintable(events.join('\n')));
    QVERIFY(events.contains(QString("Реле подключено: 127.0.0.1:%1").arg(rig.relay.port())));
    QVERIFY(events.contains("Отправлены команды при старте"));
    QVERIFY(events.contains("Прием данных запущен"));
    QVERIFY(rig.relay.wait_for_writes(4));
    QCOMPARE(rig.relay_writes(), (QList<int>{1018, 1034, 1050, 1066}));

    // Good, good, then three bad items in a row stop the line.
    QVERIFY(rig.shoot(code(1)));
    QVERIFY(rig.shoot(" " + code(2) + " ~"));
    QVERIFY(rig.shoot("NoRead"));
    QVERIFY(rig.shoot(code(1)));
    QVERIFY(rig.shoot(code(3) + "~" + code(4)));
    QCOMPARE(rig.rows(), 5);
    QCOMPARE(rig.row(0), code(1) + " | OK (Камера)");
    QCOMPARE(rig.row(1), code(2) + " | OK (Камера)");
    QCOMPARE(rig.row(2), QString("NoRead | Не ОК (Камера) - Обнаружен несчитанный ШК: NoRead"));
    QCOMPARE(rig.row(3), code(1) + " | Не ОК (Камера) - дубликат");
    QCOMPARE(rig.row(4), code(3) + "~" + code(4) + " | Не ОК (Камера) - Неверное количество ШК: 2 вместо 1");
    events = rig.take_events();
    QVERIFY2(events.contains("Ошибка: Обнаружен несчитанный ШК: NoRead"), qPrintable(events.join('\n')));
    // The line stop is counted before the rejected message's own line.
    QCOMPARE(events.mid(events.size() - 2), (QStringList{"Линия остановлена из-за брака",
                                                         "Ошибка количества ШК: Неверное количество ШК: 2 вместо 1"}));
    QVERIFY(w.is_paused && w.paused_by_stopline);
    QCOMPARE(w.lbl_correct->text(), QString("Корректные: 2"));
    QCOMPARE(w.correct_count, 2);
    QCOMPARE(w.incorrect_count, 3);
    QCOMPARE(w.duplicates_count, 1);
    // Each bad item: rejector (register, coil) and column (register, coil);
    // the third one also the line stop.
    QVERIFY(rig.relay.wait_for_writes(4 + 3 * 4 + 1));
    QList<int> expected{1018, 1034, 1050, 1066};
    for (int i = 0; i < 3; ++i)
        expected << -1002 << 1018 << -1003 << 1034;
    expected << -1005;
    {
        // The rejector's and the column's timers are due at the same moment;
        // compare per bad item as a set, the line stop last.
        QList<int> got = rig.relay_writes();
        QCOMPARE(got.size(), expected.size());
        for (int i = 4; i < 16; i += 4) {
            QList<int> a = got.mid(i, 4), b = expected.mid(i, 4);
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            QCOMPARE(a, b);
        }
        QCOMPARE(got.last(), -1005);
    }

    // While the line stands, camera messages and scanner lines are dropped.
    rig.camera.send(code(5));
    rig.terminal.write(code(8).toUtf8() + "\r\n");
    QTest::qWait(300);
    QCOMPARE(rig.rows(), 5);
    rig.take_events();
    w._on_pause_clicked();
    QCOMPARE(rig.take_events(), QStringList{"Пауза снята, отправлена команда 1066"});
    QVERIFY(rig.relay.wait_for_writes(18));
    QCOMPARE(rig.relay_writes().last(), 1066);
    QVERIFY(rig.shoot(code(6)));
    QCOMPARE(rig.rows(), 6); // code 5 never arrived in the table
    QCOMPARE(rig.row(5), code(6) + " | OK (Камера)");

    // The hand scanner: query, add by hand, remove.
    const QString accepted_at = w.scanned_codes_with_time.value(code(1));
    QVERIFY(!accepted_at.isEmpty());
    QVERIFY(rig.scan(code(1)));
    QCOMPARE(rig.take_events(), QStringList{"Код уже отсканирован в " + accepted_at});
    QVERIFY(rig.scan(code(9)));
    QCOMPARE(rig.take_events(), QStringList{"Код не отсканирован, но проходит проверки"});
    w.btn_add->click();
    rig.take_events();
    QVERIFY(rig.scan(code(7)));
    QCOMPARE(rig.take_events(), QStringList{"Ручное добавление " + code(7)});
    QCOMPARE(rig.row(6), code(7) + " | OK (Сканер (ручное добавление))");
    QVERIFY(rig.scan("short"));
    QCOMPARE(rig.take_events(), QStringList{"Код не добавлен: длина 5 вместо 38"});
    w.btn_remove->click();
    rig.take_events();
    QVERIFY(rig.scan(code(2)));
    QCOMPARE(rig.take_events(), (QStringList{"Код удален из бекапа: " + code(2), "Код удален: " + code(2)}));
    QVERIFY(rig.scan(code(2)));
    QCOMPARE(rig.take_events(), QStringList{"Код не найден для удаления"});
    QCOMPARE(w.lbl_correct->text(), QString("Корректные: 3"));
    QCOMPARE(w.lbl_added->text(), QString("Добавлено: 1"));
    QCOMPARE(w.lbl_removed->text(), QString("Изьято: 1"));

    // The journal, read on its own, holds the accepted codes of the batch.
    {
        BackupManager reader(TestEnvironment::appDir() + "/Отчеты");
        QCOMPARE(rig.journals().size(), 1);
        QVERIFY(reader.load_backup_file(rig.daily_folder() + "/" + rig.journals().first()).first);
        QStringList journal = reader.codes_buffer;
        std::sort(journal.begin(), journal.end());
        QCOMPARE(journal, (QStringList{code(1), code(6), code(7)}));
    }

    // The column's writes for the refused scan are sent by the relay's own
    // thread; count them in before Stop's.
    QTRY_COMPARE_WITH_TIMEOUT(w.relay_actuators->pending_commands(), 0, 10000);
    const int writes_before_stop = int(rig.relay.writes().size());
    w._on_stop_clicked();
    events = rig.take_events();
    QVERIFY2(events.contains("Отправлены команды при остановке"), qPrintable(events.join('\n')));
    QVERIFY(events.contains("Прием данных остановлен"));
    QVERIFY(events.contains("Подключение к реле закрыто"));
    QVERIFY(events.contains("Бекап файлы удалены после успешного создания отчетов"));
    QCOMPARE(events.last(), QString("Номер партии увеличен до 0002"));
    QVERIFY(rig.relay.wait_for_writes(writes_before_stop + 4));
    QCOMPARE(rig.relay_writes().mid(writes_before_stop), (QList<int>{1018, 1034, 1050, 1066}));
    QVERIFY(!w.is_running && !w.is_paused);
    QCOMPARE(w.lbl_batch->text(), QString("Партия: 0002"));
    QCOMPARE(BatchCounter().get_batch_number(), 2);
    QCOMPARE(rig.rows(), 0);
    QVERIFY(rig.journals().isEmpty());

    // Every code seen in the batch is reported once: the accepted ones, the
    // duplicate's code, the scanned ones (queried, refused, removed); not the
    // rejected messages and not what the stopped line dropped.
    const QString base = rig.daily_folder() + "/serialization_batch_0001_" + today();
    const QStringList reported = csv_codes(base + ".csv");
    QStringList want{code(1), code(2), code(6), code(7), code(9), "short"};
    std::sort(want.begin(), want.end());
    QCOMPARE(reported, want);
    QVERIFY(events.contains(QString("Найдено кодов для отчетов о сериализации: %1").arg(reported.size())));
    QVERIFY(QFile::exists(base + ".json"));
    QVERIFY(!QFile::exists(base + ".txt"));

    // A scanner line after the stop is dropped.
    rig.terminal.write(code(1).toUtf8() + "\r\n");
    QTest::qWait(200);
    QVERIFY(rig.take_events().isEmpty());
}

void TestBatchE2E::batchWithBoxes()
{
    Options options;
    options.boxes = true;
    Rig rig;
    QCOMPARE(rig.set_up(options), QString());
    MainWindow &w = *rig.window;
    const QString task = Rig::tasks() + "/task.xlsx";
    QCOMPARE(make_task_file(task, {"B1", "B2", "B3", "B4"}, {"B1"}), QString());
    rig.prompts.path_answers = {task};
    w._on_aggregation_clicked();
    QVERIFY(w.aggregation_manager->aggregation_file_path);

    QVERIFY2(rig.start(), qPrintable(rig.events().join('\n')));
    QStringList events = rig.take_events();
    QVERIFY2(events.contains("Используется код агрегации: B2"), qPrintable(events.join('\n')));
    QVERIFY(events.contains("Прием данных запущен"));

    // Two codes fill B2, which is stamped as used; B3 becomes current.
    QVERIFY(rig.shoot(code(1)));
    QVERIFY(rig.shoot(code(2)));
    QTRY_COMPARE_WITH_TIMEOUT(w.aggregation_manager->current_aggregation_code.value_or(QString()), QString("B3"), 3000);
    QVERIFY(rig.shoot(code(3)));
    QJsonObject used = task_file_used(task);
    QCOMPARE(used.value("B1").toString(), QString("2026-01-01 08:00:00"));
    QVERIFY(QDateTime::fromString(used.value("B2").toString(), "yyyy-MM-dd HH:mm:ss").isValid());
    QVERIFY(used.value("B3").isNull() && used.value("B4").isNull());

    // The scanner in a batch with boxes.
    rig.take_events();
    QVERIFY(rig.scan(code(1)));
    QCOMPARE(rig.take_events(), QStringList{"Код отсканирован, находится в агрегате B2"});
    QVERIFY(rig.scan("B2"));
    QCOMPARE(rig.take_events(), QStringList{"Код используется, наполнение 2/2"});
    QVERIFY(rig.scan("B1"));
    QCOMPARE(rig.take_events(), QStringList{"Код используется, наполнение 0/2"});
    QVERIFY(rig.scan("B4"));
    QCOMPARE(rig.take_events(), QStringList{"Код еще не используется"});

    // Adding by hand completes B3; the event names the box that follows.
    w.btn_add->click();
    rig.take_events();
    QVERIFY(rig.scan(code(4)));
    QTest::qWait(150); // the box switch logs its own lines after the addition's
    events = rig.take_events();
    QVERIFY2(events.contains("Код добавлен в агрегацию B4"), qPrintable(events.join('\n')));
    QCOMPARE(w.aggregation_manager->current_aggregation_code.value_or(QString()), QString("B4"));
    QVERIFY(rig.scan(code(1)));
    QCOMPARE(rig.take_events(), QStringList{"Код уже отсканирован"});
    QVERIFY(rig.scan(code(5)));
    rig.take_events();
    QCOMPARE(w.aggregation_manager->scanned_in_current_aggregation, 1);

    // Removing a code of B2 removes the whole box, after a question.
    w.btn_remove->click();
    rig.take_events();
    rig.prompts.question_answers = {true};
    QVERIFY(rig.scan(code(2)));
    QCOMPARE(rig.prompts.shown.last().text, QString("Удалить код агрегации B2 и все вложенные коды (2 кодов)?"));
    QCOMPARE(rig.take_events(), QStringList{"Удален агрегат B2 и 2 вложенных кодов"});
    QCOMPARE(w.lbl_correct->text(), QString("Корректные: 3"));
    used = task_file_used(task);
    QVERIFY(!used.value("B2").isNull()); // the stamp stays
    QVERIFY(!used.value("B3").isNull());
    QVERIFY(used.value("B4").isNull());

    w._on_stop_clicked();
    events = rig.take_events();
    QVERIFY2(events.contains("Файл агрегации перемещен в архив"), qPrintable(events.join('\n')));
    QVERIFY(events.contains("Создан JSON отчет агрегации"));
    QVERIFY(events.contains("Создан CSV отчет агрегации"));
    QVERIFY(events.contains("Номер партии увеличен до 0002"));
    QCOMPARE(w.aggregation_label->text(), QString("Нет активного кода агрегации"));
    QCOMPARE(w.btn_aggregation->text(), QString("XLSX с кодами агрегации 1ого уровня"));

    // Boxes in the aggregation report, read on their own.
    const QJsonObject report = run_json_reader(
                                   "import json,sys\n"
                                   "raw=open(sys.argv[1],'rb').read()\n"
                                   "d=json.loads(raw.decode('utf-8'))\n"
                                   "print(json.dumps({'keys':list(d),'boxes':d['aggregation_data']}))",
                                   {rig.daily_folder() + "/aggregation_batch_0001_" + today() + "_aggregation.json"})
                                   .toObject();
    QCOMPARE(report.value("keys").toArray(), (QJsonArray{"batch_number", "created_at", "aggregation_data"}));
    QCOMPARE(report.value("boxes").toArray(),
             (QJsonArray{QJsonObject{{"aggregation_code", "B3"}, {"marking_codes", QJsonArray{code(3), code(4)}}, {"count", 2}},
                         QJsonObject{{"aggregation_code", "B4"}, {"marking_codes", QJsonArray{code(5)}}, {"count", 1}}}));
    // The serialization report still holds the codes of the removed box,
    // and every line the scanner sent, box codes included.
    QCOMPARE(csv_codes(rig.daily_folder() + "/serialization_batch_0001_" + today() + ".csv"),
             (QStringList{code(1), code(2), code(3), code(4), code(5), "B1", "B2", "B4"}));

    // The task file went to the archive, stamps included.
    QVERIFY(!QFile::exists(task));
    const QStringList archived = QDir(TestEnvironment::appDir() + "/Архив").entryList({"task_*.xlsx"}, QDir::Files);
    QCOMPARE(archived.size(), 1);
    QVERIFY(QRegularExpression("^task_\\d{8}_\\d{6}\\.xlsx$").match(archived.first()).hasMatch());
    used = task_file_used(TestEnvironment::appDir() + "/Архив/" + archived.first());
    QVERIFY(!used.value("B3").isNull());
    QVERIFY(used.value("B4").isNull());
}

void TestBatchE2E::interruptedBatchRecoveredByNewWindow()
{
    Rig rig;
    QCOMPARE(rig.set_up(), QString());
    QVERIFY(rig.start());
    QVERIFY(rig.shoot(code(1)));
    QVERIFY(rig.shoot(code(2)));
    QCOMPARE(rig.journals().size(), 1);
    const QString journal = rig.journals().first();

    // Closing the window ends the process in whatever state; no stop runs.
    rig.window.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.terminal.slave_open(), 5000);
    QCOMPARE(rig.journals(), QStringList{journal});

    rig.open_window();
    MainWindow &w = *rig.window;
    QStringList events = rig.take_events();
    QVERIFY2(events.contains("Загружено 2 кодов из бекапа"), qPrintable(events.join('\n')));
    QVERIFY(events.contains("Найден бекап предыдущей сессии: " + journal));
    QCOMPARE(w.correct_count, 2);
    QCOMPARE(w.batch_counter->get_batch_number(), 1);

    QVERIFY(rig.start());
    events = rig.take_events();
    QVERIFY2(events.contains("Продолжение работы с существующим бекапом: " + journal), qPrintable(events.join('\n')));
    // A restored code is a known one: a repeat is a duplicate.
    QVERIFY(rig.shoot(code(2)));
    QVERIFY(rig.row(rig.rows() - 1).endsWith("дубликат"));
    QVERIFY(rig.shoot(code(3)));
    QVERIFY(rig.scan(code(1)));
    QCOMPARE(rig.take_events().last(), "Код уже отсканирован в " + w.scanned_codes_with_time.value(code(1)));

    w._on_stop_clicked();
    QCOMPARE(rig.take_events().last(), QString("Номер партии увеличен до 0002"));
    QCOMPARE(csv_codes(rig.daily_folder() + "/serialization_batch_0001_" + today() + ".csv"),
             (QStringList{code(1), code(2), code(3)}));
    QVERIFY(rig.journals().isEmpty());
}

void TestBatchE2E::interruptedBatchWithBoxesRecovered()
{
    Options options;
    options.boxes = true;
    Rig rig;
    QCOMPARE(rig.set_up(options), QString());
    const QString task = Rig::tasks() + "/task.xlsx";
    QCOMPARE(make_task_file(task, {"B1", "B2", "B3"}), QString());
    rig.prompts.path_answers = {task};
    rig.window->_on_aggregation_clicked();
    QVERIFY(rig.start());
    QVERIFY(rig.shoot(code(1)));
    QVERIFY(rig.shoot(code(2)));
    QVERIFY(rig.shoot(code(3)));
    QTest::qWait(150);
    rig.window.reset();

    rig.open_window();
    MainWindow &w = *rig.window;
    QStringList events = rig.take_events();
    QVERIFY2(events.contains("Загружено 3 кодов из бекапа"), qPrintable(events.join('\n')));
    QVERIFY(events.contains("Восстановлен текущий код агрегации: B2"));
    QVERIFY(events.contains("Восстановлен счетчик отсканированных: 1"));
    QVERIFY(events.contains("Восстановлена структура агрегации: B2"));

    QVERIFY(rig.start());
    events = rig.take_events();
    QVERIFY2(events.contains("Продолжение работы с кодом агрегации: B2"), qPrintable(events.join('\n')));
    QVERIFY(events.contains("Уже отсканировано: 1/2"));
    QVERIFY(events.contains("Используется код агрегации: B2"));
    QVERIFY(rig.shoot(code(4)));
    QTRY_COMPARE_WITH_TIMEOUT(w.aggregation_manager->current_aggregation_code.value_or(QString()), QString("B3"), 3000);
    QVERIFY(!task_file_used(task).value("B2").isNull());

    w._on_stop_clicked();
    QVERIFY(rig.take_events().contains("Файл агрегации перемещен в архив"));
    const QJsonArray boxes = run_json_reader("import json,sys\n"
                                             "print(json.dumps(json.load(open(sys.argv[1],encoding='utf-8'))['aggregation_data']))",
                                             {rig.daily_folder() + "/aggregation_batch_0001_" + today() + "_aggregation.json"})
                                 .toArray();
    QCOMPARE(boxes,
             (QJsonArray{QJsonObject{{"aggregation_code", "B1"}, {"marking_codes", QJsonArray{code(1), code(2)}}, {"count", 2}},
                         QJsonObject{{"aggregation_code", "B2"}, {"marking_codes", QJsonArray{code(3), code(4)}}, {"count", 2}}}));
}

void TestBatchE2E::usedUpTaskFileStartsWithoutBoxes()
{
    Options options;
    options.boxes = true;
    Rig rig;
    QCOMPARE(rig.set_up(options), QString());
    MainWindow &w = *rig.window;
    const QString task = Rig::tasks() + "/task.xlsx";
    QCOMPARE(make_task_file(task, {"B1", "B2"}, {"B1", "B2"}), QString());
    rig.prompts.path_answers = {task};
    w._on_aggregation_clicked();
    rig.take_events();
    QVERIFY(rig.start());
    const QStringList events = rig.take_events();
    QVERIFY2(events.contains("Коды агрегации исчерпаны, работаем только с сериализацией"), qPrintable(events.join('\n')));
    QVERIFY(!events.contains("ОШИБКА: Нет доступных кодов агрегации!"));
    QVERIFY(rig.shoot(code(1)));
    QCOMPARE(w.correct_count, 1);
    w._on_stop_clicked();
    QCOMPARE(csv_codes(rig.daily_folder() + "/serialization_batch_0001_" + today() + ".csv"), QStringList{code(1)});
    QVERIFY(rig.take_events().contains("Нет данных для создания отчетов агрегации"));
}

void TestBatchE2E::startRefused_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("expected_events");
    QTest::addColumn<QString>("box_text");

    QTest::newRow("no task file") << "no task file"
                                  << QStringList{"ОШИБКА: Не выбран файл агрегации 1-го уровня!"}
                                  << "Пожалуйста, выберите файл с кодами агрегации 1-го уровня";
    QTest::newRow("empty task file") << "empty" << QStringList{"ОШИБКА: Файл агрегации пуст или не загружен!"}
                                     << "Файл агрегации пуст или не загружен. Выберите файл снова.";
    QTest::newRow("scanner port missing") << "scanner"
                                          << QStringList{"Проверка подключений перед запуском...",
                                                         "Ошибка подключений, запуск отменен"}
                                          << "Не удалось подключиться к устройствам. Проверьте настройки и подключение.";
    QTest::newRow("relay down") << "relay"
                                << QStringList{"Проверка подключений перед запуском...",
                                               "Ошибка подключений, запуск отменен"}
                                << "Не удалось подключиться к устройствам. Проверьте настройки и подключение.";
    QTest::newRow("reports folder is a file") << "backup" << QStringList{} << "Не удалось инициализировать бекап: ";
}

void TestBatchE2E::startRefused()
{
    QFETCH(QString, reason);
    QFETCH(QStringList, expected_events);
    QFETCH(QString, box_text);

    Options options;
    options.boxes = reason == "no task file" || reason == "empty";
    if (reason == "scanner")
        options.scanner_port = "/dev/pts/does-not-exist";
    if (reason == "backup") {
        // A plain file where the reports folder should be: no daily folder.
        const QString blocker = TestEnvironment::freshDir("blocker") + "/reports";
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
        options.reports = blocker.toUtf8();
    }
    Rig rig;
    QCOMPARE(rig.set_up(options), QString());
    MainWindow &w = *rig.window;
    if (reason == "relay")
        rig.relay.kill();
    if (reason == "empty") {
        const QString task = Rig::tasks() + "/task.xlsx";
        QCOMPARE(make_task_file(task, QStringList{}), QString());
        rig.prompts.path_answers = {task};
        w._on_aggregation_clicked();
        QVERIFY(w.aggregation_manager->aggregation_file_path);
    }
    rig.take_events();
    rig.prompts.shown.clear();
    const int connections = rig.camera.connections();

    w._on_start_clicked();
    QVERIFY(!w.is_running);
    const QStringList events = rig.take_events();
    QCOMPARE(events.first(), QString("Нажата кнопка СТАРТ"));
    if (reason == "backup") {
        QVERIFY2(events.last().startsWith("Ошибка инициализации бекапа: "), qPrintable(events.join('\n')));
    } else {
        QCOMPARE(events.mid(events.size() - expected_events.size()), expected_events);
    }
    QCOMPARE(rig.prompts.shown.size(), 1);
    QCOMPARE(rig.prompts.shown.first().title, QString("Ошибка"));
    if (reason == "backup")
        QVERIFY(rig.prompts.shown.first().text.startsWith(box_text));
    else
        QCOMPARE(rig.prompts.shown.first().text, box_text);
    // Nothing was left running: no reader reached the camera after the test.
    QTest::qWait(200);
    QVERIFY(!rig.camera.reader_connected());
    if (options.boxes)
        QCOMPARE(rig.camera.connections(), connections); // refused before the connection test
    QVERIFY(rig.journals().isEmpty());
}

void TestBatchE2E::journalDocumentHoldsTheBatchWhileItRunsAndAfterClosing()
{
    Options options;
    options.relay = false;
    Rig rig;
    QCOMPARE(rig.set_up(options), QString());
    QVERIFY(rig.start());
    QCOMPARE(rig.journals().size(), 1);
    const QString journal = rig.daily_folder() + "/" + rig.journals().first();
    const QString created_at = QRegularExpression(R"re("created_at": "([^"]+)")re")
                                   .match(QString::fromUtf8(file_bytes(journal)))
                                   .captured(1);
    QVERIFY(!created_at.isEmpty());

    for (int n = 1; n <= 5; ++n)
        QVERIFY(rig.shoot(code(n)));
    QByteArray expected = "{\r\n  \"batch_number\": 1,\r\n  \"created_at\": \"" + created_at.toUtf8()
                          + "\",\r\n  \"codes\": [\r\n";
    for (int n = 1; n <= 5; ++n)
        expected += "    \"" + code(n).toUtf8() + (n < 5 ? "\",\r\n" : "\"\r\n");
    // The document names the last change it holds: five codes, five changes.
    expected += "  ],\r\n  \"aggregation_state\": null,\r\n  \"last_record\": 5\r\n}";
    // The line pauses: the document itself, not only its side log, catches up.
    QTRY_COMPARE_WITH_TIMEOUT(file_bytes(journal), expected, 3000);

    // Closing the window ends the process, and the window with it; the
    // document is left alone for the next start.
    rig.window.reset();
    QCOMPARE(QDir(rig.daily_folder()).entryList(QDir::Files), QStringList{QFileInfo(journal).fileName()});
    QCOMPARE(file_bytes(journal), expected);
}

void TestBatchE2E::outsideEditOfTheJournalThenKillLosesNoCode()
{
#ifndef Q_OS_UNIX
    QSKIP("needs SIGKILL");
#else
    Options options;
    options.scanner = false;
    options.relay = false;
    Rig rig;
    QCOMPARE(rig.set_up(options), QString());
    // The station runs as a child process, so that it can be killed.
    rig.window.reset();
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TESSARIN_AUTOPILOT", "stdin");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    station.setProcessEnvironment(env);
    station.setProcessChannelMode(QProcess::MergedChannels);
    station.start(TestEnvironment::binary("tessarin"), {});
    QVERIFY(station.waitForStarted(10000));
    station.write("start\n");
    QString output;
    const auto console = [&] {
        output += QString::fromUtf8(station.readAll());
        return output;
    };
    const auto accepted = [&](int n) {
        return console().contains("Обработан код: " + code(n) + ", валидность: да");
    };
    // The connection test's connection, then the reader's.
    QTRY_VERIFY2_WITH_TIMEOUT(rig.camera.connections() >= 2 && rig.camera.reader_connected(), qPrintable(console()),
                              30000);

    for (int n = 1; n <= 3; ++n) {
        rig.camera.send(code(n));
        QTRY_VERIFY2_WITH_TIMEOUT(accepted(n), qPrintable(console()), 10000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.journals().size(), 1, 5000);
    const QString journal = rig.daily_folder() + "/" + rig.journals().first();
    QTRY_VERIFY_WITH_TIMEOUT(file_bytes(journal).contains(code(3).toUtf8()), 5000);
    // An editor opens the document now and saves it a moment later, with its
    // own line ends, while the next code is still only in the side log.
    const QByteArray opened = file_bytes(journal);
    rig.camera.send(code(4));
    QTRY_VERIFY2_WITH_TIMEOUT(accepted(4), qPrintable(console()), 10000);
    {
        QFile file(journal);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(opened).replace("\r\n", "\n"));
    }
    rig.camera.send(code(5));
    QTRY_VERIFY2_WITH_TIMEOUT(accepted(5), qPrintable(console()), 10000);
    ::kill(static_cast<pid_t>(station.processId()), SIGKILL);
    QVERIFY(station.waitForFinished(10000));

    rig.open_window();
    const QStringList events = rig.take_events();
    QVERIFY2(events.contains("Загружено 5 кодов из бекапа"), qPrintable(events.join('\n') + "\n" + console()));
    for (int n = 1; n <= 5; ++n)
        QVERIFY(rig.window->scanned_codes.contains(code(n)));
    QCOMPARE(rig.window->correct_count, 5);
#endif
}

TESSARIN_TEST_MAIN(TestBatchE2E)
#include "tst_batch_e2e.moc"
