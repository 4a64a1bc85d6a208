// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QStringView>
#include <cstring>

// The bytes of one report file as they are built. A large batch holds a
// hundred thousand codes: they are encoded straight into one growing buffer,
// with no short-lived array per code, so building a report costs about as
// much as copying its bytes.
class ReportBuffer
{
public:
    explicit ReportBuffer(qsizetype expected_size = 0);

    void append(const char *bytes, qsizetype length)
    {
        _reserve(length);
        std::memcpy(_end, bytes, static_cast<size_t>(length));
        _end += length;
    }
    // A string literal, without its terminating zero.
    template<size_t N>
    void append_literal(const char (&text)[N])
    {
        append(text, N - 1);
    }
    void append_number(qint64 number);

    // The text as UTF-8.
    void append_utf8(QStringView text);
    // The text as one CSV field: in double quotes, with inner double quotes
    // doubled, only when it holds a comma, a double quote, CR or LF.
    void append_csv_field(QStringView text);
    // The text as a JSON string: \" \\ \b \f \n \r \t, every other control
    // character as \u00xx (lower-case hex), everything else as UTF-8.
    void append_json_string(QStringView text);

    // The bytes built so far; the buffer is empty afterwards.
    QByteArray take();

private:
    void _reserve(qsizetype length)
    {
        if (_limit - _end < length)
            _grow(length);
    }
    void _grow(qsizetype length);

    QByteArray _bytes;
    char *_end = nullptr;
    char *_limit = nullptr;
};
