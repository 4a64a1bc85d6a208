// SPDX-License-Identifier: MIT
#include "CodeGenerator.h"

namespace {

const char serial_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int serial_base = 36;
// Past this many serials the run is long enough; it also keeps the arithmetic
// inside 64 bits.
constexpr quint64 serial_capacity_cap = quint64(1) << 62;
// Repeats are drawn from this many recent clean codes: old enough to have been
// accepted by the station, recent enough to still be in its batch.
constexpr int clean_history_size = 256;

// One table serves the name lookup, the parser and the default list, so a kind added here shows up
// in all three. DefectKind::None has no row, which keeps it out of the parsed names and the
// default kinds. A new kind also needs its own case in next_message().
struct KindName
{
    DefectKind kind;
    const char *name;
};
const KindName kind_names[] = {
    {DefectKind::NoRead, "noread"},   {DefectKind::Length, "length"},
    {DefectKind::Jtin, "jtin"},       {DefectKind::Duplicate, "duplicate"},
    {DefectKind::Count, "count"},
};

} // namespace

QString defect_kind_name(DefectKind kind)
{
    for (const KindName &entry : kind_names) {
        if (entry.kind == kind)
            return QString::fromLatin1(entry.name);
    }
    return QStringLiteral("none");
}

// Surrounding blanks and letter case are ignored, so " noREAD " gives DefectKind::NoRead. For an
// unknown name, "none" included, the result is false and *out keeps its old value.
bool defect_kind_from_name(const QString &name, DefectKind *out)
{
    for (const KindName &entry : kind_names) {
        if (name.trimmed().compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
            *out = entry.kind;
            return true;
        }
    }
    return false;
}

QList<DefectKind> all_defect_kinds()
{
    QList<DefectKind> kinds;
    for (const KindName &entry : kind_names)
        kinds << entry.kind;
    return kinds;
}

CodeGenerator::CodeGenerator(const GeneratorSettings &settings)
    : _settings(settings), _random(settings.seed)
{
    // The parts around the serial take 16 characters in the plain form and 25 in the GS1 form, so
    // a code length of 38 leaves 22 or 13 for the serial. qMax keeps at least one, so the capacity
    // is never 0 and the modulo below stays defined.
    const int fixed = settings.gs1 ? minimum_gs1_code_length - 1 : 2 + product_number_length;
    _serial_length = qMax(1, settings.code_length - fixed);
    _capacity = 1;
    // One serial character gives 36 serials. The twelfth factor takes the product past 2^62 but
    // still fits in 64 bits; the loop then stops and qMin cuts the result back to the cap.
    for (int i = 0; i < _serial_length && _capacity < serial_capacity_cap; ++i)
        _capacity *= serial_base;
    _capacity = qMin(_capacity, serial_capacity_cap);
    // The seed picks where the serials start, so two simulators with different
    // seeds do not send the same codes.
    _offset = _random.generate64() % _capacity;
}

// The first check that fails gives its reason; an empty string means that none failed. The
// constructor does not call this, yet next_message() needs at least one code to draw a position
// from.
QString CodeGenerator::validate(const GeneratorSettings &settings)
{
    if (settings.codes_per_message < 1)
        return QStringLiteral("codes per message must be at least 1");
    if (settings.code_length < minimum_code_length)
        return QStringLiteral("code length must be at least %1").arg(minimum_code_length);
    if (settings.gs1 && settings.code_length < minimum_gs1_code_length)
        return QStringLiteral("GS1 codes must be at least %1 characters long").arg(minimum_gs1_code_length);
    if (settings.product_number.size() != product_number_length)
        return QStringLiteral("the product number must be %1 characters long").arg(product_number_length);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(settings.defect_share >= 0.0 && settings.defect_share <= 1.0))
        return QStringLiteral("the defect share must lie between 0 and 1");
    if (settings.noread_text.isEmpty())
        return QStringLiteral("the unread-mark text must not be empty");
    return QString();
}

// With one serial character the capacity is 36. At one code per message, 34 issued gives 34 + 1 +
// 1 = 36 and another message fits; 35 issued gives 37, which is too many. next_message() does not
// ask, so its caller has to.
bool CodeGenerator::exhausted() const
{
    // A message can take one code more than asked for (the count defect).
    return _issued + quint64(_settings.codes_per_message) + 1 > _capacity;
}

CameraMessage CodeGenerator::next_message()
{
    CameraMessage message;
    const int count = _settings.codes_per_message;
    for (int i = 0; i < count; ++i)
        message.codes << _next_code();

    if (_settings.defect_share > 0.0 && !_settings.defect_kinds.isEmpty()
        && _random.generateDouble() < _settings.defect_share) {
        message.defect = _settings.defect_kinds.at(int(_random.bounded(_settings.defect_kinds.size())));
    }
    // Drawn for clean messages too. The order and number of draws decide what a seed produces, so
    // moving or skipping one changes the rest of the run.
    const int position = int(_random.bounded(count));

    switch (message.defect) {
    case DefectKind::None:
        break;
    case DefectKind::NoRead:
        message.codes[position] = _settings.noread_text;
        break;
    case DefectKind::Length:
        // Longer by one keeps the code unique, so only the length is wrong.
        message.codes[position].append(QLatin1Char(serial_alphabet[0]));
        break;
    case DefectKind::Jtin:
        message.codes[position].replace(2, product_number_length, _other_product_number());
        break;
    case DefectKind::Duplicate:
        // The fresh code that is overwritten has already used up its serial, which is then missing
        // from the stream. With one code per message and no history, the message stays as it is
        // and counts as clean.
        if (!_clean_history.isEmpty()) {
            message.codes[position] = _clean_history.at(int(_random.bounded(_clean_history.size())));
        } else if (count >= 2) {
            // Nothing sent yet to repeat: repeat inside the message instead.
            message.codes[count - 1] = message.codes[0];
        } else {
            message.defect = DefectKind::None;
        }
        break;
    case DefectKind::Count:
        message.codes << _next_code();
        break;
    }

    if (message.defect == DefectKind::None)
        _remember_clean(message.codes);
    return message;
}

QString CodeGenerator::_next_code()
{
    // Counting on from the offset and wrapping at the capacity gives each serial once before any
    // returns: offset 30, 7 issued and capacity 36 give 37 % 36 = 1.
    quint64 value = (_offset + _issued) % _capacity;
    ++_issued;
    QString serial(_serial_length, QLatin1Char(serial_alphabet[0]));
    // Base 36 digits are filled in from the right over a string of zeros, so with three characters
    // the value 37 becomes "011".
    for (int i = _serial_length - 1; i >= 0 && value > 0; --i) {
        serial[i] = QLatin1Char(serial_alphabet[value % serial_base]);
        value /= serial_base;
    }
    if (!_settings.gs1)
        return QStringLiteral("01") + _settings.product_number + serial;
    // A verification code that follows from the serial, as a real one would.
    quint64 hash = 1469598103934665603ULL;
    for (QChar c : serial)
        hash = (hash ^ c.unicode()) * 1099511628211ULL;
    QString check(4, QLatin1Char('0'));
    for (int i = 0; i < 4; ++i, hash /= serial_base)
        check[i] = QLatin1Char(serial_alphabet[hash % serial_base]);
    return QStringLiteral("01") + _settings.product_number + QStringLiteral("21") + serial + QChar(0x1d)
        + QStringLiteral("93") + check;
}

// Changes the last character alone, so the length stays right: "04000000000000" becomes
// "04000000000001", and a final 9 becomes 0.
QString CodeGenerator::_other_product_number() const
{
    QString other = _settings.product_number;
    const QChar last = other.at(other.size() - 1);
    QChar changed = QLatin1Char('0');
    if (last.isDigit())
        changed = last == QLatin1Char('9') ? QLatin1Char('0') : QChar(last.unicode() + 1);
    other[other.size() - 1] = changed;
    return other;
}

void CodeGenerator::_remember_clean(const QStringList &codes)
{
    for (const QString &code : codes) {
        // Appends until the list is full, then works as a ring: the 257th code replaces the first,
        // and _history_next moves on to the oldest one left.
        if (_clean_history.size() < clean_history_size) {
            _clean_history << code;
        } else {
            _clean_history[_history_next] = code;
            _history_next = (_history_next + 1) % clean_history_size;
        }
    }
}
