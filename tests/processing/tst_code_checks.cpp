// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTableWidget>
#include <QtTest>

#include "ConsoleCapture.h"
#include "TestEnvironment.h"
#include "app/MainWindow.h"
#include "processing/AutoCheck.h"
#include "processing/CodeChecker.h"

// Lets the enum travel in a QVariant, which is how test data columns are stored and fetched. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(AutoCheck::Outcome)

namespace {
const QString jtin = QStringLiteral("04601234567890");
// 20 characters: "01", the JTIN, "21", two more.
QString code_with(const QString &product, const QString &tail = QStringLiteral("21AB"))
{
    return QStringLiteral("01") + product + tail;
}

// Limits that code_with(jtin) meets exactly, so a case changes one thing and can fail for one
// reason.
SettingsMap all_checks_on()
{
    return {{"length_enabled", true},   {"length_value", 20},
            {"jtin_enabled", true},     {"jtin_value", jtin},
            {"noread_enabled", true},   {"noread_value", "NoRead"},
            {"duplicates_check", true}, {"auto_check", false}};
}

// The map is taken by value, so the caller's copy stays as it was and one base map can serve many
// cases.
SettingsMap with(SettingsMap map, const SettingsMap &changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// The window may hold events from its construction; first_row is the row count taken before the
// step under test.
QStringList events_since(const MainWindow &window, int first_row)
{
    QStringList texts;
    for (int row = first_row; row < window.events_table->rowCount(); ++row)
        texts << window.events_table->item(row, 1)->text();
    return texts;
}

// Earlier cases have learned into the same settings file.
void start_from_defaults(MainWindow &window, bool auto_check)
{
    window.checks_settings.insert("auto_check", auto_check);
    window.checks_settings.insert("length_value", 38);
    window.checks_settings.insert("jtin_value", "04000000000000");
    // Saved as well as set, because the tests read the file back even where nothing was learned.
    window._save_checks_settings();
}

// Reads [Checks] back with Python's own INI reader.
QMap<QString, QString> checks_on_disk()
{
    QByteArray out;
    const QString script = QStringLiteral(
        "import configparser, sys\n"
        "p = configparser.ConfigParser(interpolation=None)\n"
        "p.read(sys.argv[1], encoding='utf-8')\n"
        "for k in ('length_value', 'jtin_value'):\n"
        "    print(k + '=' + p['Checks'].get(k, ''))\n");
    TestEnvironment::runPython(script, {QDir(TestEnvironment::appDir()).filePath("settings.ini")}, &out);
    QMap<QString, QString> values;
    for (const QByteArray &line : out.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        // Skips the empty piece after the last line break. Trimming the value removes a carriage
        // return, should the output have one.
        if (eq > 0)
            values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)).trimmed());
    }
    return values;
}
} // namespace

// Covers the judging of a single code and the learning of length and JTIN from a first read,
// calling the checker and the auto-checker directly without a camera message. The last case joins
// the two: what was learned must rule the next check even when it could not be saved.
class TestCodeChecks : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void performChecks_data();
    void performChecks();
    void learnFromCamera_data();
    void learnFromCamera();
    void learnFromScanner_data();
    void learnFromScanner();
    void failedSettingsWriteKeepsLearnedValues();
};

// The cases fix the order of the checks as well as their results: length, then JTIN, unread mark
// and duplicate. The first failure ends the checking, so one reason at most is expected.
void TestCodeChecks::performChecks_data()
{
    QTest::addColumn<SettingsMap>("settings");
    QTest::addColumn<QStringList>("accepted");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("count_duplicates");
    QTest::addColumn<QString>("reason"); // empty: passes
    QTest::addColumn<int>("duplicates_added");

    const QString camera = QStringLiteral("Камера");
    const QString scanner = QStringLiteral("Сканер");
    const QString good = code_with(jtin);
    const SettingsMap on = all_checks_on();
    // Leaves the JTIN check alone, so that codes of 16 and 17 characters get past the length check
    // and reach it.
    const SettingsMap only_jtin = with(on, {{"length_enabled", false}, {"noread_enabled", false},
                                            {"duplicates_check", false}});

    QTest::addRow("all checks pass") << on << QStringList{} << good << camera << true << "" << 0;
    QTest::addRow("length") << on << QStringList{} << good + "C" << camera << true << "длина 21 вместо 20" << 0;
    // The mark has 6 characters, so the length check reports it first and the unread reason does
    // not appear.
    QTest::addRow("unread mark fails on length first")
        << with(on, {{"length_value", 38}}) << QStringList{} << "NoRead" << camera << true << "длина 6 вместо 38" << 0;
    // All 14 JTIN digits are present in the 16 characters, yet the code counts as too short. The
    // next case shows that one character more is enough.
    QTest::addRow("16 characters have no JTIN")
        << only_jtin << QStringList{} << code_with(jtin, "") << camera << true
        << "код слишком короткий для извлечения JTIN" << 0;
    QTest::addRow("17 characters compared at 2..15")
        << only_jtin << QStringList{} << code_with(jtin, "X") << camera << true << "" << 0;
    QTest::addRow("JTIN differs")
        << on << QStringList{} << code_with("04601234567891") << camera << true
        << "JTIN 04601234567891 вместо 04601234567890" << 0;
    QTest::addRow("unread mark")
        << with(on, {{"length_enabled", false}, {"jtin_enabled", false}}) << QStringList{} << "NoRead"
        << camera << true << "несчитанный ШК" << 0;
    // The counter rises only for a duplicate from the camera with counting on. The next two cases
    // switch off one condition each: the reason stays the same and the count does not move.
    QTest::addRow("camera duplicate counted") << on << QStringList{good} << good << camera << true << "дубликат" << 1;
    QTest::addRow("camera duplicate, counting off") << on << QStringList{good} << good << camera << false << "дубликат" << 0;
    QTest::addRow("scanner duplicate not counted") << on << QStringList{good} << good << scanner << true << "дубликат" << 0;
    // The length failure ends the checks, so the repeat is neither reported nor counted.
    QTest::addRow("too long and duplicate: length only")
        << on << QStringList{good + "C"} << good + "C" << camera << true << "длина 21 вместо 20" << 0;
    QTest::addRow("duplicates are case-sensitive")
        << on << QStringList{code_with(jtin, "21ab")} << good << camera << true << "" << 0;
    // Nineteen digits and one character outside the basic plane: 20 characters but 21 UTF-16
    // units. Using QString::size() for the length would reject it.
    QTest::addRow("length counts characters, not UTF-16 units")
        << with(on, {{"jtin_enabled", false}}) << QStringList{}
        << QStringLiteral("0104601234567890215") + QString::fromUcs4(U"\U0001F600", 1) << camera << true << "" << 0;
    QTest::addRow("checks off: unread mark and repeat pass")
        << SettingsMap{{"length_enabled", false}, {"jtin_enabled", false}, {"noread_enabled", false},
                       {"duplicates_check", false}}
        << QStringList{"NoRead"} << "NoRead" << camera << true << "" << 0;
    // An absent switch counts as off, so an empty map behaves like the case above it.
    QTest::addRow("map never filled: everything passes")
        << SettingsMap{} << QStringList{"NoRead"} << "NoRead" << camera << true << "" << 0;
}

void TestCodeChecks::performChecks()
{
    QFETCH(SettingsMap, settings);
    QFETCH(QStringList, accepted);
    QFETCH(QString, code);
    QFETCH(QString, source);
    QFETCH(bool, count_duplicates);
    QFETCH(QString, reason);
    QFETCH(int, duplicates_added);

    MainWindow window;
    window.checks_settings = settings;
    for (const QString &code : accepted)
        window.scanned_codes.insert(code);
    // Starts at 7 so that a counter that was reset or set to 1, and not incremented, would be
    // noticed.
    window.duplicates_count = 7;

    // The accepted codes are put into the window's set first, because the duplicate check compares
    // against that set.
    const auto [passed, errors] = window.code_checker->_perform_checks(code, source, count_duplicates);
    QCOMPARE(passed, reason.isEmpty());
    QCOMPARE(errors, reason.isEmpty() ? QStringList{} : QStringList{reason});
    QCOMPARE(window.duplicates_count, 7 + duplicates_added);
}

// The first code is the yardstick: each later one is compared with it, and the first difference is
// reported with its position counted from 1. Nothing is stored unless all agree.
void TestCodeChecks::learnFromCamera_data()
{
    QTest::addColumn<bool>("auto_check");
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<AutoCheck::Outcome>("outcome");
    QTest::addColumn<int>("length_value");
    QTest::addColumn<QString>("jtin_value");
    QTest::addColumn<QStringList>("events");

    const QString other_jtin = QStringLiteral("04609999999999");
    // 2 + 14 + 8 = 24 characters, with a JTIN that differs from the stored one, so both learned
    // values are visible.
    const QString first = code_with(other_jtin, "21ABCDEF"); // 24 characters
    QTest::addRow("consistent message")
        << true << QStringList{first, code_with(other_jtin, "21ZZZZZZ")} << AutoCheck::Outcome::Learned << 24
        << other_jtin
        << QStringList{"Автопроверка по камере: установлена длина 24",
                       "Автопроверка по камере: установлен JTIN 04609999999999"};
    QTest::addRow("second code one shorter")
        << true << QStringList{first, code_with(other_jtin, "21ABCDE")} << AutoCheck::Outcome::Inconsistent << 38
        << "04000000000000" << QStringList{"Автопроверка: код 2 имеет длину 23, а код 1 имеет длину 24"};
    QTest::addRow("third code other JTIN")
        << true << QStringList{first, first, code_with(jtin, "21ABCDEF")} << AutoCheck::Outcome::Inconsistent
        << 38 << "04000000000000"
        << QStringList{"Автопроверка: код 3 имеет JTIN 04601234567890, а код 1 имеет JTIN 04609999999999"};
    // Twelve characters hold no JTIN, so only the length is learned and logged, and the stored
    // JTIN stays.
    QTest::addRow("short codes: length alone")
        << true << QStringList{"ABCDEFGHIJKL", "ZYXWVUTSRQPO"} << AutoCheck::Outcome::Learned << 12
        << "04000000000000" << QStringList{"Автопроверка по камере: установлена длина 12"};
    // An empty list disarms without learning, unlike an inconsistent one, which leaves the flag
    // set for the next message.
    QTest::addRow("no codes disarms") << true << QStringList{} << AutoCheck::Outcome::Disarmed << 38
                                      << "04000000000000" << QStringList{};
    QTest::addRow("setting off: pending flag ignored")
        << false << QStringList{first} << AutoCheck::Outcome::NotArmed << 38 << "04000000000000" << QStringList{};
}

void TestCodeChecks::learnFromCamera()
{
    QFETCH(bool, auto_check);
    QFETCH(QStringList, codes);
    QFETCH(AutoCheck::Outcome, outcome);
    QFETCH(int, length_value);
    QFETCH(QString, jtin_value);
    QFETCH(QStringList, events);

    MainWindow window;
    start_from_defaults(window, auto_check);
    window.auto_check_pending = true;
    const int first_event = window.events_table->rowCount();

    QCOMPARE(window.auto_checker->_learn_from_camera(codes), outcome);
    QCOMPARE(window.checks_settings.value("length_value").toInt(), length_value);
    QCOMPARE(window.checks_settings.value("jtin_value").toString(), jtin_value);
    // Disagreeing codes leave the flag set so the next read can teach. With the setting off the
    // flag is not touched at all.
    const bool stays_pending = outcome == AutoCheck::Outcome::Inconsistent || outcome == AutoCheck::Outcome::NotArmed;
    QCOMPARE(window.auto_check_pending, stays_pending);
    QCOMPARE(events_since(window, first_event), events);
    // Learning never switches a check on or off.
    QCOMPARE(window.checks_settings.value("length_enabled").toBool(), true);

    const auto on_disk = checks_on_disk();
    QCOMPARE(on_disk.value("length_value"), QString::number(length_value));
    QCOMPARE(on_disk.value("jtin_value"), jtin_value);
}

// One line is enough to learn from here, since there is nothing to compare it with.
void TestCodeChecks::learnFromScanner_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("is_box_code");
    QTest::addColumn<AutoCheck::Outcome>("outcome");
    QTest::addColumn<int>("length_value");
    QTest::addColumn<QString>("jtin_value");
    QTest::addColumn<QStringList>("events");

    QTest::addRow("marking code")
        << code_with(jtin) << false << AutoCheck::Outcome::Learned << 20 << jtin
        << QStringList{"Автопроверка по сканеру: установлена длина 20",
                       "Автопроверка по сканеру: установлен JTIN 04601234567890"};
    QTest::addRow("short code keeps JTIN")
        << "ABCDEFGHIJKL" << false << AutoCheck::Outcome::Learned << 12 << "04000000000000"
        << QStringList{"Автопроверка по сканеру: установлена длина 12"};
    // A box code is skipped and leaves auto-check armed, so its 8 characters do not become the
    // expected length and a later marking code can still teach.
    QTest::addRow("box code teaches nothing")
        << "BOX-0001" << true << AutoCheck::Outcome::Skipped << 38 << "04000000000000" << QStringList{};
}

void TestCodeChecks::learnFromScanner()
{
    QFETCH(QString, line);
    QFETCH(bool, is_box_code);
    QFETCH(AutoCheck::Outcome, outcome);
    QFETCH(int, length_value);
    QFETCH(QString, jtin_value);
    QFETCH(QStringList, events);

    MainWindow window;
    start_from_defaults(window, true);
    window.auto_check_pending = true;
    const int first_event = window.events_table->rowCount();

    // Whether the line is a box code is the caller's decision; the flag is passed in here.
    QCOMPARE(window.auto_checker->_learn_from_scanner(line, is_box_code), outcome);
    QCOMPARE(window.checks_settings.value("length_value").toInt(), length_value);
    QCOMPARE(window.checks_settings.value("jtin_value").toString(), jtin_value);
    QCOMPARE(window.auto_check_pending, outcome == AutoCheck::Outcome::Skipped);
    QCOMPARE(events_since(window, first_event), events);
    QCOMPARE(checks_on_disk().value("length_value"), QString::number(length_value));
}

// A failed save costs only the file: the values stay in memory, the flag is cleared and one
// console line tells of the error.
void TestCodeChecks::failedSettingsWriteKeepsLearnedValues()
{
    MainWindow window;
    window.checks_settings = with(all_checks_on(), {{"auto_check", true}});
    window.auto_check_pending = true;

    // A folder where the settings file should be: the rewrite must fail.
    const QString settings_path = QDir(TestEnvironment::appDir()).filePath("settings.ini");
    // The real file is set aside and put back, because the other tests use the same path.
    const QString kept = settings_path + ".kept";
    QVERIFY(QFile::rename(settings_path, kept));
    QVERIFY(QDir().mkdir(settings_path));

    ConsoleCapture console;
    const auto outcome = window.auto_checker->_learn_from_camera({code_with(jtin, "21ABCDEF")});
    const QStringList lines = console.lines();

    // Restored before any of the result checks, because a failing QCOMPARE returns at once and
    // would leave the folder in place for later tests.
    QDir().rmdir(settings_path);
    QVERIFY(QFile::rename(kept, settings_path));

    QCOMPARE(outcome, AutoCheck::Outcome::Learned);
    QVERIFY(!window.auto_check_pending);
    QCOMPARE(window.checks_settings.value("length_value").toInt(), 24);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("Ошибка сохранения настроек проверок")), qPrintable(lines.first()));
    // The learned length is in force for the next code.
    QVERIFY(window.code_checker->_perform_checks(code_with(jtin, "21ABCDEX"), "Камера").first);
}

// QtTest finds the private slots through the meta-object, which the .moc include below supplies
// for a class defined in a .cpp.
TESSARIN_TEST_MAIN(TestCodeChecks)
#include "tst_code_checks.moc"
