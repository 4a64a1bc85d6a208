// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include "CaptureTestServer.h"
#include "EpcisValidation.h"
#include "ModbusTestServer.h"
#include "RecordStream.h"
#include "TestEnvironment.h"
#include "epcis/EpcisFeed.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace RecordStream;

namespace {

const QString kIdentity = "2026-01-01T03:00:00.000123|0001";
const QString kReadPoint = "urn:epc:id:sgln:4600000.00001.1";

FeedBaseline fresh_journal()
{
    FeedBaseline baseline;
    baseline.box_state = first_box_state(A, 3);
    return baseline;
}

// The batch with boxes and removals, then codes without a box, in chunks
// that each become one document.
std::vector<std::vector<Record>> chunks()
{
    Stream s = batch_with_removals();
    const size_t boxed = s.records.size();
    for (int i = 1; i <= 12; ++i)
        s.add(code("T" + QString::number(i)));
    const size_t cuts[] = {6, 14, boxed, boxed + 6, s.records.size()};
    std::vector<std::vector<Record>> parts;
    size_t from = 0;
    for (size_t cut : cuts) {
        parts.emplace_back(s.records.begin() + from, s.records.begin() + cut);
        from = cut;
    }
    return parts;
}

// The identities a feed that never stopped gives these chunks.
QStringList expected_ids(const std::vector<std::vector<Record>> &parts, const QStringList &baseline = {})
{
    EventSettings settings;
    settings.read_point = kReadPoint;
    EventDeriver deriver(kIdentity + "|" + kReadPoint, settings);
    deriver.begin(0, 0, 0, baseline, first_box_state(A, 3));
    QStringList ids;
    for (const EpcisEvent &event : deriver.take_events())
        ids << event.event_id;
    for (const auto &part : parts) {
        for (const Record &record : part)
            deriver.take(record, nullptr);
        for (const EpcisEvent &event : deriver.take_events())
            ids << event.event_id;
    }
    return ids;
}

quint64 last_record(const std::vector<std::vector<Record>> &parts)
{
    return parts.back().back().number;
}

QStringList without_repeats(const QStringList &ids)
{
    QStringList once;
    for (const QString &id : ids)
        if (!once.contains(id))
            once << id;
    return once;
}

// What a repository that de-duplicates by identity keeps of the documents it
// accepted: the first occurrence of each eventID counts, and a later one must
// carry the same content. Gives the commissioned EPCs over those first
// occurrences, in order, and what broke the rule.
struct ReceiverView
{
    QStringList ids;          // first occurrences, in order
    QStringList commissioned;
    QString error;
};

ReceiverView receiver_view(const QStringList &documents)
{
    ReceiverView view;
    QHash<QString, std::string> content;
    for (const QString &file : documents) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) {
            view.error += "cannot read " + file + "\n";
            continue;
        }
        const auto doc = nlohmann::json::parse(f.readAll().toStdString());
        qsizetype packs = 0;
        for (const auto &event : doc["epcisBody"]["eventList"]) {
            const QString id = QString::fromStdString(event["eventID"].get<std::string>());
            const std::string dump = event.dump();
            const auto list = event.contains("epcList") ? event["epcList"] : event["childEPCs"];
            packs += qsizetype(list.size());
            if (content.contains(id)) {
                if (content[id] != dump)
                    view.error += "eventID " + id + " with other content\n";
                continue;
            }
            content.insert(id, dump);
            view.ids << id;
            if (event["bizStep"] == "commissioning")
                for (const auto &epc : list)
                    view.commissioned << QString::fromStdString(epc.get<std::string>());
        }
        if (packs > 1000)
            view.error += QString("%1 packs in %2\n").arg(packs).arg(file);
    }
    return view;
}

} // namespace

// The feed from the journal's records to the repository, on its own thread.
class TestEpcisFeed : public QObject
{
    Q_OBJECT

    QString outbox;
    QStringList lines;

    EpcisSettings http_settings(const QString &url) const
    {
        EpcisSettings settings;
        settings.enabled = true;
        settings.url = url;
        settings.timeout_s = 2;
        settings.outbox = outbox;
        settings.events.read_point = kReadPoint;
        return settings;
    }

    void watch(EpcisFeed &feed)
    {
        QObject::connect(&feed, &EpcisFeed::event_line, &feed, [this](const QString &line) { lines << line; });
    }

    // Hands the chunks over one by one, each closed into its document.
    static void hand_over(EpcisFeed &feed, const std::vector<std::vector<Record>> &parts, size_t from = 0,
                          size_t to = size_t(-1))
    {
        QSignalSpy outboxed(&feed, &EpcisFeed::document_outboxed);
        for (size_t i = from; i < parts.size() && i < to; ++i) {
            const int before = outboxed.size();
            feed.take(kIdentity, parts[i]);
            QTRY_VERIFY_WITH_TIMEOUT(outboxed.size() > before, 5000);
        }
    }

    // The feed started against the repository, a batch begun and every
    // chunk handed over, each closed into its document.
    void send_batch(EpcisFeed &feed, const QString &url, const FeedBaseline &start = fresh_journal())
    {
        watch(feed);
        feed.start(http_settings(url));
        QVERIFY(feed.begin_batch(kIdentity, start).ok);
        hand_over(feed, chunks());
    }

    int count_lines(const QString &start) const
    {
        int n = 0;
        for (const QString &line : lines)
            n += line.startsWith(start);
        return n;
    }

private Q_SLOTS:
    void init()
    {
        outbox = TestEnvironment::freshDir(QString("outbox-") + QTest::currentTestFunction());
        lines.clear();
    }

    void batch_reaches_the_repository()
    {
        CaptureTestServer server;
        QVERIFY2(server.start({}), qPrintable(server.error()));
        EpcisFeed feed;
        watch(feed);
        feed.start(http_settings(server.base_url()));
        const FeedStart start = feed.begin_batch(kIdentity, fresh_journal());
        QVERIFY2(start.ok, qPrintable(start.error));
        QCOMPARE(start.position, quint64(0));
        const auto parts = chunks();
        hand_over(feed, parts);
        const std::optional<FeedReport> report = feed.finish_batch(kIdentity, last_record(parts));
        QVERIFY(report && report->complete);
        QTRY_COMPARE_WITH_TIMEOUT(feed.pending_documents(), 0, 10000);

        QCOMPARE(server.accepted_event_ids(), expected_ids(parts));
        QCOMPARE(epcisValidationErrors(server.accepted_documents()), QString());
        QCOMPARE(report->counts.codes_commissioned, 14);
        QCOMPARE(report->counts.boxes_packed, 1);
        QCOMPARE(report->counts.codes_not_exported, 1);
        QCOMPARE(report->documents.documents, qint64(parts.size()));
        QCOMPARE(lines.value(0), "EPCIS: выгрузка в " + server.base_url() + "/capture, исходящие: "
                                     + QDir::toNativeSeparators(outbox + "/Исходящие"));
        const FeedReport after = *feed.finish_batch(kIdentity, last_record(parts));
        QCOMPARE(after.documents.delivered(), qint64(parts.size()));
        QCOMPARE(EpcisFeed::reconciliation_text(after),
                 QString("EPCIS: введено в оборот кодов: 14, упаковано коробов: 1, кодов не выгружено: 1, "
                         "документов доставлено: 5, ожидают отправки: 0, выведено из оборота: 4"));
        QCOMPARE(count_lines("EPCIS: доставка"), 0);
    }

    // The site's view, by its own rule (one eventID, one content; codes
    // counted over the first occurrence of each), whatever stands between.
    void site_receives_every_code_once_data()
    {
        QTest::addColumn<int>("baseline");        // codes the journal held when the feed began
        QTest::addColumn<QStringList>("answers"); // the repository's first answers
        QTest::addColumn<int>("limit");           // events per capture
        QTest::addColumn<QString>("line");        // a line the event log must have
        QTest::addRow("baseline of 2,500 codes") << 2500 << QStringList() << 0 << "";
        QTest::addRow("302 to a page answering 200")
            << 0 << QStringList{"302"} << 0 << "EPCIS: доставка не удается (HTTP 302: переадресация на ";
        QTest::addRow("409 to a resent part after a mid-document failure")
            << 0 << QStringList{"201", "lost", "lost", "201", "500"} << 1 << "EPCIS: доставка не удается";
        QTest::addRow("a failed poll of a job that then succeeds") << 0 << QStringList{"202-flaky"} << 0 << "";
    }
    void site_receives_every_code_once()
    {
        QFETCH(int, baseline);
        QFETCH(QStringList, answers);
        QFETCH(int, limit);
        QFETCH(QString, line);
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.answers = answers;
        options.fallback = "201";
        options.limit = limit;
        options.dedupe = true;
        QVERIFY2(server.start(options), qPrintable(server.error()));
        EpcisFeed feed;
        FeedBaseline start = fresh_journal();
        for (int i = 0; i < baseline; ++i)
            start.codes << code(QString("B%1").arg(i, 5, 10, QChar('0')));
        const auto parts = chunks();
        send_batch(feed, server.base_url(), start);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(feed.finish_batch(kIdentity, last_record(parts))->complete);
        QTRY_COMPARE_WITH_TIMEOUT(feed.pending_documents(), 0, 30000);

        const ReceiverView view = receiver_view(server.accepted_documents());
        QCOMPARE(view.error, QString());
        QCOMPARE(view.ids, expected_ids(parts, start.codes));
        // The baseline's codes, S1-S4, S6, S7 and T1-T12, each once.
        QCOMPARE(view.commissioned.size(), baseline + 18);
        QCOMPARE(QSet<QString>(view.commissioned.cbegin(), view.commissioned.cend()).size(), baseline + 18);
        QCOMPARE(epcisValidationErrors(server.accepted_documents()), QString());
        int known = 0;
        for (const QJsonObject &request : server.requests()) {
            QCOMPARE(request.value("conflicts").toArray().size(), 0);
            known += request.value("status").toInt() == 409;
        }
        // A part whose answer was lost is sent again and answered 409.
        if (answers.contains("lost"))
            QVERIFY(known > 0);
        if (!line.isEmpty())
            QTRY_VERIFY2_WITH_TIMEOUT(count_lines(line) >= 1, qPrintable(lines.join('\n')), 5000);
        QCOMPARE(QDir(outbox + "/Отклоненные").entryList(QDir::Files), QStringList());
    }

    void failing_delivery_is_told_once_and_recovers()
    {
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.answers = QStringList{"500", "503", "500"};
        options.fallback = "201";
        QVERIFY2(server.start(options), qPrintable(server.error()));
        EpcisFeed feed;
        const auto parts = chunks();
        send_batch(feed, server.base_url());
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(feed.pending_documents(), 0, 20000);
        QCOMPARE(server.accepted_event_ids(), expected_ids(parts));
        QCOMPARE(count_lines("EPCIS: доставка не удается (HTTP 500"), 1);
        QCOMPARE(count_lines("EPCIS: доставка не удается"), 1);
        QCOMPARE(count_lines("EPCIS: доставка восстановлена"), 1);
    }

    // Only what the repository refuses is set aside, and its codes are
    // counted as not delivered.
    void refused_events_are_set_aside()
    {
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.fallback = "202";
        options.refuse_epc = "/21/T9";
        QVERIFY2(server.start(options), qPrintable(server.error()));
        EpcisFeed feed;
        const auto parts = chunks();
        send_batch(feed, server.base_url());
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(feed.pending_documents(), 0, 10000);
        const QStringList refused = QDir(outbox + "/Отклоненные").entryList(QDir::Files);
        QCOMPARE(refused.size(), 2);
        QVERIFY(refused[0].endsWith(".json"));
        QCOMPARE(refused[1], refused[0] + ".answer.txt");
        QFile answer(outbox + "/Отклоненные/" + refused[1]);
        QVERIFY(answer.open(QIODevice::ReadOnly));
        QVERIFY(answer.readAll().contains("an EPC this repository does not take"));
        // The feed's lines come through the window's event loop.
        QTRY_COMPARE_WITH_TIMEOUT(count_lines("EPCIS: документ отклонен сервером (HTTP 400"), 1, 5000);
        QVERIFY2(lines.filter("кодов не доставлено: 6").size() == 1, qPrintable(lines.join('\n')));
        // The others went on: every event but the one of T7-T12 arrived.
        QStringList expected = expected_ids(parts);
        expected.removeLast();
        QCOMPARE(server.accepted_event_ids(), expected);
        const FeedReport report = *feed.finish_batch(kIdentity, last_record(parts));
        QCOMPARE(report.documents.refused, 1);
        QCOMPARE(report.documents.refused_codes, 6);
        QCOMPARE(report.documents.delivered(), qint64(parts.size()));
        const QString text = EpcisFeed::reconciliation_text(report);
        QVERIFY2(text.startsWith("EPCIS: введено в оборот кодов: 8,"), qPrintable(text));
        QVERIFY2(text.endsWith(", отклонено: 1, кодов не доставлено (отклонены): 6"), qPrintable(text));
    }

    // A document the repository answers with its own internal error every
    // time does not hold up the ones after it for ever.
    void document_failing_with_500_is_set_aside()
    {
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.answers = QStringList(FeedWorker::kMaxServerFaults + 1, "500");
        options.fallback = "201";
        QVERIFY2(server.start(options), qPrintable(server.error()));
        EpcisFeed feed;
        const auto parts = chunks();
        send_batch(feed, server.base_url());
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(feed.pending_documents(), 0, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(count_lines(QString("EPCIS: документ отклонен сервером (%1 раз подряд: HTTP 500")
                                                  .arg(FeedWorker::kMaxServerFaults + 1)),
                                  1, 5000);
        QCOMPARE(QDir(outbox + "/Отклоненные").entryList({"*.json"}, QDir::Files).size(), 1);
        // Every other document arrived.
        const QStringList accepted = server.accepted_event_ids();
        const QStringList expected = expected_ids(parts);
        QVERIFY(!accepted.isEmpty());
        QCOMPARE(accepted, expected.mid(expected.size() - accepted.size()));
        QCOMPARE(feed.finish_batch(kIdentity, last_record(parts))->documents.refused, 1);
    }

    // A feed stopped at any point (as by a crash: nothing is finished) and
    // started again delivers every event, once or again under its identity.
    void restart_delivers_everything_data()
    {
        QTest::addColumn<int>("stop_after");     // chunks handed before the stop
        QTest::addColumn<bool>("deliver_before"); // the repository up before the stop
        QTest::addColumn<bool>("old_checkpoint"); // checkpoint behind the outbox
        QTest::addColumn<int>("torn_log");        // bytes a power cut took off the record log's end
        QTest::addRow("documents waiting, repository was down") << 5 << false << false << 0;
        QTest::addRow("mid-batch, repository up") << 3 << true << false << 0;
        QTest::addRow("mid-batch, repository was down") << 2 << false << false << 0;
        QTest::addRow("checkpoint behind the outbox") << 4 << false << true << 0;
        QTest::addRow("record log torn in its last line") << 4 << false << false << 7;
    }
    void restart_delivers_everything()
    {
        QFETCH(int, stop_after);
        QFETCH(bool, deliver_before);
        QFETCH(bool, old_checkpoint);
        QFETCH(int, torn_log);
        const auto parts = chunks();
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.fallback = "201";
        QVERIFY2(server.start(options), qPrintable(server.error()));
        const QString down = QString("http://127.0.0.1:%1").arg(ModbusTestServer::free_port());
        const QString checkpoint = outbox + "/Состояние/" + EpcisOutbox::batch_tag(kIdentity) + ".checkpoint.json";
        {
            EpcisFeed feed;
            feed.start(http_settings(deliver_before ? server.base_url() : down));
            QVERIFY(feed.begin_batch(kIdentity, fresh_journal()).ok);
            hand_over(feed, parts, 0, 1);
            if (old_checkpoint)
                QVERIFY(QFile::copy(checkpoint, checkpoint + ".old"));
            hand_over(feed, parts, 1, size_t(stop_after));
            // Records of the next chunk taken, but not yet in a document.
            if (size_t(stop_after) < parts.size())
                feed.take(kIdentity, parts[size_t(stop_after)]);
            feed.stop();
        }
        if (old_checkpoint) {
            QFile::remove(checkpoint);
            QVERIFY(QFile::rename(checkpoint + ".old", checkpoint));
        }
        if (torn_log > 0) {
            QFile log(outbox + "/Состояние/" + EpcisOutbox::batch_tag(kIdentity) + ".records");
            QVERIFY(log.size() > torn_log);
            QVERIFY(log.resize(log.size() - torn_log));
        }

        EpcisFeed feed;
        watch(feed);
        feed.start(http_settings(server.base_url()));
        const FeedStart resume = feed.begin_batch(kIdentity, fresh_journal());
        QVERIFY(resume.ok);
        // The journal hands over its records after the position the feed
        // names, as they came: those already in documents are derived again
        // without a document, each later chunk makes its own.
        QSignalSpy outboxed(&feed, &EpcisFeed::document_outboxed);
        for (size_t i = 0; i < parts.size(); ++i) {
            std::vector<Record> part;
            for (const Record &record : parts[i])
                if (record.number > resume.position)
                    part.push_back(record);
            if (part.empty())
                continue;
            const int before = outboxed.size();
            feed.take(kIdentity, part);
            if (i >= size_t(stop_after))
                QTRY_VERIFY_WITH_TIMEOUT(outboxed.size() > before, 5000);
        }
        QVERIFY(feed.finish_batch(kIdentity, last_record(parts))->complete);
        QTRY_COMPARE_WITH_TIMEOUT(feed.pending_documents(), 0, 10000);

        // Every event the records give, and nothing else; one delivered more
        // than once carries the same identity and content. The records taken
        // but in no document at the stop are in the feed's record log: their
        // events may go out together with the next chunk's.
        const QStringList accepted = without_repeats(server.accepted_event_ids());
        std::vector<std::vector<Record>> joined = parts;
        if (size_t(stop_after) + 1 < joined.size()) {
            auto &next = joined[size_t(stop_after) + 1];
            next.insert(next.begin(), joined[size_t(stop_after)].begin(), joined[size_t(stop_after)].end());
            joined.erase(joined.begin() + stop_after);
        }
        if (accepted != expected_ids(joined))
            QCOMPARE(accepted, expected_ids(parts));
        QCOMPARE(receiver_view(server.accepted_documents()).error, QString());
        QCOMPARE(epcisValidationErrors(server.accepted_documents()), QString());
        QSet<QString> seen;
        QStringList commissioned;
        for (const QString &file : server.accepted_documents()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const auto doc = nlohmann::json::parse(f.readAll().toStdString());
            for (const auto &event : doc["epcisBody"]["eventList"]) {
                const QString id = QString::fromStdString(event["eventID"].get<std::string>());
                if (seen.contains(id))
                    continue;
                seen.insert(id);
                if (event["bizStep"] == "commissioning")
                    for (const auto &epc : event["epcList"])
                        commissioned << QString::fromStdString(epc.get<std::string>());
            }
        }
        // S1-S4, S6, S7 and T1-T12, each commissioned once.
        QCOMPARE(commissioned.size(), 18);
        commissioned.removeDuplicates();
        QCOMPARE(commissioned.size(), 18);
    }

    // The journal let go of records the feed had not kept (its disk failed
    // for a long while): the next start compares the feed's state with the
    // batch as the journal holds it, says so, and the site ends up with the
    // batch's codes once, the ones that left unpacked and decommissioned.
    void records_the_journal_let_go_are_caught_up_from_it()
    {
        const auto parts = chunks();
        CaptureTestServer server;
        QVERIFY2(server.start({}), qPrintable(server.error()));
        {
            EpcisFeed feed;
            feed.start(http_settings(server.base_url()));
            QSignalSpy kept(&feed, &EpcisFeed::checkpointed);
            QVERIFY(feed.begin_batch(kIdentity, fresh_journal()).ok);
            hand_over(feed, parts, 0, 1);
            QTRY_VERIFY_WITH_TIMEOUT(kept.last().at(1).toULongLong() == parts[0].back().number, 2000);
            QTRY_COMPARE_WITH_TIMEOUT(feed.pending_documents(), 0, 10000);
            feed.stop();
        }
        // The journal at its last record, holding none of those before it.
        EventDeriver whole(kIdentity, {});
        whole.begin(0, 0, 0, {}, first_box_state(A, 3));
        Stream all;
        for (const auto &part : parts)
            for (const Record &record : part) {
                whole.take(record, nullptr);
                all.records.push_back(record);
            }
        FeedBaseline journal;
        journal.position = last_record(parts);
        journal.kept_after = journal.position;
        journal.codes = codes_after(all, all.records.size());
        journal.box_state = whole.state().at("boxes");

        EpcisFeed feed;
        watch(feed);
        feed.start(http_settings(server.base_url()));
        const FeedStart start = feed.begin_batch(kIdentity, journal);
        QVERIFY2(start.ok, qPrintable(start.error));
        QCOMPARE(start.position, last_record(parts));
        QTRY_COMPARE_WITH_TIMEOUT(count_lines(QString("EPCIS: записи бекапа 7–%1 не сохранены выгрузкой, партия сверена с бекапом: "
                                     "введено в оборот кодов: 14, выведено из оборота: 3, ушли из партии без "
                                     "вывода из оборота: 0")
                                 .arg(last_record(parts))),
                                  1, 5000);
        const std::optional<FeedReport> report = feed.finish_batch(kIdentity, last_record(parts));
        QVERIFY(report && report->complete);
        QCOMPARE(report->counts.codes_commissioned, 14);
        QTRY_COMPARE_WITH_TIMEOUT(feed.pending_documents(), 0, 10000);
        const ReceiverView site = receiver_view(server.accepted_documents());
        QCOMPARE(site.error, QString());
        QCOMPARE(site.commissioned.size(), 17); // S1-S3 (then decommissioned), S4, S6, T1-T12
        QCOMPARE(epcisValidationErrors(server.accepted_documents()), QString());
    }


    // A long batch: the journal may let go of every record within a
    // fraction of a second of handing it over, and the whole state is not
    // written again for every document but only as often as the records
    // since it add up to its size.
    void state_writing_grows_with_what_changed()
    {
        const QString state = outbox + "/Состояние/" + EpcisOutbox::batch_tag(kIdentity);
        EpcisFeed feed;
        // The destination away: documents wait, which changes nothing here.
        feed.start(http_settings(QString("http://127.0.0.1:%1").arg(ModbusTestServer::free_port())));
        QVERIFY(feed.begin_batch(kIdentity, fresh_journal()).ok);
        QSignalSpy kept(&feed, &EpcisFeed::checkpointed);
        Stream s;
        qint64 checkpoint_bytes = 0; // the checkpoints written, as far as seen
        qint64 log_bytes = 0;        // what the record log grew by
        qint64 last_log = QFileInfo(state + ".records").size();
        std::pair<qint64, QDateTime> last_checkpoint;
        int checkpoints = 0;
        for (int chunk = 0; chunk < 60; ++chunk) {
            const size_t from = s.records.size();
            for (int i = 0; i < 500; ++i)
                s.add(code(QString("L%1").arg(chunk * 500 + i)));
            feed.take(kIdentity, std::vector<Record>(s.records.begin() + from, s.records.end()));
            const quint64 last = s.records.back().number;
            QTRY_VERIFY_WITH_TIMEOUT(!kept.isEmpty() && kept.last().at(1).toULongLong() == last, 2000);
            const QFileInfo checkpoint(state + ".checkpoint.json");
            const std::pair<qint64, QDateTime> now{checkpoint.size(), checkpoint.lastModified()};
            if (now != last_checkpoint) {
                checkpoint_bytes += now.first;
                ++checkpoints;
            }
            last_checkpoint = now;
            const qint64 log = QFileInfo(state + ".records").size();
            log_bytes += log >= last_log ? log - last_log : log;
            last_log = log;
        }
        QVERIFY(feed.finish_batch(kIdentity, s.records.back().number)->complete);
        // Each checkpoint was written once the log was about as large as it.
        QVERIFY2(checkpoint_bytes <= log_bytes + 2 * last_checkpoint.first,
                 qPrintable(QString("%1 checkpoints of %2 bytes in all, log %3 bytes, last %4 bytes")
                                .arg(checkpoints)
                                .arg(checkpoint_bytes)
                                .arg(log_bytes)
                                .arg(last_checkpoint.first)));
        QVERIFY2(checkpoints >= 2 && checkpoints <= 20, qPrintable(QString::number(checkpoints)));
    }

    // The state of a batch stays while its journal is there, also when
    // another batch begins; once the journal is gone it is dropped.
    void batches_are_held_while_their_journal_is_there()
    {
        EpcisFeed feed;
        feed.start(http_settings(QString("http://127.0.0.1:%1").arg(ModbusTestServer::free_port())));
        const FeedStart unknown = feed.begin_batch(kIdentity, fresh_journal(), true);
        QVERIFY(!unknown.ok && unknown.unknown);

        const QString folder = TestEnvironment::freshDir("journals");
        FeedBaseline first = fresh_journal();
        first.journal = folder + "/backup_030000.json";
        FeedBaseline second = fresh_journal();
        second.journal = folder + "/backup_040000.json";
        QCOMPARE(TestEnvironment::writeFile(first.journal, "{}"), QString());
        QCOMPARE(TestEnvironment::writeFile(second.journal, "{}"), QString());
        const auto parts = chunks();
        QVERIFY(feed.begin_batch(kIdentity, first).ok);
        feed.take(kIdentity, parts[0]);
        QVERIFY(feed.begin_batch("2026-01-01T04:00:00.000/0002", second).ok);
        QCOMPARE(feed.held_batches()->size(), 2);

        // Back to the first: it goes on from where it was set aside.
        const FeedStart again = feed.begin_batch(kIdentity, first, true);
        QVERIFY(again.ok);
        QCOMPARE(again.position, parts[0].back().number);

        QVERIFY(QFile::remove(second.journal));
        const std::optional<QList<FeedBatch>> held = feed.held_batches();
        QVERIFY(held);
        QCOMPARE(held->size(), 1);
        QCOMPARE(held->first().identity, kIdentity);
        QCOMPARE(held->first().journal, first.journal);
        QVERIFY(feed.begin_batch("2026-01-01T04:00:00.000/0002", second, true).unknown);
    }

#ifdef Q_OS_UNIX
    // A share that hangs: the write never returns, and the feed must hear of
    // it after its timeout rather than wait silently; once the share answers,
    // everything goes.
    void hung_folder_fails_after_the_timeout()
    {
        const QString target = TestEnvironment::freshDir("hung-folder");
        // The first document's temporary file is a pipe nobody reads: opening
        // it for writing blocks, as a write to a dead share does.
        const QString pipe = target + "/00000001_" + EpcisOutbox::batch_tag(kIdentity) + "_1-6.json.tmp";
        QCOMPARE(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        EpcisSettings settings;
        settings.enabled = true;
        settings.transport = EpcisSettings::Transport::Folder;
        settings.folder = target;
        settings.outbox = outbox;
        settings.timeout_s = 1;
        EpcisFeed feed;
        watch(feed);
        feed.start(settings);
        QVERIFY(feed.begin_batch(kIdentity, fresh_journal()).ok);
        const auto parts = chunks();
        hand_over(feed, parts);
        QTRY_COMPARE_WITH_TIMEOUT(count_lines("EPCIS: доставка не удается (папка не отвечает за 1 с"), 1, 5000);
        QCOMPARE(feed.pending_documents(), int(parts.size()));
        // The share answers again.
        const int reader = ::open(QFile::encodeName(pipe).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        // The hung write has its pipe open by now; the writes after it find
        // a plain folder.
        QVERIFY(QFile::remove(pipe));
        QDeadlineTimer deadline(20000);
        while (feed.pending_documents() > 0 && !deadline.hasExpired()) {
            char buffer[4096];
            while (::read(reader, buffer, sizeof buffer) > 0) {
            }
            QTest::qWait(50);
        }
        ::close(reader);
        QCOMPARE(feed.pending_documents(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(count_lines("EPCIS: доставка восстановлена"), 1, 5000);
        QStringList paths;
        for (const QString &file : QDir(target).entryList({"*.json"}, QDir::Files, QDir::Name))
            paths << target + "/" + file;
        QCOMPARE(paths.size(), int(parts.size()));
        QCOMPARE(epcisValidationErrors(paths), QString());
    }
#endif

    // A journal with records whose batch the feed has no state of (switched
    // on mid-batch, `outbox` changed, `Состояние` lost) is sent whole, and
    // the event log says why; once the state is there, nothing more is said.
    void batch_without_state_is_said()
    {
        const QString down = QString("http://127.0.0.1:%1").arg(ModbusTestServer::free_port());
        FeedBaseline start = fresh_journal();
        start.position = 40;
        start.code_chunks = {{code("S1"), code("S2")}, {code("S3")}};
        for (int run = 0; run < 2; ++run) {
            EpcisFeed feed;
            watch(feed);
            feed.start(http_settings(down));
            QVERIFY(feed.begin_batch(kIdentity, start).ok);
            QVERIFY(feed.finish_batch(kIdentity, 40)->complete);
            // The feed's lines come through this thread's event loop, in order.
            QTRY_COMPARE_WITH_TIMEOUT(count_lines("EPCIS: выгрузка в "), run + 1, 5000);
        }
        QCOMPARE(count_lines("EPCIS: состояние выгрузки партии не найдено в " + QDir::toNativeSeparators(outbox)), 1);
        QCOMPARE(lines.filter("партия выгружается заново с записи 40, кодов в ней: 3").size(), 1);
    }

    void folder_transport_and_a_folder_that_is_not_there()
    {
        const QString target = TestEnvironment::freshDir("site-folder") + "/in";
        // A file where the folder should be: nothing can be written there.
        QCOMPARE(TestEnvironment::writeFile(target, "not a folder"), QString());
        EpcisSettings settings;
        settings.enabled = true;
        settings.transport = EpcisSettings::Transport::Folder;
        settings.folder = target;
        settings.outbox = outbox;
        EpcisFeed feed;
        watch(feed);
        feed.start(settings);
        QVERIFY(feed.begin_batch(kIdentity, fresh_journal()).ok);
        const auto parts = chunks();
        hand_over(feed, parts, 0, 2);
        QTRY_COMPARE_WITH_TIMEOUT(count_lines("EPCIS: доставка не удается"), 1, 5000);
        QVERIFY(QFile::remove(target));
        hand_over(feed, parts, 2);
        QTRY_COMPARE_WITH_TIMEOUT(feed.pending_documents(), 0, 15000);
        QCOMPARE(count_lines("EPCIS: доставка восстановлена"), 1);
        const QStringList files = QDir(target).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), int(parts.size()));
        QStringList paths;
        for (const QString &file : files) {
            QVERIFY2(file.endsWith(".json"), qPrintable(file));
            paths << target + "/" + file;
        }
        QCOMPARE(epcisValidationErrors(paths), QString());
    }
};

TESSARIN_TEST_MAIN(TestEpcisFeed)
#include "tst_epcisfeed.moc"
