// SPDX-License-Identifier: MIT
#include <QtTest>
#include <QTemporaryFile>
#include <optional>

#include "TestEnvironment.h"
#include "journal/JournalDocument.h"

// Checks the journal document's byte form and its reading rules: documents are built fresh or
// parsed from text, then compared byte for byte, by codes or by single values. Expected layouts
// are written with plain line feeds and passed through crlf(), while python_layout() has Python
// parse and rewrite the bytes as a second opinion. Strict reading must refuse damaged text, and
// Salvage then gives back the codes that were complete. Slots ending in _data fill the rows that
// Qt Test feeds to the slot of the same name, so their columns must match the QFETCH names and
// types there.
class TestJournalDocument : public QObject
{
    Q_OBJECT

private:
    // The argument must hold bare line feeds only: text that already has CR LF would come out as
    // CR CR LF. Taking it by value lets replace() work in place on a private copy.
    static QByteArray crlf(QByteArray text) { return text.replace("\n", "\r\n"); }

    // Python's own reader and writer as the independent judge of the layout:
    // indent=2 and ensure_ascii=False give exactly the journal's form once
    // its line ends are CR LF.
    static QByteArray python_layout(const QByteArray &document)
    {
        // The script reads the file named by its argument, or standard input when there is none.
        // OrderedDict keeps the members in the order read. The final replace touches only layout
        // line ends, because json.dumps writes a line feed inside a string as an escape.
        const QString script = QStringLiteral(
            "import sys, json, collections\n"
            "raw = open(sys.argv[1], 'rb').read() if len(sys.argv) > 1 else sys.stdin.buffer.read()\n"
            "data = json.loads(raw.decode('utf-8'), object_pairs_hook=collections.OrderedDict)\n"
            "sys.stdout.buffer.write(json.dumps(data, indent=2, ensure_ascii=False).replace('\\n', '\\r\\n').encode('utf-8'))\n");
#ifdef Q_OS_WIN
        // Under Wine the reader runs on the Linux side and takes a file.
        QTemporaryFile input(QDir::tempPath() + QStringLiteral("/document-XXXXXX.json"));
        // The flush matters because another process opens the file by name and would miss bytes
        // still in this process's buffer. The message returned on failure can't equal the
        // document, so the caller's comparison fails and shows it.
        if (!input.open() || input.write(document) != document.size() || !input.flush())
            return "cannot write the document for python";
        QByteArray out, err;
        TestEnvironment::runPython(script, {input.fileName()}, &out, &err, 30000);
        // Error output is joined to the result so that a Python traceback appears in the failed
        // comparison instead of being lost.
        return out + err;
#endif
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script});
        python.write(document);
        // The script reads standard input to its end, so without this close it would keep waiting
        // and the run would end in the timeout below.
        python.closeWriteChannel();
        if (!python.waitForFinished(30000))
            return "python timed out";
        return python.readAllStandardOutput() + python.readAllStandardError();
    }

private Q_SLOTS:
    void fresh_document_is_written_exactly()
    {
        JournalDocument doc = JournalDocument::fresh(7, QStringLiteral("2024-03-05T14:30:05.120000"));
        // An empty list stays on one line as [], a missing state is written as null, and nothing
        // follows the closing brace.
        QCOMPARE(doc.to_bytes(), crlf("{\n"
                                      "  \"batch_number\": 7,\n"
                                      "  \"created_at\": \"2024-03-05T14:30:05.120000\",\n"
                                      "  \"codes\": [],\n"
                                      "  \"aggregation_state\": null\n"
                                      "}"));
        // The same code is added twice on purpose: the second add changes nothing, so three calls
        // leave two codes in the list below.
        doc.add_code(QStringLiteral("0104600000000017215abc"));
        doc.add_code(QStringLiteral("0104600000000017215abc"));
        doc.add_code(QStringLiteral("Код\"\\\t\x01"));
        QCOMPARE(doc.to_bytes(), crlf("{\n"
                                      "  \"batch_number\": 7,\n"
                                      "  \"created_at\": \"2024-03-05T14:30:05.120000\",\n"
                                      "  \"codes\": [\n"
                                      "    \"0104600000000017215abc\",\n"
                                      "    \"Код\\\"\\\\\\t\\u0001\"\n"
                                      "  ],\n"
                                      "  \"aggregation_state\": null\n"
                                      "}"));
    }

    void read_document_keeps_order_and_unknown_members()
    {
        // Members come in an unusual order, two of them are unknown, and codes and
        // aggregation_state are absent. The nested values include an empty object and an empty
        // list, which must stay on one line when written.
        const QByteArray text = "{\"note\": \"ручной\", \"batch_number\": 2,\n"
                                "\"extra\": {\"a\": [1, 2.5, true, null, {}, []], \"b\": {\"c\": \"d\"}},\n"
                                "\"created_at\": \"2024-03-05T14:30:05\"}";
        JournalDocument doc;
        QString error;
        QVERIFY2(JournalDocument::from_bytes(text, JournalJson::Mode::Strict, &doc, &error), qPrintable(error));
        // These two tell what the text itself contained. They stay false although to_bytes() adds
        // both members at the end, as [] and null.
        QVERIFY(!doc.had_codes());
        QVERIFY(!doc.had_aggregation_state());
        QCOMPARE(doc.batch_number(), std::optional<qint64>(2));
        const QByteArray expected = crlf("{\n"
                                         "  \"note\": \"ручной\",\n"
                                         "  \"batch_number\": 2,\n"
                                         "  \"extra\": {\n"
                                         "    \"a\": [\n"
                                         "      1,\n"
                                         "      2.5,\n"
                                         "      true,\n"
                                         "      null,\n"
                                         "      {},\n"
                                         "      []\n"
                                         "    ],\n"
                                         "    \"b\": {\n"
                                         "      \"c\": \"d\"\n"
                                         "    }\n"
                                         "  },\n"
                                         "  \"created_at\": \"2024-03-05T14:30:05\",\n"
                                         "  \"codes\": [],\n"
                                         "  \"aggregation_state\": null\n"
                                         "}");
        QCOMPARE(doc.to_bytes(), expected);
        // The copy a background rewrite writes out is the same document.
        QCOMPARE(doc.copy_for_writing().to_bytes(), expected);
        // Our own output reads back to the same bytes, and Python lays it out alike.
        JournalDocument again;
        QVERIFY(JournalDocument::from_bytes(expected, JournalJson::Mode::Strict, &again, &error));
        QCOMPARE(again.to_bytes(), expected);
        QCOMPARE(python_layout(expected), expected);
    }

    void layout_matches_an_independent_writer()
    {
        JournalDocument doc;
        QString error;
        const QByteArray text = R"({"codes": ["a\nb", "\u0007", "€ 😀", "x/y"],
            "aggregation_state": {"aggregation_file_path": "C:\\Задания\\t.xlsx",
              "aggregation_mapping": {"BOX1": ["a\nb", ""], "": []},
              "current_aggregation_code": null, "scanned_in_current_aggregation": 2,
              "used_codes_count": 0, "total_codes_count": 5, "codes_per_aggregation": 10,
              "saved_at": "2024-03-05T14:30:05.000001"},
            "batch_number": 1, "created_at": "x"})";
        QVERIFY2(JournalDocument::from_bytes(text, JournalJson::Mode::Strict, &doc, &error), qPrintable(error));
        QVERIFY(doc.state_is_snapshot());
        const QByteArray ours = doc.to_bytes();
        // This proves the layout only: Python rewrites whatever it is given, so a value lost while
        // reading would go unnoticed here. The next check therefore looks for one of the strings
        // itself.
        QCOMPARE(python_layout(ours), ours);
        QVERIFY(ours.contains("\"€ 😀\""));
        QVERIFY(!ours.endsWith("\n"));
    }

    void long_code_lists_keep_order_across_copies()
    {
        // Enough codes to span several of the document's chunks; removals at
        // chunk edges, and a copy taken for a background write that must stay
        // as it was while the original goes on.
        JournalDocument doc = JournalDocument::fresh(1, QStringLiteral("x"));
        QStringList expected;
        for (int i = 0; i < 10000; ++i) {
            const QString code = QStringLiteral("C%1").arg(i);
            QVERIFY(doc.add_code(code));
            expected << code;
        }
        const JournalDocument copy = doc.copy_for_writing();
        // The bytes are taken before the original changes, so the later comparison would show any
        // change that reached the copy through shared data.
        const QByteArray copy_bytes = copy.to_bytes();
        // These are the first and last codes and the places around multiples of 4096: 4095 and
        // 4096 lie on either side of one edge, and 8191 is the last before the next.
        for (const int i : {0, 4095, 4096, 8191, 9999}) {
            QVERIFY(doc.remove_code(QStringLiteral("C%1").arg(i)));
            expected.removeOne(QStringLiteral("C%1").arg(i));
        }
        // A code already removed is reported as not found. Adding it again succeeds but puts it at
        // the end, not back in its old place, while C5 is still held and is refused. The list ends
        // with 10000 - 5 + 1 = 9996 codes.
        QVERIFY(!doc.remove_code(QStringLiteral("C0")));
        QVERIFY(doc.add_code(QStringLiteral("C0")));
        QVERIFY(!doc.add_code(QStringLiteral("C5")));
        expected << QStringLiteral("C0");

        QCOMPARE(doc.codes(), expected);
        QCOMPARE(doc.code_count(), expected.size());
        QCOMPARE(copy.code_count(), 10000);
        QCOMPARE(copy.to_bytes(), copy_bytes);
        // The written list is the one held, in order, as JSON reads it.
        JournalDocument again;
        QString error;
        QVERIFY2(JournalDocument::from_bytes(doc.to_bytes(), JournalJson::Mode::Strict, &again, &error),
                 qPrintable(error));
        QCOMPARE(again.codes(), expected);
        QVERIFY(again.contains_code(QStringLiteral("C0")));
        // The codes read back must also be findable by lookup, not just listed: C0 was added
        // again, while C4096 stayed removed.
        QVERIFY(!again.contains_code(QStringLiteral("C4096")));
    }

    void damaged_documents_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("codes"); // empty: nothing to give back

        const QByteArray whole = "{\r\n  \"batch_number\": 1,\r\n  \"created_at\": \"2024-03-05T14:30:05\",\r\n"
                                 "  \"codes\": [\r\n    \"AAA\",\r\n    \"BBB\",\r\n    \"CCC\"\r\n  ],\r\n"
                                 "  \"aggregation_state\": null\r\n}";
        // Keeps everything up to and including the first occurrence of the marker. The marker must
        // occur in the text, since indexOf() gives -1 otherwise and the cut would land near the
        // start.
        const auto cut_after = [&](const QByteArray &marker) {
            return whole.left(whole.indexOf(marker) + marker.size());
        };
        // A code without its closing quote may be shortened, so it must not come back as "CC". In
        // the next row the quote is there, which is enough to keep CCC even though the list never
        // closes.
        QTest::addRow("cut inside a code") << cut_after("\"CC") << QStringList{"AAA", "BBB"};
        QTest::addRow("cut after a closing quote") << cut_after("\"CCC\"") << QStringList{"AAA", "BBB", "CCC"};
        QTest::addRow("cut after the list") << cut_after("],") << QStringList{"AAA", "BBB", "CCC"};
        // The zero bytes stand where the rest of the document should be. They end the readable
        // part, and the two codes before them are kept.
        QTest::addRow("zeros after a torn write") << cut_after("\"BBB\",") + QByteArray(40, '\0')
                                                  << QStringList{"AAA", "BBB"};
        QTest::addRow("cut before the codes") << cut_after("\"created_at\": \"2024") << QStringList{};
        QTest::addRow("not JSON at all") << QByteArray("not a journal") << QStringList{};
        QTest::addRow("empty file") << QByteArray() << QStringList{};
        // This is valid JSON, yet a journal must be an object, so Strict refuses it and Salvage
        // takes no codes from the list.
        QTest::addRow("top level is a list") << QByteArray("[\"AAA\"]") << QStringList{};
        // Deep enough to overflow the stack of any recursive copy or write.
        const QByteArray deep(200000, '[');
        QTest::addRow("nesting that never ends")
            << "{\"codes\": [\"AAA\", \"BBB\"], \"other\": " + deep << QStringList{"AAA", "BBB"};
        // Every bracket is matched here, so depth alone is the reason to refuse it. The codes
        // stand before the deep member and can still be given back.
        QTest::addRow("nesting too deep but closed")
            << "{\"codes\": [\"AAA\"], \"other\": " + deep + QByteArray(deep.size(), ']') + "}"
            << QStringList{"AAA"};
    }

    void damaged_documents()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, codes);
        JournalDocument doc;
        QString error;
        QVERIFY(!JournalDocument::from_bytes(text, JournalJson::Mode::Strict, &doc, &error));
        QVERIFY(!error.isEmpty());
        const bool salvaged = JournalDocument::from_bytes(text, JournalJson::Mode::Salvage, &doc, &error);
        // Salvage may either fail or succeed with an empty list when there is nothing to give
        // back; both count as no codes. The document is read only after success, so its content
        // after a failure plays no part.
        QCOMPARE(salvaged ? doc.codes() : QStringList(), codes);
    }

    void salvage_drops_a_number_that_may_have_lost_digits()
    {
        JournalDocument doc;
        // The text ends right after 12, which could be the start of 120 or 1234. Without a
        // following comma or brace nothing shows that the number is whole, so it is dropped while
        // the closed list of codes is kept.
        QVERIFY(JournalDocument::from_bytes("{\"codes\": [\"A\"], \"batch_number\": 12",
                                            JournalJson::Mode::Salvage, &doc, nullptr));
        QCOMPARE(doc.codes(), QStringList{"A"});
        QCOMPARE(doc.batch_number(), std::nullopt);
    }

    void batch_number_values_data()
    {
        QTest::addColumn<QByteArray>("value");
        // An empty optional means that the document has no usable batch number. A fraction such as
        // 2.5 belongs there too: it is not cut down to 2.
        QTest::addColumn<std::optional<qint64>>("number");
        QTest::addRow("whole") << QByteArray("7") << std::optional<qint64>(7);
        QTest::addRow("whole as a float") << QByteArray("3.0") << std::optional<qint64>(3);
        QTest::addRow("fraction") << QByteArray("2.5") << std::optional<qint64>();
        // 2^63 is 9223372036854775808, so 9.2e18 still fits, and a double holds it exactly.
        QTest::addRow("largest float below 2^63") << QByteArray("9.2e18") << std::optional<qint64>(9200000000000000000LL);
        // Beyond 64 bits either way: no number rather than an undefined cast.
        QTest::addRow("1e19") << QByteArray("1e19") << std::optional<qint64>();
        QTest::addRow("-1e19") << QByteArray("-1e19") << std::optional<qint64>();
        // The largest qint64 is 2^63 - 1, which rounds up to 2^63 as a double. A range check that
        // allowed equality with that rounded limit would let this value through to the cast.
        QTest::addRow("2^63") << QByteArray("9223372036854775808.0") << std::optional<qint64>();
    }

    void batch_number_values()
    {
        QFETCH(QByteArray, value);
        QFETCH(std::optional<qint64>, number);
        JournalDocument doc;
        // Strict reading succeeds for each row: a number out of range or with a fraction is not
        // damage to the document, it only leaves batch_number() empty.
        QVERIFY(JournalDocument::from_bytes("{\"batch_number\": " + value + ", \"codes\": []}", JournalJson::Mode::Strict,
                                            &doc, nullptr));
        QCOMPARE(doc.batch_number(), number);
    }

    void last_record_is_named_once_there_is_one()
    {
        JournalDocument doc = JournalDocument::fresh(2, QStringLiteral("2024-03-05T14:30:05"));
        QVERIFY(!doc.to_bytes().contains("last_record"));
        doc.add_code(QStringLiteral("A"));
        doc.set_last_record(1);
        // In a fresh document the new member goes after aggregation_state, which then needs a
        // comma.
        QVERIFY(doc.to_bytes().endsWith(crlf("  \"aggregation_state\": null,\n  \"last_record\": 1\n}")));
        JournalDocument again;
        QVERIFY(JournalDocument::from_bytes(doc.to_bytes(), JournalJson::Mode::Strict, &again, nullptr));
        QCOMPARE(again.last_record(), quint64(1));
        QCOMPARE(again.to_bytes(), doc.to_bytes());
        // Where a document had it, it stays; a value no station wrote counts
        // as none.
        QVERIFY(JournalDocument::from_bytes("{\"last_record\": \"x\", \"codes\": []}", JournalJson::Mode::Strict,
                                            &again, nullptr));
        QCOMPARE(again.last_record(), quint64(0));
        again.set_last_record(4);
        // The new value takes the place of the unusable one, so the member stays first instead of
        // moving to the end.
        QVERIFY(again.to_bytes().startsWith(crlf("{\n  \"last_record\": 4,\n  \"codes\": []")));
    }

    void timestamps_data()
    {
        QTest::addColumn<QDateTime>("local");
        QTest::addColumn<int>("micros");
        QTest::addColumn<QString>("text");
        // Without a time zone argument this is local time, and the expected text is local time
        // without an offset.
        const QDateTime t(QDate(2024, 3, 5), QTime(14, 30, 5));
        QTest::addRow("whole second") << t << 0 << "2024-03-05T14:30:05";
        QTest::addRow("milliseconds") << t << 120000 << "2024-03-05T14:30:05.120000";
        // The fraction has six digits with leading zeros, so one microsecond is .000001; a whole
        // second has no fraction at all.
        QTest::addRow("one microsecond") << t << 1 << "2024-03-05T14:30:05.000001";
    }

    void timestamps()
    {
        QFETCH(QDateTime, local);
        QFETCH(int, micros);
        QFETCH(QString, text);
        // timestamp() takes microseconds since the epoch, hence milliseconds times 1000 plus the
        // row's extra: 120000 gives .120000.
        QCOMPARE(JournalDocument::timestamp(local.toMSecsSinceEpoch() * 1000 + micros), text);
        // The current time can't be predicted, so only its shape is checked. The fraction is
        // optional because the clock may be read exactly on a second.
        QVERIFY(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$)"))
                    .match(JournalDocument::now())
                    .hasMatch());
    }
};

TESSARIN_TEST_MAIN(TestJournalDocument)
#include "tst_journaldocument.moc"
