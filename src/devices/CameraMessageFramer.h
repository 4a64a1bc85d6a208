// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

// Turns the camera's byte stream into messages. Bytes are decoded as UTF-8
// across receives (a character may straddle two of them), the text is cut at
// every occurrence of the terminator (which may straddle receives as well),
// and each piece is trimmed, of a leading byte-order mark too; empty pieces
// are dropped. Holds no handle and
// has no side effects, so any byte sequence can be fed to it.
class CameraMessageFramer
{
public:
    // Used when no terminator is given: an empty one would match everywhere.
    static constexpr char16_t DEFAULT_TERMINATOR = u'@';
    // A message longer than this without a terminator is dropped rather than
    // kept in memory: a camera that never sends its terminator must not be able
    // to exhaust the station.
    static constexpr qsizetype DEFAULT_MAX_PENDING = 1024 * 1024;

    struct Result
    {
        QStringList messages;
        // Number of overlong messages that began to be dropped in this feed.
        int dropped_overlong = 0;
        // The bytes are not valid UTF-8; nothing from this feed was taken and
        // the framer takes nothing more.
        bool invalid_utf8 = false;
    };

    explicit CameraMessageFramer(const QString &terminator,
                                 qsizetype max_pending = DEFAULT_MAX_PENDING);

    Result feed(QByteArrayView bytes);

    const QString &terminator() const { return _terminator; }
    qsizetype max_pending() const { return _max_pending; }
    // Text received after the last terminator, still waiting for its end.
    const QString &pending() const { return _buffer; }
    bool failed() const { return _failed; }

private:
    void _cut_messages(Result &result);

    QString _terminator;
    qsizetype _max_pending;
    QStringDecoder _decoder;
    QString _buffer;
    // Where the next terminator search starts: text before it has been
    // searched already, so a long unterminated stream is not rescanned.
    qsizetype _searched = 0;
    // Inside an overlong message: everything up to its terminator is dropped.
    bool _dropping = false;
    bool _failed = false;
};
