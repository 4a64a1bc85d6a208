// SPDX-License-Identifier: MIT
// Arbitrary bytes as settings.ini: through the INI reader, every typed read,
// a write and read back, and the settings loaders that the station runs on
// the file.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzEnvironment.h"
#include "settings/IniFile.h"
#include "settings/SettingsFile.h"

namespace {

void fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "invariant broken: %s %s\n", what, qPrintable(detail));
    std::abort();
}

// A value the writer puts down as it stands: its blanks at the ends and its
// line breaks are the reader's to normalise.
bool writes_verbatim(const QString &text)
{
    return text == text.trimmed() && !text.contains(QLatin1Char('\n'));
}

void check_reads(const IniFile &ini)
{
    for (const QString &section : ini.sections()) {
        for (const QString &key : ini.keys(section)) {
            if (!ini.has_key(section, key))
                fail("key not found as listed", key);
            // Keys are matched by lower-casing both sides, so a key is found
            // in another case only when that case lowers back to it: "straße"
            // upper-cases to "STRASSE", which lowers to "strasse", a
            // different key (as in every INI reader that lowers its keys).
            const QString upper = key.toUpper();
            if (upper.toLower() == key && !ini.has_key(section, upper))
                fail("key not found in another case", key);
            QString text;
            bool flag = false;
            int number = 0;
            const bool has_text = ini.get_text(section, key, &text).first;
            const bool has_bool = ini.get_bool(section, key, &flag).first;
            const bool has_int = ini.get_int(section, key, &number).first;
            if (!has_text && (has_bool || has_int))
                fail("typed read of an unreadable value", key);
            if (has_int && QString::number(number).toLongLong() != text.toLongLong())
                fail("integer read differs from its text", text);
            if (!has_text)
                continue;
            // Whatever a key holds, setting it as text must read back unchanged.
            IniFile copy;
            copy.set(section, key, text);
            QString again;
            if (!copy.get_text(section, key, &again).first || again != text)
                fail("set text does not read back", text);
            // A key written as "[name" before a value ending in "]" would read
            // as a section header; the station's keys never start so.
            if (writes_verbatim(text) && !key.startsWith(QLatin1Char('['))) {
                IniFile reread;
                if (!IniFile::parse(copy.serialize(), &reread).first)
                    fail("written single value does not parse", text);
                if (!reread.get_text(section, key, &again).first || again != text)
                    fail("written single value reads back changed", text);
            }
        }
    }
}

void check_loaders(const QByteArray &bytes, bool parsed)
{
    const QString path = FuzzEnvironment::write_scratch_file(QStringLiteral("settings.ini"), bytes);
    SettingsMap checks;
    const bool checks_loaded = SettingsFile::load_checks(path, &checks).first;
    if (checks_loaded && !parsed)
        fail("checks loaded from a file that does not parse");
    SettingsMap relay;
    QString error;
    SettingsFile::load_relay(path, &relay, &error);
    SettingsFile::load_devices(path, &error);
    SettingsFile::load_reports(path);
    SettingsFile::folder(path, QStringLiteral("reports"), QStringLiteral("reports"));

    if (!checks_loaded)
        return;
    // The settings dialog writes back what was read: nothing may change.
    if (!SettingsFile::save_checks(path, checks).first)
        fail("checks that were read cannot be written");
    SettingsMap reread;
    const auto r = SettingsFile::load_checks(path, &reread);
    if (!r.first)
        fail("written checks do not read back", r.second);
    for (auto it = checks.cbegin(); it != checks.cend(); ++it) {
        if (!writes_verbatim(it.value().toString()))
            continue;
        if (reread.value(it.key()) != it.value())
            fail("written check reads back changed", it.key());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzEnvironment::ensure_core_application();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    IniFile ini;
    const bool parsed = IniFile::parse(bytes, &ini).first;
    if (parsed) {
        check_reads(ini);
        // A parsed file written out parses to the same file.
        const QByteArray written = ini.serialize();
        IniFile reread;
        const auto r = IniFile::parse(written, &reread);
        if (!r.first)
            fail("written file does not parse", r.second);
        if (reread.serialize() != written)
            fail("written file reads back changed");
    }
    check_loaders(bytes, parsed);
    return 0;
}
