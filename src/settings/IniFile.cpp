// SPDX-License-Identifier: MIT
#include "settings/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <limits>

#include "base/DurableFile.h"

namespace {

// Interpolation may chain "%(a)s" -> "%(b)s" ...; a loop must end in an error.
constexpr int max_interpolation_depth = 10;
// Each level may name the one below many times, so a few hundred bytes can
// expand to gigabytes, or to billions of references to empty values: one read
// resolves only so many references and builds only so long a value.
constexpr int max_interpolated_references = 1000;
// Counted in UTF-16 units and checked after each inserted value; a text without references is not
// measured.
constexpr int max_interpolated_length = 64 * 1024;

// Counts characters, not columns: a tab weighs the same as one space.
int leading_blanks(const QString &line)
{
    int n = 0;
    while (n < line.size() && line.at(n).isSpace())
        ++n;
    return n;
}

QString line_error(int lineno, const QString &what)
{
    return QStringLiteral("строка %1: %2").arg(lineno).arg(what);
}

} // namespace

// Reads line by line into a local object and hands it over at the very end, so *out keeps its old
// content on any error.
IniFile::Result IniFile::parse(const QByteArray &bytes, IniFile *out)
{
    // Stateless makes a sequence cut off at the end of the data an error instead of something kept
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder returns a lazy object and does its work on conversion to QString. Declaring this
    // as auto would leave hasError() below with nothing to report.
    const QString text = decoder(bytes);
    if (decoder.hasError())
        return {false, QStringLiteral("файл не в кодировке UTF-8")};

    IniFile result;
    // Points into result._sections, whose append may move the elements, so it is taken anew after
    // each new section.
    Section *current = nullptr;
    QString last_key;
    int indent_level = 0;

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineno = i + 1;
        QString line = lines.at(i);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString stripped = line.trimmed();
        if (stripped.isEmpty())
            continue;
        // Blank and comment lines are skipped before indentation is looked at, so they neither end
        // a continued value nor become part of it.
        if (stripped.startsWith(QLatin1Char('#')) || stripped.startsWith(QLatin1Char(';')))
            continue;

        const int indent = leading_blanks(line);
        // A line indented deeper than its key's line continues the value, even if it looks like a
        // key: "a = 1" followed by a tab and "b = 2" gives a the value "1\nb = 2". indent_level is
        // not changed here, so further lines are still measured against the key's line.
        if (current && !last_key.isEmpty() && indent > indent_level) {
            auto &entry = current->entries.last();
            entry.second += QLatin1Char('\n') + stripped;
            continue;
        }
        indent_level = indent;

        // "[]" is too short to be a header; it falls through to the key parsing and is rejected
        // there.
        if (stripped.startsWith(QLatin1Char('[')) && stripped.endsWith(QLatin1Char(']'))
            && stripped.size() > 2) {
            const QString name = stripped.mid(1, stripped.size() - 2);
            if (result._find(name))
                return {false, line_error(lineno, QStringLiteral("секция [%1] повторяется").arg(name))};
            result._sections.append(Section{name, {}});
            current = &result._sections.last();
            // Without this, an indented first key would be taken for the continuation of a value,
            // and the new section has no entry yet to extend.
            last_key.clear();
            continue;
        }

        if (!current)
            return {false, line_error(lineno, QStringLiteral("строка до заголовка секции: %1").arg(stripped))};

        // The first '=' or ':' separates, and later ones belong to the value: "time = 10:30" gives
        // the key time and the value 10:30.
        int delimiter = -1;
        for (int p = 0; p < stripped.size(); ++p) {
            if (stripped.at(p) == QLatin1Char('=') || stripped.at(p) == QLatin1Char(':')) {
                delimiter = p;
                break;
            }
        }
        // A line without a delimiter and one that begins with it both end with an empty key and
        // are refused. Keys are kept in lower case, and the lookups lower their argument to match.
        const QString key = delimiter < 0 ? QString() : stripped.left(delimiter).trimmed().toLower();
        if (key.isEmpty())
            return {false, line_error(lineno, QStringLiteral("непонятная строка: %1").arg(stripped))};
        // Compared after lowering, so "Date" and "date" in one section are duplicates.
        for (const auto &entry : std::as_const(current->entries)) {
            if (entry.first == key)
                return {false, line_error(lineno, QStringLiteral("ключ '%1' повторяется в секции [%2]")
                                                      .arg(key, current->name))};
        }
        current->entries.append({key, stripped.mid(delimiter + 1).trimmed()});
        last_key = key;
    }

    *out = std::move(result);
    return {true, QString()};
}

IniFile::Result IniFile::load(const QString &path, IniFile *out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {false, QStringLiteral("%1: %2").arg(path, file.errorString())};
    const QByteArray bytes = file.readAll();
    // A read error must stop here, or the part that was read could parse as a complete but shorter
    // file.
    if (file.error() != QFileDevice::NoError)
        return {false, QStringLiteral("%1: %2").arg(path, file.errorString())};
    return parse(bytes, out);
}

// Writes the raw values, with "%%" and references unresolved, so that parse() gets back what is
// stored. Comments are not stored by parse() and do not survive a load and save.
QByteArray IniFile::serialize() const
{
    QString text;
    for (const Section &section : _sections) {
        text += QLatin1Char('[') + section.name + QStringLiteral("]\r\n");
        for (const auto &entry : section.entries) {
            QString value = entry.second;
            // Continuation lines are indented so that they read back as one value.
            value.replace(QLatin1Char('\n'), QStringLiteral("\r\n\t"));
            text += entry.first + QStringLiteral(" = ") + value + QStringLiteral("\r\n");
        }
        text += QStringLiteral("\r\n");
    }
    return text.toUtf8();
}

IniFile::Result IniFile::save(const QString &path) const
{
    const QFileInfo info(path);
    QString error;
    if (!DurableFile::make_path(info.absolutePath(), &error))
        return {false, error};
    // Flushed and moved into place, the move flushed too: the batch counter
    // must not fall back after a power cut once its batch's journal is gone.
    if (!DurableFile::write_atomic(path, serialize(), &error))
        return {false, QStringLiteral("%1: %2").arg(path, error)};
    return {true, QString()};
}

const IniFile::Section *IniFile::_find(const QString &section) const
{
    for (const Section &s : _sections) {
        if (s.name == section)
            return &s;
    }
    return nullptr;
}

// The pointer holds until _sections next changes; an added section may move the others.
IniFile::Section *IniFile::_find(const QString &section)
{
    for (Section &s : _sections) {
        if (s.name == section)
            return &s;
    }
    return nullptr;
}

bool IniFile::has_section(const QString &section) const
{
    return _find(section) != nullptr;
}

// Looks at presence alone and resolves nothing, so a key with a broken value still counts as
// present. The *_or methods rely on this.
bool IniFile::has_key(const QString &section, const QString &key) const
{
    const Section *s = _find(section);
    if (!s)
        return false;
    const QString lower = key.toLower();
    for (const auto &entry : s->entries) {
        if (entry.first == lower)
            return true;
    }
    return false;
}

QStringList IniFile::sections() const
{
    QStringList out;
    for (const Section &s : _sections)
        out.append(s.name);
    return out;
}

QStringList IniFile::keys(const QString &section) const
{
    QStringList out;
    if (const Section *s = _find(section)) {
        for (const auto &entry : s->entries)
            out.append(entry.first);
    }
    return out;
}

// Copies raw text, turning "%%" into "%" and "%(name)s" into the resolved value of that key in the
// same section: with b = "50%%", the text "x%(b)s" becomes "x50%". The budget is one counter
// shared by the whole recursion through the pointer, and *out is written on success alone.
IniFile::Result IniFile::_interpolate(const Section &section, const QString &raw, int depth,
                                      int *budget, QString *out) const
{
    // The value asked for is depth 1, so a chain of nine references still resolves and the tenth
    // fails. A key that refers to itself ends here.
    if (depth > max_interpolation_depth)
        return {false, QStringLiteral("слишком глубокая подстановка значений в секции [%1]").arg(section.name)};
    QString accum;
    int pos = 0;
    while (pos < raw.size()) {
        const int percent = raw.indexOf(QLatin1Char('%'), pos);
        if (percent < 0) {
            accum += raw.mid(pos);
            break;
        }
        accum += raw.mid(pos, percent - pos);
        // A '%' at the very end gives a null character, which matches neither case and reaches the
        // error at the bottom.
        const QChar next = percent + 1 < raw.size() ? raw.at(percent + 1) : QChar();
        if (next == QLatin1Char('%')) {
            accum += QLatin1Char('%');
            pos = percent + 2;
            continue;
        }
        if (next == QLatin1Char('(')) {
            const int close = raw.indexOf(QLatin1Char(')'), percent + 2);
            // Refuses a missing ')', an empty name as in "%()s", and anything but an 's' right
            // after the bracket.
            if (close < 0 || close == percent + 2 || close + 1 >= raw.size()
                || raw.at(close + 1) != QLatin1Char('s'))
                return {false, QStringLiteral("неверная ссылка на значение: %1").arg(raw.mid(percent))};
            const QString name = raw.mid(percent + 2, close - percent - 2).toLower();
            const QString *referenced = nullptr;
            for (const auto &entry : section.entries) {
                if (entry.first == name) {
                    referenced = &entry.second;
                    break;
                }
            }
            if (!referenced)
                return {false, QStringLiteral("ссылка на отсутствующий ключ '%1' в секции [%2]")
                                   .arg(name, section.name)};
            // Counted before descending, so references to empty values, which add no length, are
            // limited too.
            if (--*budget < 0)
                return {false, QStringLiteral("слишком много подстановок значений в секции [%1]").arg(section.name)};
            QString value;
            const Result r = _interpolate(section, *referenced, depth + 1, budget, &value);
            if (!r.first)
                return r;
            accum += value;
            // Checked at every level, which stops growth in the inner values before an outer one
            // multiplies it.
            if (accum.size() > max_interpolated_length)
                return {false, QStringLiteral("значение после подстановок длиннее %1 символов")
                                   .arg(max_interpolated_length)};
            // Skips ")s". The inserted value is not scanned again, so a '%' that came from "%%"
            // stays plain text.
            pos = close + 2;
            continue;
        }
        return {false, QStringLiteral("после '%' должен стоять '%' или '(': %1").arg(raw.mid(percent))};
    }
    *out = accum;
    return {true, QString()};
}

IniFile::Result IniFile::get_text(const QString &section, const QString &key, QString *out) const
{
    const Section *s = _find(section);
    if (!s)
        return {false, QStringLiteral("нет секции [%1]").arg(section)};
    const QString lower = key.toLower();
    for (const auto &entry : s->entries) {
        if (entry.first == lower) {
            // Each read starts with a full budget; one costly value takes nothing from the next.
            int budget = max_interpolated_references;
            const Result r = _interpolate(*s, entry.second, 1, &budget, out);
            if (!r.first)
                return {false, QStringLiteral("[%1] %2: %3").arg(section, lower, r.second)};
            return r;
        }
    }
    return {false, QStringLiteral("нет ключа '%1' в секции [%2]").arg(lower, section)};
}

// Takes exactly these words in any case, without trimming, and leaves *out alone for anything
// else.
bool IniFile::parse_bool(const QString &text, bool *out)
{
    const QString lower = text.toLower();
    if (lower == QLatin1String("1") || lower == QLatin1String("yes") || lower == QLatin1String("true")
        || lower == QLatin1String("on")) {
        *out = true;
        return true;
    }
    if (lower == QLatin1String("0") || lower == QLatin1String("no") || lower == QLatin1String("false")
        || lower == QLatin1String("off")) {
        *out = false;
        return true;
    }
    return false;
}

bool IniFile::parse_int(const QString &text, qint64 *out)
{
    int start = 0;
    if (!text.isEmpty() && (text.at(0) == QLatin1Char('+') || text.at(0) == QLatin1Char('-')))
        start = 1;
    if (start >= text.size())
        return false;
    // toLongLong() would accept surrounding whitespace, so the characters are checked first: one
    // optional sign, then ASCII digits.
    for (int i = start; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    // Digits that exceed 64 bits get past the loop and are caught here.
    if (!ok)
        return false;
    *out = value;
    return true;
}

// Goes through the 64-bit version and then checks the range, so 3000000000 is refused instead of
// being cut down to another number.
bool IniFile::parse_int(const QString &text, int *out)
{
    qint64 value = 0;
    if (!parse_int(text, &value) || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
    *out = static_cast<int>(value);
    return true;
}

IniFile::Result IniFile::get_bool(const QString &section, const QString &key, bool *out) const
{
    QString text;
    const Result r = get_text(section, key, &text);
    if (!r.first)
        return r;
    // The message quotes the text after substitution, which can differ from what stands in the
    // file.
    if (!parse_bool(text, out))
        return {false, QStringLiteral("[%1] %2: не логическое значение: '%3'").arg(section, key.toLower(), text)};
    return {true, QString()};
}

IniFile::Result IniFile::get_int(const QString &section, const QString &key, int *out) const
{
    QString text;
    const Result r = get_text(section, key, &text);
    if (!r.first)
        return r;
    if (!parse_int(text, out))
        return {false, QStringLiteral("[%1] %2: не целое число: '%3'").arg(section, key.toLower(), text)};
    return {true, QString()};
}

IniFile::Result IniFile::get_int(const QString &section, const QString &key, qint64 *out) const
{
    QString text;
    const Result r = get_text(section, key, &text);
    if (!r.first)
        return r;
    if (!parse_int(text, out))
        return {false, QStringLiteral("[%1] %2: не целое число: '%3'").arg(section, key.toLower(), text)};
    return {true, QString()};
}

// The fallback covers a missing section or key. A key that exists but cannot be resolved is an
// error, so a damaged setting does not silently turn into the default.
IniFile::Result IniFile::text_or(const QString &section, const QString &key, const QString &fallback,
                                 QString *out) const
{
    if (!has_key(section, key)) {
        *out = fallback;
        return {true, QString()};
    }
    return get_text(section, key, out);
}

IniFile::Result IniFile::bool_or(const QString &section, const QString &key, bool fallback,
                                 bool *out) const
{
    if (!has_key(section, key)) {
        *out = fallback;
        return {true, QString()};
    }
    // A present value that is no boolean comes back as an error, not as the fallback.
    return get_bool(section, key, out);
}

IniFile::Result IniFile::int_or(const QString &section, const QString &key, int fallback, int *out) const
{
    if (!has_key(section, key)) {
        *out = fallback;
        return {true, QString()};
    }
    return get_int(section, key, out);
}

// The 64-bit twin of the method above; the type of the out pointer selects between them.
IniFile::Result IniFile::int_or(const QString &section, const QString &key, qint64 fallback, qint64 *out) const
{
    if (!has_key(section, key)) {
        *out = fallback;
        return {true, QString()};
    }
    return get_int(section, key, out);
}

void IniFile::add_section(const QString &section)
{
    if (!_find(section))
        _sections.append(Section{section, {}});
}

void IniFile::set(const QString &section, const QString &key, const QString &value)
{
    // Makes sure the lookup below finds a section, and comes before it because adding one may move
    // the others.
    add_section(section);
    Section *s = _find(section);
    const QString lower = key.toLower();
    QString raw = value;
    // Doubles each '%' so that get_text() returns the text as given: "50%" is stored as "50%%". A
    // value set this way therefore cannot act as a reference.
    raw.replace(QLatin1Char('%'), QStringLiteral("%%"));
    for (auto &entry : s->entries) {
        if (entry.first == lower) {
            // Replaced in place, so the key keeps its position in the saved file.
            entry.second = raw;
            return;
        }
    }
    s->entries.append({lower, raw});
}
