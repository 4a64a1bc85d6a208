// SPDX-License-Identifier: MIT
#include "settings/SettingsFile.h"

#include <QDir>
#include <QFileInfo>

#include "base/ApplicationFolder.h"

namespace {

// Translates between settings.ini and the typed maps and strings handed to its callers. Each
// reader loads the file afresh through IniFile, so no state passes from one call to the next; only
// the section names and key tables are shared. read_keys walks a table, read_key turns each row
// into a typed value, and the first bad value stops the walk. The load functions collect such
// results in local maps before they hand them over. The checks table also drives save_checks, so
// reading and writing cover the same keys.
const QString camera = QStringLiteral("TCP_Camera");
const QString scanner = QStringLiteral("COM_Scanner");
const QString relay_section = QStringLiteral("Network_Relay");
const QString checks_section = QStringLiteral("Checks");
const QString folders = QStringLiteral("Folders");
const QString report = QStringLiteral("Report");

// Selects the IniFile reader and with it the texts that are accepted: "yes" is fine for a Bool but
// fails the read of an Int.
enum class Kind { Bool, Int, Text };

// One row of a key table. The fallback must convert to the row's kind, because read_key passes it
// through toBool, toInt or toString, and a text that is no number would quietly become 0.
struct Key
{
    // Also used as the key in the resulting map. IniFile ignores the case of key names but the map
    // does not, so the spelling here has to match what the map's readers ask for.
    const char *name;
    Kind kind;
    QVariant fallback;
};

// [Checks] with the defaults of the checks map; the same values are written
// for keys the map lacks.
const QList<Key> &checks_keys()
{
    static const QList<Key> keys{
        {"length_enabled", Kind::Bool, true},
        {"length_value", Kind::Int, 38},
        {"jtin_enabled", Kind::Bool, true},
        {"jtin_value", Kind::Text, QStringLiteral("04000000000000")},
        {"auto_check", Kind::Bool, false},
        {"noread_enabled", Kind::Bool, true},
        {"noread_value", Kind::Text, QStringLiteral("NoRead")},
        {"barcode_count_enabled", Kind::Bool, true},
        {"barcode_count_value", Kind::Int, 1},
        {"duplicates_check", Kind::Bool, true},
    };
    return keys;
}

// [Network_Relay] with the defaults of the relay map.
const QList<Key> &relay_keys()
{
    // A section that holds only "port = 1502" gives a map with port 1502 and the other fifteen
    // keys at these values. A new station's file does not name sorter_use_xlsx, so there it comes
    // from this table.
    static const QList<Key> keys{
        {"enabled", Kind::Bool, false},
        {"ip", Kind::Text, QStringLiteral("192.168.1.101")},
        {"port", Kind::Int, 502},
        {"rejector_enabled", Kind::Bool, false},
        {"rejector_delay", Kind::Int, 0},
        {"rejector_duration", Kind::Int, 50},
        {"siren_enabled", Kind::Bool, false},
        {"siren_delay", Kind::Int, 0},
        {"siren_duration", Kind::Int, 50},
        {"sorter_enabled", Kind::Bool, false},
        {"sorter_count", Kind::Int, 10},
        {"sorter_delay", Kind::Int, 0},
        {"sorter_use_xlsx", Kind::Bool, false},
        {"stopline_enabled", Kind::Bool, false},
        {"stopline_bad_count", Kind::Int, 5},
        {"stopline_delay", Kind::Int, 0},
    };
    return keys;
}

// Sets `out` only on success, with the QVariant type that follows from the kind. For length_value,
// "40" gives the integer 40, a missing key gives the fallback 38, and "abc" fails with `out`
// untouched.
IniFile::Result read_key(const IniFile &ini, const QString &section, const Key &key, QVariant *out)
{
    const QString name = QString::fromLatin1(key.name);
    switch (key.kind) {
    case Kind::Bool: {
        bool value = false;
        const auto r = ini.bool_or(section, name, key.fallback.toBool(), &value);
        if (r.first)
            *out = value;
        return r;
    }
    case Kind::Int: {
        int value = 0;
        const auto r = ini.int_or(section, name, key.fallback.toInt(), &value);
        if (r.first)
            *out = value;
        return r;
    }
    case Kind::Text: {
        QString value;
        const auto r = ini.text_or(section, name, key.fallback.toString(), &value);
        if (r.first)
            *out = value;
        return r;
    }
    }
    return {false, QString()};
}

// Stops at the first bad value, with the keys before it already inserted. Callers therefore pass a
// scratch map and drop it on failure.
IniFile::Result read_keys(const IniFile &ini, const QString &section, const QList<Key> &keys,
                          SettingsMap *out)
{
    for (const Key &key : keys) {
        QVariant value;
        const auto r = read_key(ini, section, key, &value);
        if (!r.first)
            return r;
        out->insert(QString::fromLatin1(key.name), value);
    }
    return {true, QString()};
}

// Booleans are caught first because QVariant would spell them "true" and "false", while the file
// is written with "True" and "False".
QString value_text(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return IniFile::bool_text(value.toBool());
    return value.toString();
}

// QDir joins with "/", so the conversion comes last: on Windows "C:/Station" and "Архив" become
// "C:\Station\Архив".
QString native_join(const QString &folder, const QString &name)
{
    return QDir::toNativeSeparators(QDir(folder).filePath(name));
}

} // namespace

namespace SettingsFile {

// Builds the settings in memory only; saving them is left to the caller. IniFile::set appends new
// sections and keys at the end, so the order of the calls below is the order in the written file.
IniFile default_settings(const QString &folder)
{
    IniFile ini;
    auto put = [&ini](const QString &section, const char *key, const QString &value) {
        ini.set(section, QString::fromLatin1(key), value);
    };
    put(camera, "enabled", QStringLiteral("True"));
    put(camera, "ip", QStringLiteral("192.168.1.50"));
    put(camera, "port", QStringLiteral("2002"));
    // These two characters differ from the ";" and "@" that the readers fall back to, so deleting
    // the lines from a file changes what is read.
    put(camera, "separator", QStringLiteral("~"));
    put(camera, "terminator", QStringLiteral("|"));
    put(scanner, "enabled", QStringLiteral("True"));
    put(scanner, "port", QStringLiteral("COM10"));
    put(scanner, "baudrate", QStringLiteral("115200"));
    // Written as True although relay_keys falls back to false: a file without this line reads as a
    // disabled relay.
    put(relay_section, "enabled", QStringLiteral("True"));
    put(relay_section, "ip", QStringLiteral("192.168.1.100"));
    put(relay_section, "port", QStringLiteral("502"));
    put(relay_section, "rejector_enabled", QStringLiteral("False"));
    put(relay_section, "rejector_delay", QStringLiteral("0"));
    put(relay_section, "rejector_duration", QStringLiteral("50"));
    put(relay_section, "siren_enabled", QStringLiteral("False"));
    put(relay_section, "siren_delay", QStringLiteral("0"));
    put(relay_section, "siren_duration", QStringLiteral("50"));
    put(relay_section, "sorter_enabled", QStringLiteral("False"));
    put(relay_section, "sorter_count", QStringLiteral("10"));
    put(relay_section, "sorter_delay", QStringLiteral("0"));
    put(relay_section, "stopline_enabled", QStringLiteral("False"));
    put(relay_section, "stopline_bad_count", QStringLiteral("5"));
    put(relay_section, "stopline_delay", QStringLiteral("0"));
    put(checks_section, "length_enabled", QStringLiteral("True"));
    put(checks_section, "length_value", QStringLiteral("38"));
    put(checks_section, "jtin_enabled", QStringLiteral("True"));
    put(checks_section, "jtin_value", QStringLiteral("04000000000000"));
    put(checks_section, "auto_check", QStringLiteral("True"));
    put(checks_section, "noread_enabled", QStringLiteral("True"));
    put(checks_section, "noread_value", QStringLiteral("NoRead"));
    put(checks_section, "barcode_count_enabled", QStringLiteral("True"));
    put(checks_section, "barcode_count_value", QStringLiteral("1"));
    put(checks_section, "duplicates_check", QStringLiteral("True"));
    // A "%" in the folder path survives, since IniFile escapes it on writing and resolves it on
    // reading.
    put(folders, "tasks", native_join(folder, QStringLiteral("Задания")));
    put(folders, "reports", native_join(folder, QStringLiteral("Отчеты")));
    put(folders, "archive", native_join(folder, QStringLiteral("Архив")));
    put(report, "txt", QStringLiteral("False"));
    put(report, "csv", QStringLiteral("True"));
    put(report, "json", QStringLiteral("False"));
    put(report, "xlsx", QStringLiteral("False"));
    return ini;
}

Result load_checks(const QString &path, SettingsMap *checks)
{
    if (!QFileInfo::exists(path))
        return {true, QString()};
    IniFile ini;
    auto r = IniFile::load(path, &ini);
    if (!r.first)
        return r;
    // An empty [Checks] section counts as present and replaces the map with the ten defaults.
    if (ini.has_section(checks_section)) {
        SettingsMap fresh;
        r = read_keys(ini, checks_section, checks_keys(), &fresh);
        if (!r.first)
            return r;
        *checks = fresh;
    }
    // Comes after the replacement above, which would otherwise drop the two tcp keys again. With
    // [Checks] but no [TCP_Camera] the map ends up without them.
    if (ini.has_section(camera)) {
        QString separator;
        QString terminator;
        r = ini.text_or(camera, QStringLiteral("separator"), QStringLiteral(";"), &separator);
        if (!r.first)
            return r;
        checks->insert(QStringLiteral("tcp_separator"), separator);
        r = ini.text_or(camera, QStringLiteral("terminator"), QStringLiteral("@"), &terminator);
        if (!r.first)
            return r;
        checks->insert(QStringLiteral("tcp_terminator"), terminator);
    }
    return {true, QString()};
}

RelayLoad load_relay(const QString &path, SettingsMap *relay, QString *error)
{
    if (!QFileInfo::exists(path))
        return RelayLoad::Unchanged;
    IniFile ini;
    auto r = IniFile::load(path, &ini);
    // The check of r.first keeps an unreadable file from passing as Unchanged; it falls through to
    // Failed below.
    if (r.first && !ini.has_section(relay_section))
        return RelayLoad::Unchanged;
    SettingsMap fresh;
    if (r.first)
        r = read_keys(ini, relay_section, relay_keys(), &fresh);
    // Optional: only a file that names it has it; the relay's own default
    // applies otherwise, and a new station's file stays as it always was.
    const QString tolerance = QStringLiteral("late_tolerance");
    if (r.first && ini.has_key(relay_section, tolerance)) {
        int value = 0;
        r = ini.get_int(relay_section, tolerance, &value);
        if (r.first)
            fresh.insert(tolerance, value);
    }
    // Common exit for a failed load, a bad table key and a bad tolerance; `relay` is not touched
    // in these cases.
    if (!r.first) {
        *error = r.second;
        return RelayLoad::Failed;
    }
    *relay = fresh;
    return RelayLoad::Loaded;
}

// One result `r` runs through the three device blocks: after a failure the later blocks are
// skipped, and the sub-maps gathered so far are dropped at the end. `error` is written only on
// failure, which tells a broken file from a missing one, as both return an empty map.
SettingsMap load_devices(const QString &path, QString *error)
{
    if (!QFileInfo::exists(path))
        return {};
    IniFile ini;
    auto r = IniFile::load(path, &ini);
    SettingsMap devices;
    if (r.first && ini.has_section(camera)) {
        SettingsMap map;
        r = read_keys(ini, camera,
                      {{"enabled", Kind::Bool, false},
                       {"ip", Kind::Text, QString()},
                       {"port", Kind::Int, 0},
                       {"separator", Kind::Text, QStringLiteral(";")},
                       {"terminator", Kind::Text, QStringLiteral("@")}},
                      &map);
        devices.insert(QStringLiteral("tcp_camera"), map);
    }
    if (r.first && ini.has_section(scanner)) {
        SettingsMap map;
        // The scanner's port is a text such as "COM10", unlike the numeric ports of the camera and
        // the relay.
        r = read_keys(ini, scanner,
                      {{"enabled", Kind::Bool, false},
                       {"port", Kind::Text, QString()},
                       {"baudrate", Kind::Int, 9600}},
                      &map);
        devices.insert(QStringLiteral("com_scanner"), map);
    }
    if (r.first && ini.has_section(relay_section)) {
        SettingsMap map;
        r = read_keys(ini, relay_section,
                      {{"enabled", Kind::Bool, false},
                       {"ip", Kind::Text, QString()},
                       {"port", Kind::Int, 502}},
                      &map);
        devices.insert(QStringLiteral("network_relay"), map);
    }
    if (!r.first) {
        *error = r.second;
        return {};
    }
    return devices;
}

SettingsMap load_reports(const QString &path)
{
    // These values are the result when there is nothing to read and also the fallbacks for single
    // missing keys in the loop.
    SettingsMap map{{QStringLiteral("txt"), false},
                    {QStringLiteral("csv"), true},
                    {QStringLiteral("json"), false},
                    {QStringLiteral("xlsx"), false}};
    if (!QFileInfo::exists(path))
        return map;
    IniFile ini;
    if (!IniFile::load(path, &ini).first || !ini.has_section(report))
        return map;
    // With a bad csv value, txt keeps what was read while csv, json and xlsx stay at the defaults
    // above.
    for (const char *key : {"txt", "csv", "json", "xlsx"}) {
        const QString name = QString::fromLatin1(key);
        bool value = false;
        if (!ini.bool_or(report, name, map.value(name).toBool(), &value).first)
            break;
        map.insert(name, value);
    }
    return map;
}

QString folder(const QString &path, const QString &key, const QString &default_name)
{
    // Folders reach the operator in dialogs and messages, so they are given
    // in the platform's own notation; a hand-edited value may use either.
    const QString fallback = native_join(ApplicationFolder::path(), default_name);
    if (!QFileInfo::exists(path))
        return fallback;
    IniFile ini;
    if (!IniFile::load(path, &ini).first)
        return fallback;
    QString value;
    // The fallback covers a missing section or key; the return below covers a present value that
    // fails to resolve, such as one with a stray "%".
    if (!ini.text_or(folders, key, fallback, &value).first)
        return fallback;
    return QDir::toNativeSeparators(value);
}

// Loads the file first to carry the other sections over, and returns before writing if that fails,
// so a file that cannot be parsed is not overwritten. IniFile holds only sections and entries, so
// comment lines are not carried over.
Result save_checks(const QString &path, const SettingsMap &checks)
{
    IniFile ini;
    if (QFileInfo::exists(path)) {
        const auto r = IniFile::load(path, &ini);
        if (!r.first)
            return r;
    }
    for (const Key &key : checks_keys()) {
        const QString name = QString::fromLatin1(key.name);
        // Only the table's keys are set: other keys already in [Checks] stay, and tcp_separator
        // and tcp_terminator in the map are not written here.
        ini.set(checks_section, name, value_text(checks.value(name, key.fallback)));
    }
    return ini.save(path);
}

} // namespace SettingsFile
