// SPDX-License-Identifier: MIT
#include "devices/CameraMessageFramer.h"

#include <algorithm>

#include "devices/DeviceText.h"

CameraMessageFramer::CameraMessageFramer(const QString &terminator, qsizetype max_pending)
    : _terminator(terminator.isEmpty() ? QString(QChar(DEFAULT_TERMINATOR)) : terminator),
      _max_pending(std::max<qsizetype>(max_pending, 1)),
      // A byte-order mark is decoded like any character; the messages are
      // freed of it where they are cut, wherever in the stream it stands.
      _decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom)
{
}

CameraMessageFramer::Result CameraMessageFramer::feed(QByteArrayView bytes)
{
    Result result;
    if (_failed) {
        result.invalid_utf8 = true;
        return result;
    }
    if (bytes.isEmpty())
        return result;

    const QString text = _decoder.decode(bytes);
    if (_decoder.hasError()) {
        _failed = true;
        result.invalid_utf8 = true;
        return result;
    }
    _buffer += text;
    _cut_messages(result);
    return result;
}

void CameraMessageFramer::_cut_messages(Result &result)
{
    const qsizetype term_len = _terminator.size();
    // Messages are cut by moving a start mark and the buffer is shortened once,
    // so a receive full of short messages costs no more than its length.
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = _buffer.indexOf(_terminator, std::max(start, _searched));
        if (at < 0)
            break;
        if (_dropping) {
            _dropping = false;
        } else {
            const QString message = DeviceText::trimmed(QStringView(_buffer).mid(start, at - start));
            if (!message.isEmpty())
                result.messages.append(message);
        }
        start = at + term_len;
    }
    _buffer.remove(0, start);
    // A terminator may have begun at the very end: search again from there.
    _searched = std::max<qsizetype>(0, _buffer.size() - (term_len - 1));

    if (_buffer.size() > _max_pending) {
        if (!_dropping) {
            _dropping = true;
            ++result.dropped_overlong;
        }
        // Keep only what could be the start of the terminator.
        const qsizetype keep = std::min<qsizetype>(term_len - 1, _buffer.size());
        _buffer = _buffer.right(keep);
        _searched = 0;
    }
}
