// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <chrono>

#include "ConsoleCapture.h"
#include "ModbusTestServer.h"
#include "TestEnvironment.h"
#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "devices/DataSignals.h"
#include "devices/DeviceManager.h"
#include "devices/RelayActuators.h"
#include "journal/BackupManager.h"
#include "processing/CameraMessageProcessor.h"
#include "ui/MarkingTable.h"

namespace {
// Fourteen digits; in every value of code(n) they fill indexes 2 to 15, straight after the leading
// "01".
const QString jtin = QStringLiteral("04601234567890");

// 20-character marking codes that differ in their last two characters.
QString code(int n)
{
    // The number is padded with zeros to four digits: n = 7 gives "01", the JTIN and "0007". The
    // padding keeps the length at 20 for every n from 0 to 9999.
    return QStringLiteral("01%1%2").arg(jtin).arg(n, 4, 10, QLatin1Char('0'));
}

// Baseline in which code(n) passes. Auto-check and the barcode count are off, so
// barcode_count_value has no effect until a test also sets barcode_count_enabled.
SettingsMap checks(const SettingsMap &changes = {})
{
    SettingsMap map{{"length_enabled", true},   {"length_value", 20},
                    {"jtin_enabled", true},     {"jtin_value", jtin},
                    {"noread_enabled", true},   {"noread_value", "NoRead"},
                    {"duplicates_check", true}, {"auto_check", false},
                    {"barcode_count_enabled", false}, {"barcode_count_value", 1},
                    {"tcp_separator", ";"}};
    // Inserting under an existing key replaces its value, so a test names only the settings in
    // which it differs from the baseline.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// Rejector and column in use and a line stop that will not fire; the relay is
// "enabled" but never connected, so every actuation shows as pending commands.
SettingsMap actuators(const SettingsMap &changes = {})
{
    SettingsMap map{{"enabled", true},          {"rejector_enabled", true}, {"siren_enabled", true},
                    {"stopline_enabled", true}, {"stopline_bad_count", 100}};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// One line of the marking table as the tests see it. Whole tables are compared as lists of these,
// so a missing row, an extra row or a wrong order fails the comparison.
struct Row
{
    QString code;
    QString status;
    bool operator==(const Row &other) const { return code == other.code && status == other.status; }
};

// Rows are read from the top down, and the tests expect the codes in the order they were fed, with
// the newest last.
QList<Row> marking_rows(const MainWindow &window)
{
    QList<Row> rows;
    for (int row = 0; row < window.marking_table->rowCount(); ++row)
        rows.append({window.marking_table->rows().text(row, 1), window.marking_table->rows().text(row, 2)});
    return rows;
}

// Texts of the events added at or after first_row. The window may already hold events when a test
// starts, so the caller takes the row count first and passes it here.
QStringList events_since(const MainWindow &window, int first_row)
{
    QStringList texts;
    for (int row = first_row; row < window.events_table->rowCount(); ++row)
        texts << window.events_table->item(row, 1)->text();
    return texts;
}

// Keeps the order of the writes, so a comparison checks the sequence in which the relay received
// them as well as the set of addresses.
QList<int> addresses(const QList<ModbusTestServer::Write> &writes)
{
    QList<int> result;
    for (const auto &write : writes)
        result << write.address;
    return result;
}

// The expected row for a code that the camera delivered and that passed. The word in brackets is
// the source of the code, here the camera.
Row ok(const QString &code)
{
    return {code, QStringLiteral("OK (Камера)")};
}

// The expected row for a rejection. For a rejected message the first argument is what the table
// shows for it, which may be the whole message and not a single code.
Row bad(const QString &code, const QString &reason)
{
    return {code, QStringLiteral("Не ОК (Камера) - ") + reason};
}

// A window put straight into the running state, without pressing its start button. Tests set any
// further state on the window directly, then feed messages and compare its tables, counters and
// pending relay commands.
struct Station
{
    Station(const SettingsMap &checks_settings, const SettingsMap &relay_settings = {})
    {
        // The maps replace whatever the window loaded when it was built, so stored settings do not
        // decide the result. An omitted relay map leaves the relay settings empty.
        window.checks_settings = checks_settings;
        window.relay_settings = relay_settings;
        window.is_running = true;
        // Taken after the window is built, so that events() leaves out anything logged during
        // construction.
        first_event = window.events_table->rowCount();
    }
    // Calls the slot directly and so runs on the caller's stack: the rows and counters can be
    // compared as soon as it returns. Relay writes and journal flushes may still be outstanding.
    void feed(const QString &message) { window._on_camera_data(message); }
    QStringList events() const { return events_since(window, first_event); }

    MainWindow window;
    int first_event = 0;
};
} // namespace

QT_BEGIN_NAMESPACE
namespace QTest {
// QCOMPARE uses this to print rows that differ; without it a failure would not show their
// contents. QtTest frees the returned text with delete[], hence the copy made by qstrdup.
template<>
char *toString(const Row &row)
{
    return qstrdup(qPrintable(row.code + " | " + row.status));
}
}
QT_END_NAMESPACE

class TestCameraMessages : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void splitting_data();
    void splitting();
    void messageRejections_data();
    void messageRejections();
    void codesAreJudgedInOrder();
    void serializationListFollowsOtherWriters();
    void goodCodesGoToTheBoxOrTheJournal_data();
    void goodCodesGoToTheBoxOrTheJournal();
    void emptyMessage_data();
    void emptyMessage();
    void nothingHappensUnlessRunning_data();
    void nothingHappensUnlessRunning();
    void autoCheckThroughMessages();
    void lineStopCountsAcrossMessages();
    void lineStopInsideAMessage();
    void messagesArriveThroughTheSignalHub();
    void relayWritesAndADyingRelay();
    void savedCodeIsAcknowledgedAfterItsFlush();
    void aStallDoesNotMoveThePulse_data();
    void aStallDoesNotMoveThePulse();
};

// The expected lists fix three rules: a part is trimmed, a part that is blank after trimming is
// dropped, and the separator is matched as one whole string.
void TestCameraMessages::splitting_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QStringList>("codes");

    QTest::addRow("stray separator and blanks") << " A ; B;C ;" << ";" << QStringList{"A", "B", "C"};
    QTest::addRow("leading and doubled separators") << ";;A;;B" << ";" << QStringList{"A", "B"};
    // The single bar inside "A|B" survives because only "||" splits. The trailing "||" leaves an
    // empty part, which is dropped.
    QTest::addRow("multi-character separator splits only at the whole string")
        << "A|B||C||" << "||" << QStringList{"A|B", "C"};
    QTest::addRow("separators and blanks only") << " ; ;;\t" << ";" << QStringList{};
    // The split has to come before the trimming of parts. The double blank before C gives an empty
    // part, which is dropped like any other.
    QTest::addRow("blank separator") << "A B  C" << " " << QStringList{"A", "B", "C"};
    // The semicolon stays because no separator is set, but the outer blanks are still trimmed.
    QTest::addRow("empty separator keeps the message whole") << " A;B " << "" << QStringList{"A;B"};
    QTest::addRow("empty separator, blank message") << "  " << "" << QStringList{};
}

void TestCameraMessages::splitting()
{
    QFETCH(QString, message);
    QFETCH(QString, separator);
    QFETCH(QStringList, codes);
    QCOMPARE(CameraMessageProcessor::_split_message(message, separator), codes);
}

// Cases in which the message is refused as a whole: one table row, one bad item and one console
// line, however many codes it holds. The events differ, because a count error has its own prefix
// and auto-check logs the differing code first.
void TestCameraMessages::messageRejections_data()
{
    QTest::addColumn<SettingsMap>("checks_settings");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("row_code");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("events");

    const QString noread_reason = QStringLiteral("Обнаружен несчитанный ШК: NoRead");
    QTest::addRow("unread mark alone")
        << checks() << "NoRead" << "NoRead" << noread_reason << QStringList{"Ошибка: " + noread_reason};
    // One unread mark spoils the whole message. The good code gets no row and is not remembered,
    // and the row shows the mark alone.
    QTest::addRow("good code and unread mark")
        << checks({{"barcode_count_value", 2}}) << code(1) + ";NoRead" << "NoRead" << noread_reason
        << QStringList{"Ошибка: " + noread_reason};
    // The mark is whatever the setting holds, and the reason quotes that text.
    QTest::addRow("other unread text")
        << checks({{"noread_value", "ERR"}}) << "ERR" << "ERR" << "Обнаружен несчитанный ШК: ERR"
        << QStringList{"Ошибка: Обнаружен несчитанный ШК: ERR"};

    // Here the row shows the raw message, since no single code is at fault.
    const QString count_reason = QStringLiteral("Неверное количество ШК: 2 вместо 1");
    QTest::addRow("two codes, one expected")
        << checks({{"barcode_count_enabled", true}}) << code(1) + "; " + code(2) << code(1) + "; " + code(2)
        << count_reason << QStringList{"Ошибка количества ШК: " + count_reason};
    // With the count check on, a message without codes is an error, 0 instead of 1. With it off,
    // the same kind of message passes without a row, as emptyMessage() shows.
    QTest::addRow("separators only, one expected")
        << checks({{"barcode_count_enabled", true}}) << ";;" << ";;" << "Неверное количество ШК: 0 вместо 1"
        << QStringList{"Ошибка количества ШК: Неверное количество ШК: 0 вместо 1"};

    const QString structure = QStringLiteral("Автопроверка: коды имеют разную структуру (длина или JTIN)");
    // The lengths 20 and 21 disagree, so auto-check has nothing consistent to learn and the
    // message is refused before its codes are judged one by one.
    QTest::addRow("first read with different lengths")
        << checks({{"auto_check", true}}) << code(1) + ";" + code(2) + "X" << code(1) + ";" + code(2) + "X"
        << structure
        << QStringList{"Автопроверка: код 2 имеет длину 21, а код 1 имеет длину 20", "Ошибка: " + structure};
}

void TestCameraMessages::messageRejections()
{
    QFETCH(SettingsMap, checks_settings);
    QFETCH(QString, message);
    QFETCH(QString, row_code);
    QFETCH(QString, reason);
    QFETCH(QStringList, events);

    Station station(checks_settings, actuators());
    // Set for every row, but it matters only where auto_check is on; with the setting off the flag
    // is ignored.
    station.window.auto_check_pending = true;
    ConsoleCapture console;
    station.feed(message);

    // Exactly one row is expected, so a code that slipped through to individual judging would show
    // up here as an extra row.
    QCOMPARE(marking_rows(station.window), QList<Row>({bad(row_code, reason)}));
    QCOMPARE(station.window.incorrect_count, 1);
    QCOMPARE(station.window.correct_count, 0);
    QCOMPARE(station.window.lbl_incorrect->text(), QStringLiteral("Некорректные: 1"));
    QCOMPARE(station.events(), events);
    QCOMPARE(console.lines(), QStringList({"ОШИБКА: " + reason}));
    // Rejector and column fired once, one bad item for the line stop.
    QCOMPARE(station.window.relay_actuators->pending_commands(), 4);
    QCOMPARE(station.window.bad_codes_counter, 1);
    // Nothing of the message is kept.
    QVERIFY(station.window.scanned_codes.isEmpty());
    QVERIFY(station.window.all_serialization_codes.isEmpty());
    QCOMPARE(station.window.sorter_counter, 0);
}

// Once a message is accepted, each code gets its own row, console line and relay action, and a
// code accepted earlier in the same message already counts for the duplicate check of a later one.
void TestCameraMessages::codesAreJudgedInOrder()
{
    // A sorter count of 10 is out of reach for the two good codes, so the pending commands below
    // come from the bad codes alone.
    Station station(checks(), actuators({{"sorter_enabled", true}, {"sorter_count", 10}}));
    station.feed(code(1));
    // Capturing starts after the first message, so the console comparison covers only the four
    // codes of the second one.
    ConsoleCapture console;
    // A repeat inside the message, an earlier code, and a wrong length.
    station.feed(QStringLiteral("%1;%1;%2;%3").arg(code(2), code(1), code(3) + "X"));

    QCOMPARE(marking_rows(station.window),
             QList<Row>({ok(code(1)), ok(code(2)), bad(code(2), "дубликат"), bad(code(1), "дубликат"),
                         bad(code(3) + "X", "длина 21 вместо 20")}));
    const MainWindow &w = station.window;
    QCOMPARE(w.correct_count, 2);
    QCOMPARE(w.incorrect_count, 3);
    QCOMPARE(w.duplicates_count, 2);
    QCOMPARE(w.lbl_correct->text(), QStringLiteral("Корректные: 2"));
    QCOMPARE(w.lbl_incorrect->text(), QStringLiteral("Некорректные: 3"));
    QCOMPARE(w.lbl_duplicates->text(), QStringLiteral("Дубли: 2"));
    // The serialization list takes a code the first time it is seen, even when it fails: the
    // overlong code(3) + "X" is in it, while repeats are not added again.
    QCOMPARE(w.all_serialization_codes.to_list(), QStringList({code(1), code(2), code(3) + "X"}));
    // Accepted codes only. This is the set the duplicate check uses, so a code that failed on
    // length does not become a duplicate for later reads.
    QCOMPARE(w.scanned_codes.to_list(), QStringList({code(1), code(2)}));
    QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(w.scanned_codes_with_time.value(code(2))).hasMatch());
    QCOMPARE(w.sorter_counter, 2);
    QCOMPARE(w.bad_codes_counter, 3);
    // Three bad codes, each with a pair of commands for the rejector and a pair for the column: 3
    // * 4 = 12.
    QCOMPARE(w.relay_actuators->pending_commands(), 3 * 4);
    QCOMPARE(console.lines(),
             QStringList({"Обработан код: " + code(2) + ", валидность: да, ошибки: нет",
                          "Обработан код: " + code(2) + ", валидность: нет, ошибки: дубликат",
                          "Обработан код: " + code(1) + ", валидность: нет, ошибки: дубликат",
                          "Обработан код: " + code(3) + "X, валидность: нет, ошибки: длина 21 вместо 20"}));
    QVERIFY(station.events().isEmpty());
}

// The list is shared with code outside the camera path. A cached view of its contents would go
// stale after the append or the clear below, and the comparisons would then show a repeated or a
// missing code.
void TestCameraMessages::serializationListFollowsOtherWriters()
{
    // Repeats have to pass here, because the same codes are fed again on purpose.
    Station station(checks({{"duplicates_check", false}}));
    CodeList &seen = station.window.all_serialization_codes;
    station.feed(code(1));
    // The scanner handler appends its own lines between messages.
    seen.append(code(2));
    // code(2) is already in the list through the other writer, so only code(3) is added.
    station.feed(code(2) + ";" + code(3));
    QCOMPARE(seen.to_list(), QStringList({code(1), code(2), code(3)}));
    // Stop empties the list; the next batch records its codes afresh.
    seen.clear();
    // The order is now 3, 1: the list follows the new batch and keeps nothing of the old one.
    station.feed(code(3) + ";" + code(1));
    QCOMPARE(seen.to_list(), QStringList({code(3), code(1)}));
}

void TestCameraMessages::goodCodesGoToTheBoxOrTheJournal_data()
{
    QTest::addColumn<bool>("aggregation");
    QTest::addRow("aggregation active") << true;
    QTest::addRow("no aggregation") << false;
}

void TestCameraMessages::goodCodesGoToTheBoxOrTheJournal()
{
    QFETCH(bool, aggregation);
    Station station(checks({{"barcode_count_value", 3}}));
    station.window.aggregation_manager->active = aggregation;
    // The middle code has 21 characters and fails. Its neighbours must still be handled, which
    // shows that one bad code does not end the processing of the message.
    station.feed(QStringLiteral("%1;%2;%3").arg(code(1), code(2) + "X", code(3)));

    // With aggregation on, the box gets the two good codes in reading order and not the bad one.
    // With it off, the aggregation list stays empty although both codes still count as correct.
    QCOMPARE(station.window.aggregation_manager->all_serialization_codes.to_list(),
             aggregation ? QStringList({code(1), code(3)}) : QStringList{});
    QCOMPARE(station.window.correct_count, 2);
}

void TestCameraMessages::emptyMessage_data()
{
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QList<Row>>("rows");

    // No codes and no count check: no row is added, auto-check is disarmed and the run of bad
    // codes ends.
    QTest::addRow("separators only") << ";" << " ; ;; " << QList<Row>{};
    // With an empty separator nothing can be split: the message is one code,
    // and it is the first read that the auto-check learns from.
    QTest::addRow("empty separator") << "" << code(1) + ";" + code(2)
                                     << QList<Row>{ok(code(1) + ";" + code(2))};
}

// Both cases must disarm auto-check and clear the bad-code count, though one message holds no code
// at all and the other a single long one.
void TestCameraMessages::emptyMessage()
{
    QFETCH(QString, separator);
    QFETCH(QString, message);
    QFETCH(QList<Row>, rows);

    // In the empty-separator case the whole message has 20 + 1 + 20 = 41 characters. It passes
    // only because auto-check replaces the length of 20 before the code is judged.
    Station station(checks({{"auto_check", true}, {"tcp_separator", separator}}), actuators());
    station.window.auto_check_pending = true;
    // A value other than zero, so that the final comparison proves a reset and not merely an
    // untouched counter.
    station.window.bad_codes_counter = 3;
    station.feed(message);

    QCOMPARE(marking_rows(station.window), rows);
    QVERIFY(!station.window.auto_check_pending);
    QCOMPARE(station.window.bad_codes_counter, 0);
}

void TestCameraMessages::nothingHappensUnlessRunning_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("paused");
    QTest::addRow("idle") << false << false;
    QTest::addRow("paused") << true << true;
}

// A message that arrives while the window is idle or paused is dropped whole. It must not use up
// the armed auto-check or change the bad-code count, which start at true and 2 for this reason.
void TestCameraMessages::nothingHappensUnlessRunning()
{
    QFETCH(bool, running);
    QFETCH(bool, paused);
    Station station(checks({{"auto_check", true}}), actuators());
    station.window.is_running = running;
    station.window.is_paused = paused;
    station.window.auto_check_pending = true;
    station.window.bad_codes_counter = 2;
    ConsoleCapture console;
    // One message that would pass and one that would be rejected, so both paths are shown to be
    // closed.
    station.feed(code(1));
    station.feed("NoRead");

    QVERIFY(marking_rows(station.window).isEmpty());
    QVERIFY(station.events().isEmpty());
    QVERIFY(console.lines().isEmpty());
    QCOMPARE(station.window.correct_count + station.window.incorrect_count, 0);
    QCOMPARE(station.window.bad_codes_counter, 2);
    QVERIFY(station.window.auto_check_pending);
    QCOMPARE(station.window.relay_actuators->pending_commands(), 0);
}

void TestCameraMessages::autoCheckThroughMessages()
{
    // A consistent first read teaches and then passes its own checks.
    {
        // Deliberately wrong starting values. Both codes have 2 + 14 + 5 = 21 characters and would
        // fail against length 38, so the OK rows prove that learning comes before judging.
        Station station(checks({{"auto_check", true}, {"length_value", 38}, {"jtin_value", "04000000000000"}}));
        station.window.auto_check_pending = true;
        const QString a = "01" + QString(jtin) + "21XYZ";
        const QString b = "01" + QString(jtin) + "21QRS";
        station.feed(a + ";" + b);
        QCOMPARE(marking_rows(station.window), QList<Row>({ok(a), ok(b)}));
        QCOMPARE(station.window.checks_settings.value("length_value").toInt(), 21);
        QVERIFY(!station.window.auto_check_pending);
    }
    // A short first code teaches the length alone; with the JTIN check on it
    // and every later code of the run fail on the JTIN.
    {
        Station station(checks({{"auto_check", true}}));
        station.window.auto_check_pending = true;
        // Twelve characters are too few to take a JTIN from, so the length becomes 12 and the JTIN
        // setting stays. The code then passes its length check and fails the next one.
        station.feed("ABCDEFGHIJKL");
        station.feed("ZYXWVUTSRQPO");
        const QString reason = QStringLiteral("код слишком короткий для извлечения JTIN");
        QCOMPARE(marking_rows(station.window),
                 QList<Row>({bad("ABCDEFGHIJKL", reason), bad("ZYXWVUTSRQPO", reason)}));
        QCOMPARE(station.window.checks_settings.value("length_value").toInt(), 12);
        QCOMPARE(station.window.checks_settings.value("jtin_value").toString(), jtin);
    }
    // After an inconsistent first read the next message is tested again.
    {
        Station station(checks({{"auto_check", true}, {"barcode_count_value", 2}}));
        station.window.auto_check_pending = true;
        // Lengths 20 and 21 disagree: the message counts as one bad item and the flag stays set,
        // so the next message gets its chance to teach.
        station.feed(code(1) + ";" + code(2) + "X");
        QVERIFY(station.window.auto_check_pending);
        station.feed(code(3) + ";" + code(4));
        QVERIFY(!station.window.auto_check_pending);
        QCOMPARE(station.window.correct_count, 2);
        QCOMPARE(station.window.incorrect_count, 1);
    }
}

// The count runs over messages and goes back to zero only after a message without a bad code. With
// a limit of 5: 4 bad, a good pair resets to 0, 4 bad again, then a mixed message brings the fifth
// and stops the line.
void TestCameraMessages::lineStopCountsAcrossMessages()
{
    Station station(checks({{"barcode_count_enabled", true}, {"barcode_count_value", 2}}),
                    {{"stopline_enabled", true}, {"stopline_bad_count", 5}});
    int n = 0;
    // Two numbers per message, in order (the arguments of one call are not).
    auto pair = [&n] {
        n += 2;
        return std::pair{n - 1, n};
    };
    auto bad_pair = [&] {
        const auto [a, b] = pair();
        // Short texts such as "X1" fail on length. There are two per message because the count
        // check expects two and would otherwise refuse the message as a single bad item.
        station.feed(QStringLiteral("X%1;X%2").arg(a).arg(b));
    };
    auto good_pair = [&] {
        const auto [a, b] = pair();
        station.feed(code(a) + ";" + code(b));
    };

    bad_pair();
    bad_pair(); // four bad codes
    good_pair();
    QCOMPARE(station.window.bad_codes_counter, 0);
    bad_pair();
    bad_pair();
    QVERIFY(!station.window.is_paused);
    // One good and one bad code do not clear the count.
    const auto [good, bad] = pair();
    // If the good code cleared the count, it would stand at 1 after this message and the line
    // would keep running.
    station.feed(code(good) + ";X" + QString::number(bad));
    QVERIFY(station.window.is_paused);
    QVERIFY(station.window.paused_by_stopline);
    QCOMPARE(station.events().last(), QStringLiteral("Линия остановлена из-за брака"));
}

// The stop falls on the fifth bad code, in the middle of a message. The message is still judged to
// its end, and only the next message is turned away.
void TestCameraMessages::lineStopInsideAMessage()
{
    Station station(checks({{"barcode_count_value", 6}}), {{"stopline_enabled", true}, {"stopline_bad_count", 5}});
    station.feed("B1;B2;B3;B4;B5;B6");
    QCOMPARE(marking_rows(station.window).size(), 6);
    QVERIFY(station.window.paused_by_stopline);
    // The count starts over when the stop triggers at 5, so the sixth code leaves it at 1.
    QCOMPARE(station.window.bad_codes_counter, 1);
    QCOMPARE(station.window.incorrect_count, 6);

    // The line is paused now, so even a good code adds no row and the table stays at six.
    station.feed(code(1));
    QCOMPARE(marking_rows(station.window).size(), 6);
}

// The other tests call the slot directly. This one proves that the window is connected to the
// signal and keeps the order of two emissions.
void TestCameraMessages::messagesArriveThroughTheSignalHub()
{
    Station station(checks());
    Q_EMIT station.window.data_signals->camera_data_received(code(1));
    Q_EMIT station.window.data_signals->camera_data_received(code(2));
    // The retrying comparison turns the event loop, so it also works when delivery is queued.
    QTRY_COMPARE(marking_rows(station.window), QList<Row>({ok(code(1)), ok(code(2))}));
}

// Runs against a live Modbus server first, then kills it. Judging and counting must go on without
// the relay, the scheduled commands must drain without a long block, and the packs that were not
// rejected must be named.
void TestCameraMessages::relayWritesAndADyingRelay()
{
    auto server = std::make_unique<ModbusTestServer>();
    QVERIFY2(server->start(), qPrintable(server->error()));
    Station station(checks({{"barcode_count_enabled", true}, {"barcode_count_value", 3}}),
                    {{"enabled", true}, {"ip", "127.0.0.1"}, {"port", server->port()},
                     {"rejector_enabled", true}, {"rejector_delay", 0}, {"rejector_duration", 20},
                     {"sorter_enabled", true}, {"sorter_count", 3}, {"sorter_delay", 0}});
    QVERIFY(station.window.relay_actuators->_connect_relay_on_start());

    // Three good codes: one sorter command, after the third.
    station.feed(code(1) + ";" + code(2) + ";" + code(3));
    // The write list is cumulative, so the later comparisons expect 3 entries in total and look at
    // indexes 1 and 2.
    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 1, 5000);
    QCOMPARE(server->writes().first().address, 1004);
    // A wrong count: the rejector pair.
    station.feed(code(4));
    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 3, 5000);
    QCOMPARE(server->writes()[1].address, 1002);
    QCOMPARE(server->writes()[2].address, 1018);

    server->kill();
    ConsoleCapture console;
    QElapsedTimer took;
    took.start();
    // One code where three are expected: each message is refused and schedules a rejector action
    // for a relay that is gone.
    for (int i = 0; i < 3; ++i)
        station.feed(code(10 + i));
    QTRY_COMPARE_WITH_TIMEOUT(station.window.relay_actuators->pending_commands(), 0, 5000);
    // Bounds the time for all three failures together, so waiting out a long network timeout for
    // each command would fail here.
    QVERIFY2(took.elapsed() < 3000, qPrintable(QString::number(took.elapsed())));
    station.feed(code(20) + ";" + code(21) + ";" + code(22));

    // One wrong count before the relay went and three after it. The correct codes are the three at
    // the start and the three fed after the failures.
    QCOMPARE(station.window.incorrect_count, 4);
    QCOMPARE(station.window.correct_count, 6);
    QCOMPARE(marking_rows(station.window).size(), 3 + 1 + 3 + 3);
    // The relay closed the connection as it went: that is noticed before
    // the first pulse is written into it, and a new connection is refused.
    // No pulse began, and every pack is named.
    const QStringList failures = console.lines().filter("Ошибка отправки команды на реле: ");
    // A rejector action is a pair of writes, but a failed one is reported once: three packs give
    // three lines.
    QCOMPARE(failures.size(), 3);
    QCOMPARE(console.lines().filter("Упаковка могла пройти без отбраковки (реле не успело): "),
             QStringList({"Упаковка могла пройти без отбраковки (реле не успело): " + code(10),
                          "Упаковка могла пройти без отбраковки (реле не успело): " + code(11),
                          "Упаковка могла пройти без отбраковки (реле не успело): " + code(12)}));
}

void TestCameraMessages::savedCodeIsAcknowledgedAfterItsFlush()
{
    // A good code's console line says that the code is saved: it waits for
    // the journal's flush. The relay does not wait for the disk: for "good;
    // bad" with every delay 0 the sorter's register, then the rejector's
    // pair, the column's pair and the line stop go out at once, in the order
    // they were scheduled. Every later console line (the relay's answers, a
    // button) keeps its place behind the codes' lines.
    auto server = std::make_unique<ModbusTestServer>();
    QVERIFY2(server->start(), qPrintable(server->error()));
    Station station(checks({{"barcode_count_enabled", true}, {"barcode_count_value", 2}}),
                    {{"enabled", true}, {"ip", "127.0.0.1"}, {"port", server->port()}, {"late_tolerance", 1000},
                     {"rejector_enabled", true}, {"rejector_delay", 0}, {"rejector_duration", 0},
                     {"siren_enabled", true}, {"siren_delay", 0}, {"siren_duration", 0},
                     {"stopline_enabled", true}, {"stopline_bad_count", 1}, {"stopline_delay", 0},
                     {"sorter_enabled", true}, {"sorter_count", 1}, {"sorter_delay", 0}});
    QVERIFY(station.window.relay_actuators->_connect_relay_on_start());
    // Installed after the window is built, so that the test holds the journal and can pause its
    // writes through the hooks below.
    station.window.backup_manager = std::make_unique<BackupManager>(TestEnvironment::freshDir(QStringLiteral("flush")));
    BackupManager &backup = *station.window.backup_manager;
    QVERIFY(backup.create_new_backup(1).first);
    QSemaphore entered;
    QSemaphore go_on;
    // Runs when the journal is about to write. It announces itself through one semaphore and then
    // blocks on the other, which keeps the code unsaved for as long as the test wants.
    backup.journal_store().set_before_disk_write([&] {
        entered.release();
        go_on.acquire();
    });
    // A fold writing the whole document would make the codes durable too, past
    // the held side log: held as well.
    QSemaphore document_go_on;
    backup.journal_store().set_before_document_write([&] { document_go_on.acquire(); });
    // Whatever fails below, no journal thread is left waiting for ever (the
    // test program could not end).
    const auto release = qScopeGuard([&] {
        backup.journal_store().set_before_disk_write({});
        backup.journal_store().set_before_document_write({});
        go_on.release(100);
        document_go_on.release(100);
    });

    ConsoleCapture console;
    station.feed(code(1) + ";" + code(2) + "X");
    // Waits until the journal is really held. Without this the checks below could run before the
    // write had begun and would prove nothing about the waiting.
    QVERIFY(entered.tryAcquire(1, 10000));
    QCOMPARE(marking_rows(station.window).size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 6, 5000);
    // Good code first: sorter 1004. Then the bad code: rejector 1002 and 1018, column 1003 and
    // 1034, and the line stop 1005, which a limit of 1 triggers at once.
    QCOMPARE(addresses(server->writes()), QList<int>({1004, 1002, 1018, 1003, 1034, 1005}));
    QTRY_COMPARE_WITH_TIMEOUT(station.window.relay_actuators->pending_commands(), 0, 5000);
    QVERIFY(station.window.paused_by_stopline);
    // The line is already paused by the stop, so the button adds a seventh write. Its console line
    // must also queue behind the held ones.
    station.window._on_pause_clicked();
    QTRY_COMPARE_WITH_TIMEOUT(server->writes().size(), 7, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(station.window.relay_actuators->pending_commands(), 0, 5000);
    // Everything waits behind the codes' lines.
    QVERIFY2(console.lines().isEmpty(), qPrintable(console.lines().join('\n')));

    backup.journal_store().set_before_disk_write({});
    backup.journal_store().set_before_document_write({});
    // A surplus of permits, so that every write still waiting gets through, however many there
    // are.
    go_on.release(100);
    document_go_on.release(100);
    const QStringList expected{
        "Обработан код: " + code(1) + ", валидность: да, ошибки: нет",
        "Обработан код: " + code(2) + "X, валидность: нет, ошибки: длина 21 вместо 20",
        "Команда отправлена на адрес 1004 (тип: register)",
        "Команда отправлена на адрес 1002 (тип: register)",
        "Команда отправлена на адрес 1018 (тип: coil)",
        "Команда отправлена на адрес 1003 (тип: register)",
        "Команда отправлена на адрес 1034 (тип: coil)",
        "Команда отправлена на адрес 1005 (тип: register)",
        "Кнопка ПАУЗА нажата",
        "Команда отправлена на адрес 1066 (тип: coil)",
    };
    // The list is compared whole, so the order is checked too: both codes first, then the relay
    // answers in the order of the writes, with the button between the sixth and the seventh.
    QTRY_COMPARE_WITH_TIMEOUT(console.lines(), expected, 5000);
    QVERIFY(backup.close_backup());
    // A second manager reads the closed file back, so the check rests on what reached the disk and
    // not on memory. Only the accepted code is in the buffer.
    BackupManager reader(backup.reports_base_folder);
    QVERIFY(reader.load_backup_file(*backup.backup_file_path).first);
    QCOMPARE(reader.codes_buffer, QStringList{code(1)});
}

void TestCameraMessages::aStallDoesNotMoveThePulse_data()
{
    QTest::addColumn<int>("messages"); // the bad one is the last but ten, or the only one
    QTest::addColumn<int>("interval_ms");
    QTest::addColumn<int>("delay_ms");

    // The stall of 200 ms ends before the pulse is due at 300 ms, so the pulse can still be on
    // time.
    QTest::addRow("one message, 200 ms") << 1 << 200 << 300;
    // More than the messages in flight to the window: the reader goes on
    // reading and stamping while the window cannot take them.
    QTest::addRow("30 messages, 2 s") << 30 << 65 << 2500;
}

void TestCameraMessages::aStallDoesNotMoveThePulse()
{
    // The camera reader stamps each message as it arrives; the window, busy
    // while the messages come, still fires the rejector at the bad one's
    // stamp plus the delay, on the pack the delay was set for.
    QFETCH(int, messages);
    QFETCH(int, interval_ms);
    QFETCH(int, delay_ms);
    auto relay = std::make_unique<ModbusTestServer>();
    QVERIFY2(relay->start(), qPrintable(relay->error()));
    // Port 0 lets the system pick a free port, which is then passed to the device settings. The
    // test plays the camera and writes into the connection that the reader opens.
    QTcpServer camera;
    QVERIFY(camera.listen(QHostAddress::LocalHost, 0));
    Station station(checks(), {{"enabled", true}, {"ip", "127.0.0.1"}, {"port", relay->port()},
                               {"late_tolerance", 1000}, {"rejector_enabled", true},
                               {"rejector_delay", delay_ms}, {"rejector_duration", 0}});
    QVERIFY(station.window.relay_actuators->_connect_relay_on_start());
    station.window.device_manager->start_devices(
        SettingsMap{{"tcp_camera", SettingsMap{{"enabled", true}, {"ip", "127.0.0.1"}, {"port", camera.serverPort()},
                                               {"terminator", "@"}}}});
    QVERIFY(camera.waitForNewConnection(5000));
    QTcpSocket *line = camera.nextPendingConnection();
    // The reader's stamp of the bad message, seen on the reader's own thread.
    std::atomic<double> stamped_s{0};
    QObject::connect(
        station.window.data_signals.get(), &DataSignals::camera_data_received, &camera,
        [&stamped_s](const QString &message, std::chrono::steady_clock::time_point received) {
            if (message == QLatin1String("short"))
                stamped_s = std::chrono::duration<double>(received.time_since_epoch()).count();
        },
        Qt::DirectConnection);

    // This thread is the window's: it does not turn its event loop while the
    // messages are sent.
    const int bad = messages > 1 ? messages - 10 : 0;
    double sent = 0;
    for (int i = 0; i < messages; ++i) {
        if (i == bad)
            sent = ModbusTestServer::now_s();
        // "short" has 5 characters and fails on length. The others have distinct numbers, so none
        // of them is a duplicate, and "@" ends each message as the terminator setting says.
        line->write((i == bad ? QStringLiteral("short") : code(100 + i)).toUtf8() + "@");
        // Sends the bytes without turning the event loop, so the window stays stalled.
        QVERIFY(line->waitForBytesWritten(1000));
        QThread::msleep(interval_ms);
    }
    // Only now does the event loop turn. The window works off the waiting messages, and the
    // rejector's pair is then due.
    QTRY_COMPARE_WITH_TIMEOUT(relay->writes().size(), 2, 10000);
    station.window.device_manager->stop_devices();
    QCOMPARE(station.window.incorrect_count, 1);
    QCOMPARE(station.window.correct_count, messages - 1);
    // The comparison needs both times on one clock: now_s() and the recorded write times must
    // count from the same epoch as steady_clock.
    QVERIFY(stamped_s >= sent);
    QVERIFY2(stamped_s - sent < 0.1, qPrintable(QString::number(stamped_s - sent)));
    const double fired_ms = (relay->writes().first().time_s - stamped_s) * 1000;
    // Never early; late only by what a loaded machine adds, far less than the
    // stall.
    QVERIFY2(fired_ms >= delay_ms - 1 && fired_ms < delay_ms + 150, qPrintable(QString::number(fired_ms)));
}

// The .moc include that follows is needed because the Q_OBJECT class is defined in this .cpp;
// QtTest finds the slots through its meta-object.
TESSARIN_TEST_MAIN(TestCameraMessages)
#include "tst_camera_messages.moc"
