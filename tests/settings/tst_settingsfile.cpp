// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QtTest>

#include "TestEnvironment.h"
#include "app/SettingsInitializer.h"
#include "settings/SettingsFile.h"

namespace {

// The path is returned even if the file could not be written, so such a failure shows only in the
// checks of the calling test. Each name gets its own folder, which keeps the settings files of
// different tests apart.
QString write_settings(const QString &name, const QByteArray &bytes)
{
    const QString path = TestEnvironment::freshDir(name) + "/settings.ini";
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    return path;
}

// Gives an empty array when the file cannot be opened, which then fails the caller's comparison.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The loaders are tested mainly for what they leave behind on bad input, because they differ:
// checks and relay leave the caller's map as it was, devices returns an empty map, reports keeps
// what it read before the bad value, and a folder falls back to a default. A change to one must
// not be carried over to the others unthinkingly.
class TestSettingsFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initialFileByteForByte();
    void checksLoader();
    void checksLoaderBadValueKeepsMap();
    void relayLoader_data();
    void relayLoader();
    void deviceMap();
    void reportMapStopsAtBadValue();
    void folders_data();
    void folders();
    void saveChecksKeepsOtherSections();
    void saveChecksWithoutFile();
};

// The whole default file is compared, so the order of sections and keys, the spelling of True and
// False and the line ends are all fixed. A new default setting has to be added here as well.
void TestSettingsFile::initialFileByteForByte()
{
    const QString dir = TestEnvironment::freshDir("initial");
    const QString path = dir + "/settings.ini";
    SettingsInitializer::_create_default_settings(path);
    // The three folders are put in by a single arg call. Chained calls would search the inserted
    // paths again, and a path holding something like %2 would be altered.
    const QByteArray expected = QStringLiteral(
        "[TCP_Camera]\r\nenabled = True\r\nip = 192.168.1.50\r\nport = 2002\r\nseparator = ~\r\n"
        "terminator = |\r\n\r\n"
        "[COM_Scanner]\r\nenabled = True\r\nport = COM10\r\nbaudrate = 115200\r\n\r\n"
        "[Network_Relay]\r\nenabled = True\r\nip = 192.168.1.100\r\nport = 502\r\n"
        "rejector_enabled = False\r\nrejector_delay = 0\r\nrejector_duration = 50\r\n"
        "siren_enabled = False\r\nsiren_delay = 0\r\nsiren_duration = 50\r\n"
        "sorter_enabled = False\r\nsorter_count = 10\r\nsorter_delay = 0\r\n"
        "stopline_enabled = False\r\nstopline_bad_count = 5\r\nstopline_delay = 0\r\n\r\n"
        "[Checks]\r\nlength_enabled = True\r\nlength_value = 38\r\njtin_enabled = True\r\n"
        "jtin_value = 04000000000000\r\nauto_check = True\r\nnoread_enabled = True\r\n"
        "noread_value = NoRead\r\nbarcode_count_enabled = True\r\nbarcode_count_value = 1\r\n"
        "duplicates_check = True\r\n\r\n"
        "[Folders]\r\ntasks = %1\r\nreports = %2\r\narchive = %3\r\n\r\n"
        "[Report]\r\ntxt = False\r\ncsv = True\r\njson = False\r\nxlsx = False\r\n\r\n")
                                  .arg(QDir::toNativeSeparators(dir + "/Задания"),
                                       QDir::toNativeSeparators(dir + "/Отчеты"),
                                       QDir::toNativeSeparators(dir + "/Архив"))
                                  .toUtf8();
    QCOMPARE(read_all(path), expected);
}

void TestSettingsFile::checksLoader()
{
    // No [Checks]: the map keeps what it had and takes separator and terminator.
    const QString path = write_settings("checks-no-section", "[TCP_Camera]\nseparator = ~\n");
    // The 12 is no default, so finding it after the load proves that the entry was left alone and
    // not filled in anew.
    SettingsMap checks{{"length_value", 12}};
    QVERIFY(SettingsFile::load_checks(path, &checks).first);
    QCOMPARE(checks.value("length_value").toInt(), 12);
    QCOMPARE(checks.value("tcp_separator").toString(), QString("~"));
    // A terminator that the camera section does not give becomes "@", although the file created at
    // first start writes "|" there.
    QCOMPARE(checks.value("tcp_terminator").toString(), QString("@"));

    // [Checks] with keys missing: the section replaces the map, missing keys default.
    const QString path2 = write_settings("checks-partial", "[Checks]\nLength_Value = 20\nauto_check = yes\n");
    // The map still holds the separator and terminator of the first load, so this call also shows
    // what happens to old entries.
    QVERIFY(SettingsFile::load_checks(path2, &checks).first);
    // Ten is the number of settings in [Checks]. The two tcp_ entries from before are gone, since
    // the section replaces the map and this file has no camera section to supply them again.
    QCOMPARE(checks.size(), 10);
    QCOMPARE(checks.value("length_value").toInt(), 20);
    QCOMPARE(checks.value("auto_check").toBool(), true);
    QCOMPARE(checks.value("jtin_value").toString(), QString("04000000000000"));
    QCOMPARE(checks.value("noread_value").toString(), QString("NoRead"));
    QCOMPARE(checks.value("duplicates_check").toBool(), true);

    // No file: nothing changes and nothing fails.
    SettingsMap untouched{{"x", 1}};
    // The folder is new and has no settings file in it. That counts as success, so a caller cannot
    // tell from the result whether anything was loaded.
    QVERIFY(SettingsFile::load_checks(TestEnvironment::freshDir("nofile") + "/settings.ini", &untouched).first);
    QCOMPARE(untouched, (SettingsMap{{"x", 1}}));
}

void TestSettingsFile::checksLoaderBadValueKeepsMap()
{
    const QString path = write_settings("checks-bad",
                                        "[TCP_Camera]\nseparator = ~\n[Checks]\nduplicates_check = maybe\n");
    SettingsMap checks;
    const auto r = SettingsFile::load_checks(path, &checks);
    QVERIFY(!r.first);
    // The message has to name the key, so that the user can find the bad line in the file.
    QVERIFY(r.second.contains("duplicates_check"));
    // The separator is not taken either, so splitting falls back to ";".
    QVERIFY(checks.isEmpty());
}

// The map starts with a sorter_count of 99, which is neither a default nor a value in any row. A
// 99 at the end therefore means that the map was not touched, and 10 means that the default was
// taken.
void TestSettingsFile::relayLoader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("sorterCount");
    QTest::addRow("no section") << QByteArray("[Checks]\n") << int(SettingsFile::RelayLoad::Unchanged) << 99;
    // An empty section still counts as present, so everything is loaded from defaults. Only a file
    // without the section gives Unchanged.
    QTest::addRow("defaults") << QByteArray("[Network_Relay]\n") << int(SettingsFile::RelayLoad::Loaded) << 10;
    QTest::addRow("value") << QByteArray("[Network_Relay]\nsorter_count = 4\n") << int(SettingsFile::RelayLoad::Loaded) << 4;
    QTest::addRow("bad value") << QByteArray("[Network_Relay]\nsorter_count = four\n") << int(SettingsFile::RelayLoad::Failed) << 99;
    // The port given twice breaks the whole file, so the load fails although sorter_count itself
    // is not at fault.
    QTest::addRow("broken file") << QByteArray("[Network_Relay]\nport = 1\nport = 2\n") << int(SettingsFile::RelayLoad::Failed) << 99;
    // The lateness tolerance is taken only from a file that names it.
    QTest::addRow("tolerance") << QByteArray("[Network_Relay]\nlate_tolerance = 80\n") << int(SettingsFile::RelayLoad::Loaded) << 10;
    QTest::addRow("bad tolerance") << QByteArray("[Network_Relay]\nlate_tolerance = soon\n") << int(SettingsFile::RelayLoad::Failed) << 99;
}

// The row's tag serves as the folder name, so tags must stay distinct and be valid in a path.
void TestSettingsFile::relayLoader()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, outcome);
    QFETCH(int, sorterCount);
    const QString path = write_settings(QTest::currentDataTag(), bytes);
    SettingsMap relay{{"sorter_count", 99}};
    QString error;
    QCOMPARE(int(SettingsFile::load_relay(path, &relay, &error)), outcome);
    QCOMPARE(relay.value("sorter_count").toInt(), sorterCount);
    if (outcome == int(SettingsFile::RelayLoad::Loaded)) {
        const bool tolerance = bytes.contains("late_tolerance");
        // A load gives 16 settings whatever the file leaves out, and late_tolerance makes a
        // seventeenth only when the file has it. The -1 on the next line stands for "not in the
        // map".
        QCOMPARE(relay.size(), tolerance ? 17 : 16);
        QCOMPARE(relay.value("late_tolerance", -1).toInt(), tolerance ? 80 : -1);
        QCOMPARE(relay.value("ip").toString(), QString("192.168.1.101"));
        QCOMPARE(relay.value("sorter_use_xlsx").toBool(), false);
    }
    // Only Failed comes with a message; a missing section is not an error.
    QCOMPARE(error.isEmpty(), outcome != int(SettingsFile::RelayLoad::Failed));
}

// Each device section becomes a nested map under its name in lower case. A section that the file
// lacks gets no entry at all, while a key missing from a present section gets a default.
void TestSettingsFile::deviceMap()
{
    QString error;
    const QString path = write_settings("devices", "[TCP_Camera]\nenabled = on\nip = 10.0.0.1\n"
                                                   "[Network_Relay]\nport = 1502\n");
    const SettingsMap devices = SettingsFile::load_devices(path, &error);
    QVERIFY(error.isEmpty());
    // The keys of a QMap come out sorted, so network_relay is first although the camera is first
    // in the file. There is no com_scanner, because its section is missing.
    QCOMPARE(devices.keys(), (QStringList{"network_relay", "tcp_camera"}));
    const SettingsMap camera = devices.value("tcp_camera").toMap();
    QCOMPARE(camera.value("enabled").toBool(), true);
    // Missing ports become 0 here, not the port number that the initial file would hold.
    QCOMPARE(camera.value("port").toInt(), 0);
    QCOMPARE(camera.value("separator").toString(), QString(";"));
    QCOMPARE(camera.value("terminator").toString(), QString("@"));
    QCOMPARE(devices.value("network_relay").toMap().value("port").toInt(), 1502);
    QCOMPARE(devices.value("network_relay").toMap().value("enabled").toBool(), false);

    const QString bad = write_settings("devices-bad", "[TCP_Camera]\nenabled = on\n[COM_Scanner]\nbaudrate = fast\n");
    // The camera section is valid and is read before the bad baudrate, yet it is not returned
    // either: one bad value empties the whole result.
    QVERIFY(SettingsFile::load_devices(bad, &error).isEmpty());
    QVERIFY(error.contains("baudrate"));
}

// Reading stops at the first bad value but keeps what came before. txt is already true, csv stays
// at its default of true, and json keeps its default of false although the file says true. The
// caller gets no error, only the map.
void TestSettingsFile::reportMapStopsAtBadValue()
{
    const QString path = write_settings("report", "[Report]\ntxt = true\ncsv = sometimes\njson = true\n");
    const SettingsMap map = SettingsFile::load_reports(path);
    QCOMPARE(map, (SettingsMap{{"txt", true}, {"csv", true}, {"json", false}, {"xlsx", false}}));
    // Without a file the defaults alone remain, with CSV as the only format switched on.
    QCOMPARE(SettingsFile::load_reports(TestEnvironment::freshDir("report-none") + "/settings.ini"),
             (SettingsMap{{"txt", false}, {"csv", true}, {"json", false}, {"xlsx", false}}));
}

void TestSettingsFile::folders_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    // Given in the platform's own notation, whichever notation the file uses.
    const QString fallback = QDir::toNativeSeparators(TestEnvironment::appDir() + "/Отчеты");
    QTest::addRow("value") << QByteArray("[Folders]\nreports = /data/r\n") << QDir::toNativeSeparators("/data/r");
    // A key that is present but empty is an answer of its own and is returned as empty; the
    // fallback is for a missing key.
    QTest::addRow("empty value") << QByteArray("[Folders]\nreports =\n") << "";
    QTest::addRow("no key") << QByteArray("[Folders]\ntasks = /t\n") << fallback;
    QTest::addRow("no section") << QByteArray("[Report]\n") << fallback;
    // A key before any section makes the file unparsable. The caller still gets a folder and is
    // not told of the problem.
    QTest::addRow("broken file") << QByteArray("reports = /x\n") << fallback;
}

void TestSettingsFile::folders()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    const QString path = write_settings(QTest::currentDataTag(), bytes);
    QCOMPARE(SettingsFile::folder(path, "reports", "Отчеты"), expected);
}

// Saving parses the file, sets the check values and writes everything out again. Unknown keys and
// other sections survive, but the comment is lost and key names come out in lower case. Keys
// already in [Checks] keep their place, and the missing ones are added after "extra".
void TestSettingsFile::saveChecksKeepsOtherSections()
{
    const QString path = write_settings("save",
                                        "# comment\n[TCP_Camera]\nIP = 1.2.3.4\n"
                                        "[Checks]\nLength_Value = 30\nextra = kept\n"
                                        "[Network_Relay]\nmy_key = hand added\n");
    // Settings absent from this map are saved with defaults, which is why auto_check is written as
    // False. The separator belongs to [TCP_Camera] and must not be written by this call: that
    // section still holds only its ip afterwards.
    SettingsMap checks{{"length_value", 42}, {"jtin_value", "0461234567890%"}, {"tcp_separator", "~"}};
    QVERIFY(SettingsFile::save_checks(path, checks).first);
    QCOMPARE(read_all(path),
             QByteArray("[TCP_Camera]\r\nip = 1.2.3.4\r\n\r\n"
                        "[Checks]\r\nlength_value = 42\r\nextra = kept\r\nlength_enabled = True\r\n"
                        "jtin_enabled = True\r\njtin_value = 0461234567890%%\r\nauto_check = False\r\n"
                        "noread_enabled = True\r\nnoread_value = NoRead\r\nbarcode_count_enabled = True\r\n"
                        "barcode_count_value = 1\r\nduplicates_check = True\r\n\r\n"
                        "[Network_Relay]\r\nmy_key = hand added\r\n\r\n"));
    // The learned product number reads back unchanged.
    SettingsMap back;
    // The product number went to the file with its percent sign doubled, so only a load through
    // the same class shows that a single one comes back.
    QVERIFY(SettingsFile::load_checks(path, &back).first);
    QCOMPARE(back.value("jtin_value").toString(), QString("0461234567890%"));
}

// With neither a file nor any values, saving still creates a file, filled with the default checks.
void TestSettingsFile::saveChecksWithoutFile()
{
    const QString path = TestEnvironment::freshDir("save-new") + "/settings.ini";
    QVERIFY(SettingsFile::save_checks(path, {}).first);
    QVERIFY(read_all(path).startsWith("[Checks]\r\nlength_enabled = True\r\n"));
    // One opening bracket means one section. Saving the checks must not add defaults for the
    // devices, folders or reports.
    QCOMPARE(read_all(path).count('['), 1);
}

TESSARIN_TEST_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
