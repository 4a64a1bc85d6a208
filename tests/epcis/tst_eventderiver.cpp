// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QMap>
#include <QSet>
#include <QtTest>

#include "TestEnvironment.h"
#include "epcis/EventDeriver.h"
#include "epcis/Gs1Code.h"
#include "RecordStream.h"

using Json = nlohmann::ordered_json;
using namespace RecordStream;

namespace {

// "commissioning S1 S2", "packing A: S1 S2 S3": what an event says, by the
// short names of its codes and box.
QString describe(const EpcisEvent &event)
{
    static const QHash<QString, QString> boxes{{Gs1Code::box_uri(A, {}).value(), "A"},
                                               {Gs1Code::box_uri(B, {}).value(), "B"},
                                               {Gs1Code::box_uri(C, {}).value(), "C"}};
    static const char *const kinds[] = {"commissioning", "decommissioning", "packing", "unpacking"};
    QString text = kinds[static_cast<int>(event.kind)];
    if (!event.parent.isEmpty())
        text += " " + boxes.value(event.parent, event.parent) + ":";
    for (const QString &uri : event.epcs)
        text += " " + uri.section('/', -1);
    return text;
}

QStringList describe(const std::vector<EpcisEvent> &events)
{
    QStringList list;
    for (const EpcisEvent &event : events)
        list << describe(event);
    return list;
}

std::vector<EpcisEvent> derive(EventDeriver &deriver, const Stream &stream, size_t from = 0,
                               size_t to = size_t(-1))
{
    for (size_t i = from; i < stream.records.size() && i < to; ++i) {
        QString error;
        if (!deriver.take(stream.records[i], &error))
            qWarning("record %zu: %s", i + 1, qPrintable(error));
    }
    return deriver.take_events();
}

// What the site holds after the events, in order: the commissioned codes
// (short names) and each packed box's packs.
struct SiteView
{
    QSet<QString> commissioned;
    QMap<QString, QSet<QString>> packed;
    bool operator==(const SiteView &o) const { return commissioned == o.commissioned && packed == o.packed; }
};

void apply_events(SiteView *site, const std::vector<EpcisEvent> &events)
{
    for (const EpcisEvent &event : events) {
        for (const QString &uri : event.epcs) {
            const QString name = uri.section('/', -1);
            switch (event.kind) {
            case EpcisEvent::Kind::Commissioning:
                site->commissioned.insert(name);
                break;
            case EpcisEvent::Kind::Decommissioning:
                site->commissioned.remove(name);
                break;
            case EpcisEvent::Kind::Packing:
                site->packed[event.parent].insert(name);
                break;
            case EpcisEvent::Kind::Unpacking:
                site->packed[event.parent].remove(name);
                if (site->packed[event.parent].isEmpty())
                    site->packed.remove(event.parent);
                break;
            }
        }
    }
}

} // namespace

// The events derived from the journal's records of a batch.
class TestEventDeriver : public QObject
{
    Q_OBJECT

    static EventDeriver fresh(const EventSettings &settings = {})
    {
        EventDeriver deriver("line-1/batch-0001", settings);
        deriver.begin(0, 0, 0, {}, first_box_state(A, 3));
        return deriver;
    }

private Q_SLOTS:
    void batch_with_boxes_and_removals()
    {
        const Stream s = batch_with_removals();
        EventDeriver deriver = fresh();
        const std::vector<EpcisEvent> events = derive(deriver, s);
        const QStringList expected{
            "commissioning S1 S2 S3",
            "packing A: S1 S2 S3",
            "commissioning S4 S6",
            "packing B: S4 S6",
            "commissioning S7",
            // S7 was in the current box, never packed: it only leaves the batch.
            "decommissioning S7",
            // Box A taken out whole: its packs leave it, then the batch.
            "unpacking A: S1 S2 S3",
            "decommissioning S1 S2 S3",
        };
        QCOMPARE(describe(events), expected);

        QSet<QString> ids;
        for (const EpcisEvent &event : events) {
            QVERIFY2(event.event_id.startsWith("urn:uuid:"), qPrintable(event.event_id));
            ids.insert(event.event_id);
            QCOMPARE(event.utc_offset_minutes, 180);
        }
        QCOMPARE(ids.size(), int(events.size()));
        // The packing event carries the time of the change that completed
        // the box, after the commissioning of its last pack.
        QCOMPARE(events[1].time_ms, s.records[5].utc_ms);
        QVERIFY(events[0].time_ms <= events[1].time_ms);

        const EventDeriver::Counts counts = deriver.counts();
        QCOMPARE(counts.codes_commissioned, 2); // S4 and S6 are all that is left
        QCOMPARE(counts.codes_decommissioned, 4);
        QCOMPARE(counts.codes_not_exported, 1);
        QCOMPARE(counts.boxes_packed, 1);
    }

    void same_records_same_identities()
    {
        const Stream s = batch_with_removals();
        EventDeriver first = fresh();
        EventDeriver second = fresh();
        const std::vector<EpcisEvent> a = derive(first, s);
        const std::vector<EpcisEvent> b = derive(second, s);
        QCOMPARE(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            QCOMPARE(a[i].event_id, b[i].event_id);
        // Another batch of the same line never shares one.
        EventDeriver other("line-1/batch-0002", {});
        other.begin(0, 0, 0, {}, first_box_state(A, 3));
        QVERIFY(derive(other, s).front().event_id != a.front().event_id);
    }

    // A feed that restarts from its saved state, at whatever record it saved
    // it, goes on with exactly the events of one that never stopped.
    void restart_from_saved_state_data()
    {
        QTest::addColumn<int>("split");
        const int total = int(batch_with_removals().records.size());
        for (int split = 1; split < total; ++split)
            QTest::addRow("after record %d", split) << split;
    }
    void restart_from_saved_state()
    {
        QFETCH(int, split);
        const Stream s = batch_with_removals();
        EventDeriver running = fresh();
        derive(running, s, 0, size_t(split));
        const std::vector<EpcisEvent> expected = derive(running, s, size_t(split));

        EventDeriver before = fresh();
        derive(before, s, 0, size_t(split));
        const Json saved = Json::parse(before.state().dump());
        EventDeriver after("line-1/batch-0001", {});
        QString error;
        QVERIFY2(after.restore(saved, &error), qPrintable(error));
        QCOMPARE(after.position(), quint64(split));
        const std::vector<EpcisEvent> events = derive(after, s, size_t(split));
        QCOMPARE(describe(events), describe(expected));
        for (size_t i = 0; i < events.size(); ++i)
            QCOMPARE(events[i].event_id, expected[i].event_id);
        QVERIFY(after.counts() == running.counts());
    }

    void box_not_packed_until_full_and_left()
    {
        Stream s;
        s.pack(code("S1"), A, 1, B);
        s.pack(code("S2"), A, 2, B);
        // The operator makes C current before A is full: A keeps its codes,
        // stays available, and is no event.
        s.boxes(C, Json::array({Stream::set(C)}));
        // A box left empty by a second switch is none either.
        s.boxes(A, Json::array());
        EventDeriver deriver = fresh();
        QCOMPARE(describe(derive(deriver, s)), QStringList{"commissioning S1 S2"});
        QCOMPARE(deriver.counts().boxes_packed, 0);
    }

    void box_codes_that_name_nothing_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("packing");
        QTest::addRow("without a prefix: not exported") << "" << "";
        QTest::addRow("with a prefix") << "urn:example:box:" << "packing urn:example:box:K1: S1 S2 S3";
    }
    void box_codes_that_name_nothing()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, packing);
        Stream s;
        s.pack(code("S1"), "K1", 1, B);
        s.pack(code("S2"), "K1", 2, B);
        s.pack(code("S3"), "K1", 3, B);
        s.remove(code("S2"));
        s.boxes(B, Json::array({Stream::gone("K1")}));
        EventSettings settings;
        settings.box_uri_prefix = prefix;
        EventDeriver deriver("line-1/batch-0001", settings);
        deriver.begin(0, 0, 0, {}, first_box_state("K1", 3));
        QStringList expected{"commissioning S1 S2 S3"};
        if (!packing.isEmpty())
            expected << packing << "unpacking urn:example:box:K1: S2" << "decommissioning S2"
                     << "unpacking urn:example:box:K1: S1 S3";
        else
            expected << "decommissioning S2";
        QCOMPARE(describe(derive(deriver, s)), expected);
        QCOMPARE(deriver.counts().boxes_not_exported, 0); // K1 left the box state
    }

    void unknown_box_state_unpacks_nothing()
    {
        Stream s;
        s.pack(code("S1"), A, 1, B);
        s.pack(code("S2"), A, 2, B);
        s.pack(code("S3"), A, 3, B);
        s.push(Json::array({"state", nullptr}));
        // A box change without a state to apply it to is refused, as the
        // journal refuses it; the next whole state is compared with the last
        // one known.
        s.boxes(B, Json::array({Stream::plus(B, code("S4"))}));
        Json whole = first_box_state(B, 3);
        whole["aggregation_mapping"] = Json{{A.toStdString(), Json::array({code("S1").toStdString(),
                                                                            code("S3").toStdString()})},
                                            {B.toStdString(), Json::array()}};
        s.push(Json::array({"state", whole}));
        EventDeriver deriver = fresh();
        for (size_t i = 0; i < s.records.size(); ++i) {
            QString error;
            QCOMPARE(deriver.take(s.records[i], &error), i != 7);
        }
        QCOMPARE(describe(deriver.take_events()),
                 (QStringList{"commissioning S1 S2 S3", "packing A: S1 S2 S3", "unpacking A: S2"}));
        QCOMPARE(deriver.position(), quint64(s.records.size()));
    }

    void groups_are_bounded_and_timed()
    {
        EventSettings settings;
        settings.max_epcs_per_event = 2;
        settings.read_point = "urn:epc:id:sgln:4600000.00001.1";
        settings.lot = "L1";
        Stream s;
        for (const char *serial : {"S1", "S2", "S3", "S4", "S5"})
            s.add(code(serial));
        EventDeriver deriver("line-1/batch-0001", settings);
        const std::vector<EpcisEvent> events = derive(deriver, s);
        QCOMPARE(describe(events), (QStringList{"commissioning S1 S2", "commissioning S3 S4", "commissioning S5"}));
        // A group is as late as its last code; what the settings add rides along.
        QCOMPARE(events[1].time_ms, s.records[3].utc_ms);
        QCOMPARE(events[2].read_point, settings.read_point);
        QCOMPARE(events[2].lot, QString("L1"));
    }

    // The journal let go of records the feed had not kept: comparing the
    // batch as the journal holds it later gives the site what the records
    // between would have, but for codes that left without a box (the state
    // cannot name them: counted).
    void catch_up_gives_what_the_records_between_would_data()
    {
        QTest::addColumn<int>("kept");     // records the deriver had taken
        QTest::addColumn<int>("later");    // records the journal's state is at
        QTest::addColumn<int>("unnamed");  // codes that left without a box meanwhile
        QTest::addRow("boxes filled meanwhile") << 2 << 12 << 0;
        QTest::addRow("packed codes and a box removed meanwhile") << 16 << 23 << 0;
        QTest::addRow("a code of the box being filled removed meanwhile") << 13 << 17 << 1;
        QTest::addRow("a code without a box removed meanwhile") << 24 << 26 << 1;
        QTest::addRow("the whole batch") << 0 << 26 << 0;
        QTest::addRow("nothing between") << 10 << 10 << 0;
    }
    void catch_up_gives_what_the_records_between_would()
    {
        QFETCH(int, kept);
        QFETCH(int, later);
        QFETCH(int, unnamed);
        Stream s = batch_with_removals();
        s.add(code("T1"));
        s.add(code("T2"));
        s.remove(code("T1"));
        QCOMPARE(s.records.size(), size_t(26));

        EventDeriver all = fresh();
        SiteView expected;
        apply_events(&expected, all.take_events());
        apply_events(&expected, derive(all, s, 0, size_t(later)));

        EventDeriver part = fresh();
        SiteView site;
        apply_events(&site, part.take_events());
        apply_events(&site, derive(part, s, 0, size_t(kept)));
        EventDeriver restarted("line-1/batch-0001", {});
        QString error;
        QVERIFY2(restarted.restore(part.state(), &error), qPrintable(error));
        const EventDeriver::CatchUp caught = restarted.catch_up(
            quint64(later), 1767229200000, 180, codes_after(s, size_t(later)), all.state().at("boxes"));
        const std::vector<EpcisEvent> events = restarted.take_events();
        apply_events(&site, events);
        QCOMPARE(caught.left_unnamed, qint64(unnamed));
        QCOMPARE(restarted.position(), quint64(later));
        QCOMPARE((site.commissioned - expected.commissioned).size(), qsizetype(unnamed));
        QVERIFY((expected.commissioned - site.commissioned).isEmpty());
        QCOMPARE(site.packed, expected.packed);
        // Its events have identities of their own, the same when done again.
        EventDeriver again("line-1/batch-0001", {});
        QVERIFY(again.restore(part.state(), &error));
        again.catch_up(quint64(later), 1767229200000, 180, codes_after(s, size_t(later)), all.state().at("boxes"));
        QCOMPARE(describe(again.take_events()), describe(events));
        QSet<QString> ids;
        for (const EpcisEvent &event : events)
            ids.insert(event.event_id);
        QCOMPARE(ids.size(), qsizetype(events.size()));
        // The records after it follow as usual.
        apply_events(&site, derive(restarted, s, size_t(later)));
        apply_events(&expected, derive(all, s, size_t(later)));
        QCOMPARE(site.packed, expected.packed);
    }

    void begin_mid_batch_sends_what_the_journal_holds()
    {
        Json state = first_box_state(C, 2);
        state["aggregation_mapping"] = Json{{A.toStdString(), Json::array({code("S1").toStdString(),
                                                                            code("S2").toStdString()})},
                                            {B.toStdString(), Json::array({code("S3").toStdString()})},
                                            {C.toStdString(), Json::array({code("S4").toStdString(),
                                                                            code("S5").toStdString()})}};
        EventDeriver deriver("line-1/batch-0001", {});
        deriver.begin(40, 1767225600000, 180, {code("S1"), code("S2"), code("S3"), code("S4"), code("S5")}, state);
        // B is not full and C is still being filled: only A is complete.
        QCOMPARE(describe(deriver.take_events()), (QStringList{"commissioning S1 S2 S3 S4 S5", "packing A: S1 S2"}));
        QCOMPARE(deriver.position(), quint64(40));
        Stream s;
        s.push(Json::array({"add", "x"}));
        s.records.back().number = 40;
        QString error;
        QVERIFY(!deriver.take(s.records.back(), &error));
    }

    // One item spelled two ways (a reader's prefix, <GS> for 0x1D) is one
    // EPC: commissioned once, the repeats counted, decommissioned only when
    // its last spelling leaves; also across a restart from the saved state.
    void one_item_spelled_two_ways_is_commissioned_once()
    {
        const QString plain = code("S1");
        QString stand_in = plain;
        stand_in.replace(QChar(0x1d), "<GS>");
        const QString prefixed = "]d2" + plain;
        Stream s;
        s.add(plain);
        s.add(stand_in);
        s.add(code("S2"));
        EventDeriver deriver("line-1/batch-0001", {});
        deriver.begin(0, 0, 0, {}, first_box_state(A, 3));
        QCOMPARE(describe(derive(deriver, s)), (QStringList{"commissioning S1 S2"}));
        QCOMPARE(deriver.counts().codes_repeated, 1);
        QCOMPARE(deriver.counts().codes_commissioned, 2);

        EventDeriver restarted("line-1/batch-0001", {});
        QString error;
        QVERIFY2(restarted.restore(deriver.state(), &error), qPrintable(error));
        s.add(prefixed);
        s.remove(plain);
        s.remove(stand_in);
        s.remove(prefixed);
        QCOMPARE(describe(derive(restarted, s, 3, 4)), QStringList());
        QCOMPARE(restarted.counts().codes_repeated, 2);
        QCOMPARE(describe(derive(restarted, s, 4, 6)), QStringList());
        QCOMPARE(restarted.counts().codes_repeated, 0);
        QCOMPARE(restarted.counts().codes_commissioned, 2);
        QCOMPARE(describe(derive(restarted, s, 6)), (QStringList{"decommissioning S1"}));
        QCOMPARE(restarted.counts().codes_commissioned, 1);
    }

    // A baseline is cut into events of at most 1,000 codes: each its own
    // identity, the same again when derived again.
    void baseline_events_have_their_own_identities()
    {
        QStringList codes;
        for (int i = 0; i < 2500; ++i)
            codes << code("B" + QString::number(i));
        const auto ids_of = [&codes] {
            EventDeriver deriver("line-1/batch-0001", {});
            deriver.begin(7, 1767225600000, 180, codes, first_box_state(A, 3));
            QStringList ids;
            QList<int> sizes;
            for (const EpcisEvent &event : deriver.take_events()) {
                ids << event.event_id;
                sizes << int(event.epcs.size());
            }
            return std::pair{ids, sizes};
        };
        const auto [ids, sizes] = ids_of();
        QCOMPARE(sizes, (QList<int>{1000, 1000, 500}));
        QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), 3);
        QCOMPARE(ids_of().first, ids);
    }
};

TESSARIN_TEST_MAIN(TestEventDeriver)
#include "tst_eventderiver.moc"
