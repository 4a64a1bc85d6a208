// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <utility>

// The station's INI dialect, read and written by our own rules so that every
// hand-edited file is judged the same way on every platform:
// - section names match exactly, key names regardless of case (kept lower);
// - "key = value" or "key: value", blanks around key and value trimmed;
// - "#" and ";" start comment lines; blank lines are skipped;
// - a line indented deeper than its key line continues that key's value;
// - invalid UTF-8, a repeated section or key, a key before any section and a
//   line that is none of the above make the whole parse fail;
// - "%%" reads as "%", "%(key)s" as another key of the same section, any other
//   "%" fails the read of that key; writing escapes every "%" as "%%", so any
//   text survives a write and a read unchanged.
// Written files use CR LF on every platform: the station's files are made for
// Windows plant PCs and are read there with any editor.
class IniFile
{
public:
    using Result = std::pair<bool, QString>;

    // Parses bytes; on failure the result holds a readable description.
    static Result parse(const QByteArray &bytes, IniFile *out);
    // Reads and parses a file; a missing or unreadable file is a failure.
    static Result load(const QString &path, IniFile *out);

    // The exact layout: "[section]", "key = value" lines, one empty line after
    // every section, CR LF line ends.
    QByteArray serialize() const;
    // Writes the whole file through a temporary file that replaces the old one
    // only when complete, creating the folder if needed.
    Result save(const QString &path) const;

    bool has_section(const QString &section) const;
    bool has_key(const QString &section, const QString &key) const;
    QStringList sections() const;
    QStringList keys(const QString &section) const;

    // The value after "%" references are resolved.
    Result get_text(const QString &section, const QString &key, QString *out) const;
    // Booleans: 1/yes/true/on and 0/no/false/off in any case.
    Result get_bool(const QString &section, const QString &key, bool *out) const;
    // Integers: an optional sign and decimal digits.
    Result get_int(const QString &section, const QString &key, int *out) const;
    Result get_int(const QString &section, const QString &key, qint64 *out) const;

    // Typed reads with a fallback for a missing section or key. A present key
    // with a bad value fails.
    Result text_or(const QString &section, const QString &key, const QString &fallback,
                   QString *out) const;
    Result bool_or(const QString &section, const QString &key, bool fallback, bool *out) const;
    Result int_or(const QString &section, const QString &key, int fallback, int *out) const;
    Result int_or(const QString &section, const QString &key, qint64 fallback, qint64 *out) const;

    // Adds the section at the end unless it exists.
    void add_section(const QString &section);
    // Sets a key (lower-cased), keeping its place or adding it at the end of
    // the section; the section is added when missing.
    void set(const QString &section, const QString &key, const QString &value);
    static QString bool_text(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

    static bool parse_bool(const QString &text, bool *out);
    // False also when the number does not fit the type.
    static bool parse_int(const QString &text, int *out);
    static bool parse_int(const QString &text, qint64 *out);

private:
    struct Section
    {
        QString name;
        QList<QPair<QString, QString>> entries; // lower-case key, raw value
    };

    const Section *_find(const QString &section) const;
    Section *_find(const QString &section);
    // `budget` counts down the references a read may still resolve.
    Result _interpolate(const Section &section, const QString &raw, int depth, int *budget,
                        QString *out) const;

    QList<Section> _sections;
};
