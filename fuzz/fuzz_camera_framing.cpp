// SPDX-License-Identifier: MIT
// The camera's byte stream, cut into receives at points the input chooses,
// through the framer. Beyond not crashing, the framer must give the same
// messages as cutting the whole decoded stream at once, and must never hold
// more than its cap.
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzEnvironment.h"
#include "devices/CameraMessageFramer.h"
#include "devices/DeviceText.h"

namespace {

// Terminators as operators configure them, plus ones that overlap themselves
// or are several bytes long in UTF-8, which is where cutting goes wrong.
const char16_t *const kTerminators[] = {u"@", u"\r\n", u"\n", u"END", u"aa", u"aba", u"\u0416\u0416", u"\x03", u""};

void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The messages of a whole stream: every trimmed, non-empty piece before a
// terminator, a leading byte-order mark trimmed with the white space; the
// text after the last terminator is still pending.
QStringList cut_whole(const QString &text, const QString &terminator, QString *pending)
{
    QStringList messages;
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = text.indexOf(terminator, start);
        if (at < 0)
            break;
        const QString message = DeviceText::trimmed(QStringView(text).mid(start, at - start));
        if (!message.isEmpty())
            messages.append(message);
        start = at + terminator.size();
    }
    *pending = text.mid(start);
    return messages;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzEnvironment::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const QString terminator = QString::fromUtf16(
        kTerminators[data[0] % (sizeof kTerminators / sizeof *kTerminators)]);
    // A small cap most of the time, so that the dropping of overlong messages
    // is reached; the real one otherwise.
    const qsizetype cap = (data[1] & 0x80) ? CameraMessageFramer::DEFAULT_MAX_PENDING : (data[1] & 0x3F) + 1;
    const size_t step_a = data[2] % 33; // 0 feeds an empty receive
    const size_t step_b = data[3] % 17 + 1;
    const QByteArrayView stream(data + 4, static_cast<qsizetype>(size - 4));

    CameraMessageFramer framer(terminator, cap);
    const QString used_terminator = framer.terminator();
    if (used_terminator.isEmpty())
        fail("empty terminator in use");

    QStringList messages;
    bool dropped = false;
    bool invalid = false;
    qsizetype pos = 0;
    for (int turn = 0; pos < stream.size(); ++turn) {
        const qsizetype step = static_cast<qsizetype>(turn % 2 ? step_b : step_a);
        const QByteArrayView chunk = stream.sliced(pos, qMin(step, stream.size() - pos));
        pos += chunk.size();
        const CameraMessageFramer::Result result = framer.feed(chunk);
        if (result.invalid_utf8) {
            invalid = true;
            if (!result.messages.isEmpty() || !framer.failed())
                fail("messages from invalid bytes, or a framer that goes on");
        }
        if (result.dropped_overlong < 0 || result.dropped_overlong > 1)
            fail("more than one overlong message begun in one receive");
        dropped = dropped || result.dropped_overlong > 0;
        for (const QString &message : result.messages) {
            if (message.isEmpty())
                fail("empty message");
            if (message != DeviceText::trimmed(message))
                fail("untrimmed message");
            if (message.contains(used_terminator))
                fail("message holds the terminator");
        }
        messages += result.messages;
        if (framer.pending().size() > qMax(cap, used_terminator.size() - 1))
            fail("pending text over the cap");
    }

    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    const QString whole = decoder.decode(stream);
    if (decoder.hasError() != invalid) {
        // The incremental decoder fails exactly when the whole stream is bad.
        fail("UTF-8 judged differently in pieces and whole");
    }
    if (!invalid && !dropped) {
        QString pending;
        const QStringList expected = cut_whole(whole, used_terminator, &pending);
        if (messages != expected)
            fail("messages differ from cutting the whole stream");
        if (framer.pending() != pending)
            fail("pending text differs from the whole stream's tail");
    }
    return 0;
}
