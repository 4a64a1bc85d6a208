// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QtTest>

#include "EpcisValidation.h"
#include "TestEnvironment.h"
#include "epcis/EpcisDocument.h"

namespace {

// Builds capture documents from hand-made events and checks them both as text and as files on
// disk. A shared builder fills an event with fixed values, and each test changes only the fields
// it is about. One test serializes every kind of event, validates the file and reads it back in
// Python, so the writer is not checked by its own parser. The other cuts a document into smaller
// ones and checks the counts, the schema and where the last event lands.
EpcisEvent make_event(EpcisEvent::Kind kind, const QStringList &epcs, const QString &parent = {})
{
    EpcisEvent e;
    e.kind = kind;
    // The last group has 11 digits here, so a one-digit kind completes the 12 a UUID needs. Events
    // of one kind share this id until the caller replaces it.
    e.event_id = "urn:uuid:5b8f3c1e-2d7a-4e9b-a6c4-93f0d1e27b5" + QString::number(int(kind));
    e.time_ms = 1767225600123; // 2026-01-01T00:00:00.123Z
    e.utc_offset_minutes = 180;
    e.epcs = epcs;
    e.parent = parent;
    e.read_point = "urn:epc:id:sgln:4600000.00001.1";
    e.biz_location = "https://plant.example/line/1";
    return e;
}

} // namespace

// The capture documents the feed stores and sends.
class TestEpcisDocument : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void every_kind_of_event_passes_the_schema()
    {
        // The serial holds percent-encoded characters, which must come out exactly as written,
        // neither decoded nor encoded a second time.
        const QString item = "https://id.gs1.org/01/04607012345677/21/5%21%26Xy";
        const QString box = "https://id.gs1.org/00/146000000000000012";
        EpcisEvent commissioning = make_event(EpcisEvent::Kind::Commissioning, {item, item + "2"});
        commissioning.lot = "ЛОТ-1";
        commissioning.expiry = "2027-06-30";
        EpcisEvent bare = make_event(EpcisEvent::Kind::Commissioning, {item + "3"});
        bare.read_point.clear();
        bare.biz_location.clear();
        // A negative offset with a half hour checks the sign, the minutes and the date:
        // 00:00:00.123Z less 5:30 is 18:30:00.123 on the day before, in the previous year.
        bare.utc_offset_minutes = -330;
        // The script below looks events up by index, so a change of order here must be repeated
        // there.
        const std::vector<EpcisEvent> events{commissioning, bare,
                                             make_event(EpcisEvent::Kind::Packing, {item, item + "2"}, box),
                                             make_event(EpcisEvent::Kind::Unpacking, {item}, box),
                                             make_event(EpcisEvent::Kind::Decommissioning, {item})};
        const QString path = TestEnvironment::freshDir("document") + "/doc.json";
        QCOMPARE(TestEnvironment::writeFile(path, EpcisDocument::to_bytes(events, 1767225601000)), QString());
        QCOMPARE(epcisValidationErrors({path}), QString());

        // Read back independently: what each event says.
        const QString check = R"PY(
import json, sys
doc = json.load(open(sys.argv[1], encoding='utf-8'))
assert doc['creationDate'] == '2026-01-01T00:00:01.000Z', doc['creationDate']
e = doc['epcisBody']['eventList']
got = [(x['type'], x['action'], x['bizStep'], x.get('disposition'), x.get('parentID'),
        x.get('epcList', x.get('childEPCs'))) for x in e]
item = 'https://id.gs1.org/01/04607012345677/21/5%21%26Xy'
box = 'https://id.gs1.org/00/146000000000000012'
assert got == [('ObjectEvent', 'ADD', 'commissioning', 'active', None, [item, item + '2']),
               ('ObjectEvent', 'ADD', 'commissioning', 'active', None, [item + '3']),
               ('AggregationEvent', 'ADD', 'packing', None, box, [item, item + '2']),
               ('AggregationEvent', 'DELETE', 'unpacking', None, box, [item]),
               ('ObjectEvent', 'DELETE', 'decommissioning', 'inactive', None, [item])], got
assert e[0]['eventTime'] == '2026-01-01T03:00:00.123+03:00' and e[0]['eventTimeZoneOffset'] == '+03:00'
assert e[1]['eventTime'] == '2025-12-31T18:30:00.123-05:30' and e[1]['eventTimeZoneOffset'] == '-05:30'
assert e[0]['ilmd'] == {'cbvmda:lotNumber': 'ЛОТ-1', 'cbvmda:itemExpirationDate': '2027-06-30'}, e[0]['ilmd']
assert 'ilmd' not in e[1] and 'readPoint' not in e[1] and 'ilmd' not in e[2]
assert e[2]['readPoint'] == {'id': 'urn:epc:id:sgln:4600000.00001.1'}
assert e[2]['bizLocation'] == {'id': 'https://plant.example/line/1'}
)PY";
        // A failed assert ends Python with a non-zero status, which fails the comparison.
        QCOMPARE(TestEnvironment::runPython(check, {path}), 0);
    }

    void split_keeps_every_event_in_order()
    {
        std::vector<EpcisEvent> events;
        for (int i = 0; i < 7; ++i) {
            events.push_back(make_event(EpcisEvent::Kind::Commissioning,
                                   {"https://id.gs1.org/01/04607012345677/21/S" + QString::number(i)}));
            // Distinct ids let one event be traced into its part; the index must stay a single
            // digit to keep the UUID's length.
            events.back().event_id = "urn:uuid:00000000-0000-5000-8000-00000000000" + QString::number(i);
        }
        const QByteArray whole = EpcisDocument::to_bytes(events, 1767225601000);
        QCOMPARE(EpcisDocument::event_count(whole), 7);
        const QList<QByteArray> parts = EpcisDocument::split(whole, 3);
        // Must come before parts[2] is read below: a failed QCOMPARE leaves the test function.
        QCOMPARE(parts.size(), 3);
        const QString folder = TestEnvironment::freshDir("split");
        QStringList paths;
        QList<int> counts;
        for (int i = 0; i < parts.size(); ++i) {
            counts << EpcisDocument::event_count(parts[i]);
            paths << folder + QString("/part%1.json").arg(i);
            QCOMPARE(TestEnvironment::writeFile(paths.back(), parts[i]), QString());
        }
        // Seven events in threes give 0-2, 3-5 and 6. The parentheses keep the macro from taking
        // the commas as argument separators.
        QCOMPARE(counts, (QList<int>{3, 3, 1}));
        // Each part has to be a valid document by itself, not just a slice of the list.
        QCOMPARE(epcisValidationErrors(paths), QString());
        QVERIFY(parts[2].contains("00000000-0000-5000-8000-000000000006"));
        QVERIFY(EpcisDocument::split("not json", 3).isEmpty());
        // Valid JSON without an event list counts as -1, which keeps it apart from a count of
        // events.
        QCOMPARE(EpcisDocument::event_count("{}"), -1);
    }
};

TESSARIN_TEST_MAIN(TestEpcisDocument)
#include "tst_epcisdocument.moc"
