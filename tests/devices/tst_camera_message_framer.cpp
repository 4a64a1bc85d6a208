// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QRandomGenerator>
#include <QtTest>

#include "TestEnvironment.h"
#include "devices/CameraMessageFramer.h"

using Chunks = QList<QByteArray>;

namespace {
// Feeds the chunks in order to one framer and joins the messages they yield. The framer keeps its
// state between calls and belongs to the caller, who can check pending() afterwards.
QStringList feed_all(CameraMessageFramer &framer, const Chunks &chunks)
{
    QStringList messages;
    for (const QByteArray &chunk : chunks) {
        const CameraMessageFramer::Result r = framer.feed(chunk);
        // Shows in the comparison of the messages that follows.
        if (r.invalid_utf8)
            messages += QStringLiteral("<invalid UTF-8 in chunk %1>").arg(QString::fromLatin1(chunk.toHex()));
        messages += r.messages;
    }
    return messages;
}
} // namespace

class TestCameraMessageFramer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A chunk stands for one receive. "pending" is the text still held after the last chunk, which
    // shows what an unfinished message leaves behind.
    void frames_data()
    {
        QTest::addColumn<QString>("terminator");
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("pending");

        QTest::addRow("two messages in one receive, separator passes through")
            << "@" << Chunks{"A1|A2@B1@"} << QStringList{"A1|A2", "B1"} << "";
        QTest::addRow("terminator in a later receive")
            << "@" << Chunks{"CODE", "1", "@"} << QStringList{"CODE1"} << "";
        QTest::addRow("CR LF split across receives")
            << "\r\n" << Chunks{"abc\r", "\ndef\r\n"} << QStringList{"abc", "def"} << "";
        // The terminator is complete only with the "D>" of the third chunk. The trailing "<EN"
        // could begin another one, so it stays pending together with "y".
        QTest::addRow("long terminator split over three receives")
            << "<END>" << Chunks{"x<E", "N", "D>y<EN"} << QStringList{"x"} << "y<EN";
        // The stream is a, CR, b, LF, CR, LF: the lone CR is content, the last CR LF ends the
        // message, and the LF before it is trimmed as white space.
        QTest::addRow("part of the terminator inside the message")
            << "\r\n" << Chunks{"a\rb\n\r", "\n"} << QStringList{"a\rb"} << "";
        // Joined, the stream is "a@@@b@@". The leftmost match takes the first two @, so the third
        // one opens the next message, "@b".
        QTest::addRow("overlapping terminator prefix")
            << "@@" << Chunks{"a@", "@@b@@"} << QStringList{"a", "@b"} << "";
        QTest::addRow("white space around and between terminators")
            << "@" << Chunks{"  A \t@ \r\n @@", "B\n@"} << QStringList{"A", "B"} << "";
        QTest::addRow("text without terminator is kept, not emitted")
            << "@" << Chunks{"A@partial"} << QStringList{"A"} << "partial";
        QTest::addRow("two-byte character split across receives")
            << "@" << Chunks{"\xd0", "\x96@"} << QStringList{QString::fromUtf8("Ж")} << "";
        // The literal "\x80" "b@" is in two parts because b is a hex digit and would otherwise be
        // read into the escape.
        QTest::addRow("four-byte character split three ways")
            << "@" << Chunks{"a\xf0\x9f", "\x98", "\x80" "b@"} << QStringList{QString::fromUtf8("a😀b")} << "";
        QTest::addRow("Cyrillic terminator split inside its bytes")
            << QString::fromUtf8("Ж") << Chunks{"one\xd0", "\x96two\xd0\x96"} << QStringList{"one", "two"} << "";
        QTest::addRow("empty terminator falls back to @")
            << "" << Chunks{"A@B"} << QStringList{"A"} << "B";
        QTest::addRow("empty receive changes nothing")
            << "@" << Chunks{"A", "", "@"} << QStringList{"A"} << "";
        // A byte-order mark is never part of a code, wherever a device puts it.
        QTest::addRow("byte-order mark at the start of the stream")
            << "@" << Chunks{"\xEF\xBB\xBF" "A1;A2@B1@"} << QStringList{"A1;A2", "B1"} << "";
        // The second message arrives as a mark, a space and "B": both the mark and the white space
        // behind it have to go.
        QTest::addRow("byte-order mark split across receives before a later message")
            << "@" << Chunks{"A@\xEF\xBB", "\xBF B@"} << QStringList{"A", "B"} << "";
        QTest::addRow("byte-order mark alone is no message")
            << "@" << Chunks{"\xEF\xBB\xBF\r\n@C@"} << QStringList{"C"} << "";
    }

    void frames()
    {
        QFETCH(QString, terminator);
        QFETCH(Chunks, chunks);
        QFETCH(QStringList, messages);
        QFETCH(QString, pending);

        CameraMessageFramer framer(terminator);
        QCOMPARE(feed_all(framer, chunks), messages);
        QCOMPARE(framer.pending(), pending);
    }

    // Wherever the stream is cut, the messages are the same as for one receive.
    void any_cut_gives_the_same_messages_data()
    {
        QTest::addColumn<QString>("terminator");
        QTest::addColumn<QByteArray>("stream");
        // Multi-byte characters and blank messages lie between the terminators. The closing "last"
        // has its CR but no LF, so it must stay pending.
        QTest::addRow("CR LF, Cyrillic and emoji")
            << "\r\n"
            << QByteArray("010460\xd0\x96\xd0\xb8\r\n\r\n  \r\n" "0104\xf0\x9f\x98\x80|77\r\nlast\r");
        // Searched from left to right, this gives "a#!b", "c#", "!" and "d": a partial terminator
        // is content, and a matched one lends no "#" to the next.
        QTest::addRow("multi-character terminator") << "#!#" << QByteArray("a#!b#!#c##!#!#!#d#!#");
    }

    // The reference is what the framer itself makes of the whole stream in one receive; frames()
    // is what checks the content of messages against literals.
    void any_cut_gives_the_same_messages()
    {
        QFETCH(QString, terminator);
        QFETCH(QByteArray, stream);

        CameraMessageFramer whole(terminator);
        const QStringList expected = feed_all(whole, {stream});
        // Without this, a framer that emitted nothing would pass all the comparisons below.
        QVERIFY(!expected.isEmpty());

        // Cuts fall between bytes, not characters, so they also split the multi-byte sequences and
        // the terminator.
        for (int cut = 1; cut < stream.size(); ++cut) {
            CameraMessageFramer framer(terminator);
            QCOMPARE(feed_all(framer, {stream.left(cut), stream.mid(cut)}), expected);
            QCOMPARE(framer.pending(), whole.pending());
        }
        // The fixed seed repeats the same cuts in each run, so a failure can be reproduced.
        QRandomGenerator rng(20261215);
        for (int round = 0; round < 200; ++round) {
            CameraMessageFramer framer(terminator);
            Chunks chunks;
            for (int at = 0; at < stream.size();) {
                // The upper bound is exclusive: pieces are 1 to 4 bytes long, and mid() shortens
                // the last one at the end of the stream.
                const int len = rng.bounded(1, 5);
                chunks.append(stream.mid(at, len));
                at += len;
            }
            QCOMPARE(feed_all(framer, chunks), expected);
        }
    }

    void invalid_utf8_ends_the_stream_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::addRow("stray continuation byte") << QByteArray("ok@\x80@");
        // C0 AF would decode to "/", which UTF-8 must write as the single byte 2F.
        QTest::addRow("overlong encoding") << QByteArray("ok@\xc0\xaf@");
        // No terminator follows here: the error must show in the receive that brings the byte,
        // without waiting for the message to end.
        QTest::addRow("byte never valid") << QByteArray("ok@\xff");
        QTest::addRow("lead byte followed by ASCII") << QByteArray("ok@\xd0" "A@");
    }

    void invalid_utf8_ends_the_stream()
    {
        QFETCH(QByteArray, bad);
        CameraMessageFramer framer(QStringLiteral("@"));
        // A good receive comes first, so the failure hits a stream already in use.
        QCOMPARE(framer.feed("first@").messages, QStringList{"first"});

        // Nothing of a bad receive is taken, not even the complete message
        // before the bad byte, and nothing after it.
        const CameraMessageFramer::Result r = framer.feed(bad);
        QVERIFY(r.invalid_utf8);
        QVERIFY(r.messages.isEmpty());
        // The failure is permanent: even the valid "next@" is refused and reported as invalid
        // again.
        QVERIFY(framer.failed());
        const CameraMessageFramer::Result after = framer.feed("next@");
        QVERIFY(after.invalid_utf8);
        QVERIFY(after.messages.isEmpty());
    }

    void overlong_message_is_dropped_up_to_its_terminator()
    {
        // With a limit of 10, the 7 characters "0123456" still fit and are kept waiting for their
        // terminator.
        CameraMessageFramer framer(QStringLiteral("\r\n"), 10);
        CameraMessageFramer::Result r = framer.feed("good\r\n0123456");
        QCOMPARE(r.messages, QStringList{"good"});
        QCOMPARE(r.dropped_overlong, 0);

        // 7 + 9 = 16 characters exceed the limit, so the message is dropped now, before its
        // terminator is seen.
        r = framer.feed("789ABCDEF");
        QCOMPARE(r.dropped_overlong, 1);
        // The one character that may remain is a possible CR, the first half of the terminator.
        QVERIFY(framer.pending().size() <= 1);

        // Still inside the same message: counted once, memory stays bounded.
        r = framer.feed(QByteArray(5000, 'x'));
        QCOMPARE(r.dropped_overlong, 0);
        QVERIFY(framer.pending().size() <= 1);

        // The terminator split across receives ends the dropped message; the
        // tail of the overlong text is never passed on as a message.
        r = framer.feed("tail\r");
        QVERIFY(r.messages.isEmpty());
        r = framer.feed("\nnext\r\n");
        QCOMPARE(r.messages, QStringList{"next"});
        QCOMPARE(r.dropped_overlong, 0);

        // One character over the limit in a single receive, with no terminator: a new message is
        // counted afresh.
        r = framer.feed(QByteArray(11, 'y'));
        QCOMPARE(r.dropped_overlong, 1);
    }

    void default_limit_holds_real_reads()
    {
        // A read of several hundred long codes must pass whole.
        const QByteArray code = "0104600000000000215" + QByteArray(100, 'Q');
        // 500 codes of more than 100 characters make over 50,000 characters in one message, fed in
        // 1024-byte reads.
        QByteArray message;
        for (int i = 0; i < 500; ++i)
            message += code + '|';
        CameraMessageFramer framer(QStringLiteral("@"));
        QStringList got;
        for (qsizetype at = 0; at < message.size(); at += 1024)
            got += framer.feed(message.mid(at, 1024)).messages;
        got += framer.feed("@").messages;
        QCOMPARE(got.size(), 1);
        // The text is ASCII, so characters and bytes count the same, and the equal sizes show that
        // nothing was cut off.
        QCOMPARE(got.first().size(), message.size());
    }
};

TESSARIN_TEST_MAIN(TestCameraMessageFramer)
#include "tst_camera_message_framer.moc"
