// SPDX-License-Identifier: MIT
#include "reports/JsonText.h"

namespace {
bool needs_escape(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}
} // namespace

void JsonText::append_string(QByteArray &out, QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    // Multi-byte UTF-8 sequences never hold bytes below 0x80, so escaping
    // works byte by byte.
    qsizetype start = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (!needs_escape(c))
            continue;
        out.append(utf8.constData() + start, i - start);
        start = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const auto byte = static_cast<unsigned char>(c);
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
        }
    }
    out.append(utf8.constData() + start, utf8.size() - start);
    out += '"';
}

QString JsonText::timestamp(const QDateTime &moment)
{
    QString text = moment.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const int msec = moment.time().msec();
    if (msec != 0)
        text += QLatin1Char('.') + QString::number(msec * 1000).rightJustified(6, QLatin1Char('0'));
    return text;
}
