// SPDX-License-Identifier: MIT
#include "reports/ReportBuffer.h"

#include <QStringEncoder>
#include <algorithm>

namespace {
// What a character below 0x80 needs in a JSON string: 0 nothing, 1 a
// two-character escape, 2 a six-character one.
constexpr unsigned char json_class(unsigned c)
{
    return (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 1
           : c < 0x20                                                                                ? 2
                                                                                                     : 0;
}

struct JsonClasses
{
    // Indexed by the character itself, so a caller must rule out values of 0x80 and above first.
    unsigned char of[128];
    constexpr JsonClasses() : of()
    {
        for (unsigned c = 0; c < 128; ++c)
            of[c] = json_class(c);
    }
};
constexpr JsonClasses kJson;

char json_short_escape(char16_t c)
{
    switch (c) {
    case u'\b': return 'b';
    case u'\f': return 'f';
    case u'\n': return 'n';
    case u'\r': return 'r';
    case u'\t': return 't';
    default: return static_cast<char>(c); // the double quote and the backslash
    }
}

} // namespace

ReportBuffer::ReportBuffer(qsizetype expected_size)
{
    // At least 256 bytes even for the default of 0, so _end and _limit point into real storage
    // from the start.
    _grow(std::max<qsizetype>(expected_size, 256));
}

// Makes room for length more bytes after those in use. Doubling keeps repeated growth cheap; with
// 256 bytes, 250 of them used and 100 wanted, the size becomes 512. Resizing may move the storage,
// so both pointers are set again from the new address.
void ReportBuffer::_grow(qsizetype length)
{
    const qsizetype used = _end ? _end - _bytes.constData() : 0;
    _bytes.resize(std::max(_bytes.size() * 2, used + length));
    _end = _bytes.data() + used;
    _limit = _bytes.data() + _bytes.size();
}

QByteArray ReportBuffer::take()
{
    // Cuts off the reserved but unwritten tail, which would otherwise end up in the report.
    _bytes.resize(_end - _bytes.constData());
    QByteArray bytes = std::move(_bytes);
    _bytes = QByteArray();
    // A null _end tells _grow that nothing is in use, so the buffer can be filled again after the
    // take.
    _end = _limit = nullptr;
    _grow(256);
    return bytes;
}

void ReportBuffer::append_number(qint64 number)
{
    const QByteArray text = QByteArray::number(number);
    append(text.constData(), text.size());
}

void ReportBuffer::append_utf8(QStringView text)
{
    // A UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair takes four for its two
    // units.
    _reserve(text.size() * 3);
    // Qt's encoder copies ASCII several characters at a time.
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    _end = encoder.appendToBuffer(_end, text);
}

void ReportBuffer::append_csv_field(QStringView text)
{
    const char16_t *src = text.utf16();
    const qsizetype length = text.size();
    bool quote = false;
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = src[i];
        quote |= (c == u',') | (c == u'"') | (c == u'\r') | (c == u'\n');
    }
    if (!quote) {
        append_utf8(text);
        return;
    }
    append_literal("\"");
    qsizetype run_start = 0;
    for (qsizetype i = 0; i < length; ++i) {
        if (src[i] == u'"') {
            // The run includes the quote itself and the next line adds its double: a"b,c becomes
            // "a""b,c".
            append_utf8(text.sliced(run_start, i + 1 - run_start));
            append_literal("\"");
            run_start = i + 1;
        }
    }
    append_utf8(text.sliced(run_start));
    append_literal("\"");
}

void ReportBuffer::append_json_string(QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    const char16_t *src = text.utf16();
    const qsizetype length = text.size();
    // Every character takes at most six bytes, the quotes two more.
    _reserve(length * 6 + 2);
    // Written through a local pointer, which stays valid because the reserve above covers the
    // worst case for the whole text.
    char *out = _end;
    *out++ = '"';
    for (qsizetype i = 0; i < length;) {
        const char16_t c = src[i];
        if (c >= 0x80) {
            // Taken as a run so that both halves of a surrogate pair reach the encoder together.
            qsizetype run_end = i + 1;
            while (run_end < length && src[run_end] >= 0x80)
                ++run_end;
            // append_utf8 writes at _end, so the local position is stored before the call and read
            // back after it.
            _end = out;
            append_utf8(text.sliced(i, run_end - i));
            out = _end;
            i = run_end;
            continue;
        }
        switch (kJson.of[c]) {
        case 0:
            *out++ = static_cast<char>(c);
            break;
        case 1:
            *out++ = '\\';
            *out++ = json_short_escape(c);
            break;
        default:
            std::memcpy(out, "\\u00", 4);
            out[4] = hex[c >> 4];
            out[5] = hex[c & 0x0f];
            out += 6;
        }
        ++i;
    }
    *out++ = '"';
    _end = out;
}
