// SPDX-License-Identifier: MIT
#include "epcis/Gs1Code.h"

#include <QUrl>

namespace {

// Turns scanned codes into GS1 Digital Link URIs. Both parsers first drop the reader's additions
// through data_of, then check the fixed-position fields and the check digit, and return nothing at
// the first mismatch. The URI builders do no checking of their own and rely on parsed input.
// Nothing is remembered between calls, and the string views point into the caller's text until a
// result is copied out.
constexpr int kGtinLength = 14;
constexpr int kSsccLength = 18;
constexpr int kMaxSerialLength = 20;

// Accepts ASCII digits only, because check_digit_valid subtracts '0' from each character. Empty
// text passes, so callers test the length themselves.
bool all_digits(QStringView text)
{
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// GS1's character set 82, the characters an AI 21 serial may hold.
bool in_set_82(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))
        return true;
    switch (u) {
    case '!': case '"': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case '/': case ':': case ';': case '<': case '=': case '>':
    case '?': case '_':
        return true;
    default:
        return false;
    }
}

// Where the first group separator (or a text standing for it) starts; the
// length of the text when one is found.
qsizetype find_separator(QStringView text, qsizetype from, qsizetype *length)
{
    static const QString stand_ins[] = {QStringLiteral("<GS>"), QStringLiteral("{GS}"),
                                        QStringLiteral("[GS]"), QStringLiteral("\\x1d")};
    qsizetype best = -1;
    *length = 0;
    const qsizetype control = text.indexOf(QChar(0x1d), from);
    if (control >= 0) {
        best = control;
        *length = 1;
    }
    // The earliest separator wins, whichever form it has, and length follows it: "AB{GS}C"
    // followed by 0x1D gives 2 with length 4.
    for (const QString &stand_in : stand_ins) {
        const qsizetype at = text.indexOf(stand_in, from, Qt::CaseInsensitive);
        if (at >= 0 && (best < 0 || at < best)) {
            best = at;
            *length = stand_in.size();
        }
    }
    return best;
}

} // namespace

bool Gs1Code::check_digit_valid(QStringView digits)
{
    if (digits.size() < 2 || !all_digits(digits))
        return false;
    int sum = 0;
    // Weights 3, 1, 3, ... from the digit left of the check digit.
    for (qsizetype i = digits.size() - 2, k = 0; i >= 0; --i, ++k)
        sum += (digits[i].unicode() - '0') * (k % 2 == 0 ? 3 : 1);
    // For "12345670" the sum is 21+6+15+4+9+2+3 = 60. The outer modulo then turns 10 into 0, which
    // matches the last digit.
    return (10 - sum % 10) % 10 == digits.back().unicode() - '0';
}

QStringView Gs1Code::data_of(QStringView code)
{
    QStringView text = code;
    if (text.size() >= 3 && text[0] == QLatin1Char(']') && text[1].isLetter() && text[2].isDigit())
        text = text.mid(3);
    // Strips repeated leading separators. Each pass removes at least one character, so the loop
    // ends.
    for (;;) {
        qsizetype length = 0;
        if (find_separator(text, 0, &length) != 0 || length == 0)
            return text;
        text = text.mid(length);
    }
}

std::optional<Gs1Code::Sgtin> Gs1Code::parse_sgtin(const QString &code, int serial_length)
{
    const QStringView text = data_of(code);
    constexpr qsizetype serial_start = 2 + kGtinLength + 2;
    // The serial starts at 18, so this length test rules out a missing serial and keeps the fixed
    // cuts below within the text.
    if (text.size() <= serial_start || !text.startsWith(QLatin1String("01"))
        || text.mid(2 + kGtinLength, 2) != QLatin1String("21"))
        return std::nullopt;
    const QStringView gtin = text.mid(2, kGtinLength);
    if (!check_digit_valid(gtin))
        return std::nullopt;
    qsizetype separator_length = 0;
    qsizetype end = find_separator(text, serial_start, &separator_length);
    // A separator takes precedence over the fixed length. With serial_length 13 and no separator,
    // a 40-character text is cut at 31; a text of 31 or fewer is kept whole.
    if (end < 0 && serial_length > 0 && text.size() > serial_start + serial_length)
        end = serial_start + serial_length;
    const QStringView serial = text.mid(serial_start, (end < 0 ? text.size() : end) - serial_start);
    // An overlong serial is rejected, not shortened, since a shortened one would name another
    // item.
    if (serial.isEmpty() || serial.size() > kMaxSerialLength)
        return std::nullopt;
    for (QChar c : serial)
        if (!in_set_82(c))
            return std::nullopt;
    return Sgtin{gtin.toString(), serial.toString()};
}

std::optional<QString> Gs1Code::parse_sscc(const QString &code)
{
    QStringView digits = data_of(code);
    if (digits.startsWith(QLatin1String("(00)")))
        digits = digits.mid(4);
    else if (digits.size() == 2 + kSsccLength && digits.startsWith(QLatin1String("00")))
        digits = digits.mid(2);
    if (digits.size() != kSsccLength || !check_digit_valid(digits))
        return std::nullopt;
    return digits.toString();
}

QString Gs1Code::sgtin_uri(const Sgtin &sgtin)
{
    // Set 82 includes '/', '?' and '%', which would change the URI's structure if left bare: "A/1"
    // becomes "A%2F1".
    return QStringLiteral("https://id.gs1.org/01/") + sgtin.gtin + QStringLiteral("/21/")
        + QString::fromLatin1(QUrl::toPercentEncoding(sgtin.serial));
}

QString Gs1Code::sscc_uri(const QString &sscc)
{
    return QStringLiteral("https://id.gs1.org/00/") + sscc;
}

std::optional<QString> Gs1Code::marking_uri(const QString &code, int serial_length)
{
    if (const auto sgtin = parse_sgtin(code, serial_length))
        return sgtin_uri(*sgtin);
    return std::nullopt;
}

std::optional<QString> Gs1Code::box_uri(const QString &code, const QString &other_prefix, int serial_length)
{
    if (const auto sscc = parse_sscc(code))
        return sscc_uri(*sscc);
    if (const auto sgtin = parse_sgtin(code, serial_length))
        return sgtin_uri(*sgtin);
    if (other_prefix.isEmpty() || code.isEmpty())
        return std::nullopt;
    return other_prefix + QString::fromLatin1(QUrl::toPercentEncoding(code));
}
