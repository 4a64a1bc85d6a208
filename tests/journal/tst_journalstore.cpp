// SPDX-License-Identifier: MIT
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif
#include <QtTest>

#include "TestEnvironment.h"
#include "journal/JournalStore.h"

namespace {

QString code(int i)
{
    return QStringLiteral("0104600000000017215%1").arg(i, 8, 10, QLatin1Char('0'));
}

QStringList codes(int from, int to)
{
    QStringList list;
    for (int i = from; i < to; ++i)
        list << code(i);
    return list;
}

bool add(JournalStore &store, int i)
{
    store.document().add_code(code(i));
    return store.commit(JournalStore::Json::array({JournalDocument::add_op(code(i))}), 0, nullptr);
}

// Holds the flusher at its next write to the disk until released, as a disk
// whose flush takes its time would.
struct SlowDisk
{
    QSemaphore entered;
    QSemaphore go_on;
    std::atomic<bool> held{true};

    std::function<void()> hook()
    {
        return [this] {
            if (!held)
                return;
            entered.release();
            go_on.acquire();
        };
    }
    // Lets every write from now on through.
    void release()
    {
        held = false;
        go_on.release(1000);
    }
};

// The journal's files as a power cut at this moment would leave them.
QString snapshot(const QString &path, const QString &name)
{
    const QString folder = TestEnvironment::freshDir(name);
    const QString copy = folder + QStringLiteral("/backup_000000.json");
    QFile::copy(path, copy);
    for (const QString &side : JournalStore::side_files(path)) {
        if (QFile::exists(side))
            QFile::copy(side, copy + side.mid(path.size()));
    }
    return copy;
}

// The codes of the document file alone, side log left aside.
QStringList document_codes(const QString &path)
{
    QFile file(path);
    JournalDocument doc;
    if (!file.open(QIODevice::ReadOnly)
        || !JournalDocument::from_bytes(file.readAll(), JournalJson::Mode::Strict, &doc, nullptr))
        return {QStringLiteral("<not read>")};
    return doc.codes();
}

QStringList loaded_codes(const QString &path)
{
    JournalStore reader;
    if (!reader.load(path, JournalJson::Mode::Strict, nullptr))
        return {QStringLiteral("<not loaded>")};
    return reader.document().codes();
}

} // namespace

class TestJournalStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void changes_queued_during_a_slow_flush_are_saved_together()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("group"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        JournalStore store;
        QVERIFY(store.replace(path, JournalDocument::fresh(1, QStringLiteral("t")), nullptr));
        SlowDisk disk;
        store.set_before_disk_write(disk.hook());
        QStringList acks;
        QVERIFY(add(store, 0));
        store.after_durable([&] { acks << QStringLiteral("0"); });
        QVERIFY(disk.entered.tryAcquire(1, 10000));
        // The flusher is busy with code 0; the line goes on.
        for (int i = 1; i < 50; ++i)
            QVERIFY(add(store, i));
        store.after_durable([&] { acks << QStringLiteral("49"); });
        QCoreApplication::processEvents();
        QVERIFY(acks.isEmpty());
        // A power cut now keeps none of them: none has been acknowledged.
        QCOMPARE(loaded_codes(snapshot(path, QStringLiteral("flushing"))), QStringList());

        disk.release();
        QTRY_COMPARE(acks, (QStringList{QStringLiteral("0"), QStringLiteral("49")}));
        QCOMPARE(loaded_codes(snapshot(path, QStringLiteral("flushed"))), codes(0, 50));
        // Code 0 alone, then the 49 queued behind it in one flush.
        QCOMPARE(store.flush_count(), quint64(2));
    }

    void closing_waits_for_everything_queued()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("finish"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        JournalStore store;
        QVERIFY(store.replace(path, JournalDocument::fresh(1, QStringLiteral("t")), nullptr));
        SlowDisk disk;
        store.set_before_disk_write(disk.hook());
        int acked = 0;
        QVERIFY(add(store, 0));
        QVERIFY(disk.entered.tryAcquire(1, 10000));
        // A fold queued among the changes, as the timer would queue one.
        QVERIFY(add(store, 1));
        QVERIFY(store.fold_now());
        QVERIFY(add(store, 2));
        store.after_durable([&] { ++acked; });
        // Released from elsewhere: finish() holds this thread meanwhile.
        std::thread later([&disk] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            disk.release();
        });
        const bool finished = store.finish(nullptr);
        later.join();
        QVERIFY(finished);
        QCOMPARE(acked, 1);
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("backup_000000.json")});
        QCOMPARE(document_codes(path), codes(0, 3));
    }

    void document_follows_changes_that_keep_coming()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("follow"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        JournalStore store;
        QVERIFY(store.replace(path, JournalDocument::fresh(1, QStringLiteral("t")), nullptr));
        // A change every 20 ms: the line is never quiet for long enough, so
        // only the bound on the delay brings the document up to date.
        constexpr int total = 150;
        int next = 0;
        bool failed = false;
        QTimer line;
        line.setInterval(20);
        QObject::connect(&line, &QTimer::timeout, &line, [&] {
            if (next == total)
                line.stop();
            else
                failed = failed || !add(store, next++);
        });
        line.start();
        QTRY_VERIFY_WITH_TIMEOUT(!document_codes(path).isEmpty() || !line.isActive(), 10000);
        QVERIFY2(line.isActive(), "the document caught up only after the last change");
        const QStringList part = document_codes(path);
        QCOMPARE(part, codes(0, int(part.size())));

        QTRY_VERIFY_WITH_TIMEOUT(!line.isActive(), 20000);
        QVERIFY(!failed);
        QTRY_COMPARE(document_codes(path), codes(0, total));
        QVERIFY(!store.has_unfolded_changes());
        QCOMPARE(loaded_codes(path), codes(0, total));
    }

    void failed_flush_is_retried_and_nothing_is_acknowledged_before()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("failed"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        JournalStore store;
        QVERIFY(store.replace(path, JournalDocument::fresh(1, QStringLiteral("t")), nullptr));
        QVERIFY(add(store, 0));
        store.wait_until_durable();

#ifndef Q_OS_UNIX
        QSKIP("needs a file size limit to make the disk refuse a write");
#else
        // The disk takes no more bytes (a file size limit) for three tries,
        // then is well again.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit unlimited{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        // Whatever the test's outcome, later tests find the disk well.
        const auto restore = qScopeGuard([unlimited] { ::setrlimit(RLIMIT_FSIZE, &unlimited); });
        std::atomic<int> tries{0};
        SlowDisk disk;
        store.set_before_disk_write([&, hold = disk.hook()] {
            rlimit limit = unlimited;
            const int now = ++tries;
            if (now == 1)
                hold(); // until both changes are queued
            if (now <= 3)
                limit.rlim_cur = 1; // no file may grow
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        QStringList events;
        store.flush_failed = [&](const std::vector<int> &kinds, const QString &) {
            for (const int kind : kinds)
                events << QStringLiteral("failed %1").arg(kind);
        };
        store.unsaved = [&](const QString &) { events << QStringLiteral("unsaved"); };
        store.saved_again = [&] { events << QStringLiteral("saved"); };
        store.document().add_code(code(1));
        QVERIFY(store.commit(JournalStore::Json::array({JournalDocument::add_op(code(1))}), 7, nullptr));
        store.after_durable([&] { events << QStringLiteral("ack 1"); });
        QVERIFY(disk.entered.tryAcquire(1, 10000));
        QVERIFY(add(store, 2));
        store.after_durable([&] { events << QStringLiteral("ack 2"); });
        disk.release();
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("saved"), 10000);
        QCOMPARE(events.join(", "), QStringLiteral("failed 7, failed 0, unsaved, ack 1, ack 2, saved"));
        QVERIFY(tries >= 4);
        // The torn tries were cut off: the side log reads back whole.
        QCOMPARE(loaded_codes(snapshot(path, QStringLiteral("after"))), codes(0, 3));
        store.set_before_disk_write({});
        QVERIFY(add(store, 3));
        store.wait_until_durable();
        QCOMPARE(loaded_codes(snapshot(path, QStringLiteral("later"))), codes(0, 4));
#endif
    }

    void fold_never_holds_up_an_acknowledgement()
    {
        // The document's thread is held in the middle of a fold (a big
        // document on a slow disk); changes go on being saved and acknowledged.
        const QString folder = TestEnvironment::freshDir(QStringLiteral("fold_beside"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        JournalStore store;
        QVERIFY(store.replace(path, JournalDocument::fresh(1, QStringLiteral("t")), nullptr));
        SlowDisk folding;
        store.set_before_document_write(folding.hook());
        QVERIFY(add(store, 0));
        QVERIFY(store.fold_now());
        QVERIFY(folding.entered.tryAcquire(1, 10000));
        int acked = 0;
        for (int i = 1; i <= 20; ++i) {
            QVERIFY(add(store, i));
            store.after_durable([&acked] { ++acked; });
        }
        QTRY_COMPARE(acked, 20);
        QVERIFY(store.fold_pending());
        QCOMPARE(loaded_codes(snapshot(path, QStringLiteral("during"))), codes(0, 21));
        folding.release();
        QTRY_VERIFY(!store.fold_pending());
        store.wait_until_durable();
        // The held fold's copy, or a later one the policy started.
        const QStringList folded = document_codes(path);
        QVERIFY(!folded.isEmpty());
        QCOMPARE(folded, codes(0, int(folded.size())));
        QCOMPARE(loaded_codes(snapshot(path, QStringLiteral("after"))), codes(0, 21));
    }

    void waiting_for_a_hung_disk_tells_and_drops_nothing()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("hung"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        JournalStore store;
        QVERIFY(store.replace(path, JournalDocument::fresh(1, QStringLiteral("t")), nullptr));
        SlowDisk disk;
        store.set_before_disk_write(disk.hook());
        QList<int> told;
        store.slow_wait = [&told](int seconds) { told << seconds; };
        QVERIFY(add(store, 0));
        bool acked = false;
        store.after_durable([&acked] { acked = true; });
        QVERIFY(disk.entered.tryAcquire(1, 10000));
        std::thread later([&disk] {
            std::this_thread::sleep_for(std::chrono::milliseconds(JournalStore::kSlowWaitMs + 600));
            disk.release();
        });
        store.wait_until_durable();
        later.join();
        QCOMPARE(told.size(), 1);
        QVERIFY(told.first() >= JournalStore::kSlowWaitMs / 1000);
        QVERIFY(acked);
        QCOMPARE(loaded_codes(snapshot(path, QStringLiteral("hung_copy"))), codes(0, 1));
    }

    void consumer_gets_durable_records_in_order_and_they_outlast_folds()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("consumer"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        QString identity;
        {
            JournalStore store;
            QVERIFY(store.replace(path, JournalDocument::fresh(3, QStringLiteral("2026-01-01T10:00:00")), nullptr));
            std::vector<JournalStore::Record> got;
            store.set_consumer(
                [&](const QString &journal, const std::vector<JournalStore::Record> &records) {
                    identity = journal;
                    got.insert(got.end(), records.begin(), records.end());
                },
                0);
            for (int i = 0; i < 4; ++i)
                QVERIFY(add(store, i));
            store.wait_until_durable();
            QCOMPARE(got.size(), std::size_t(4));
            for (std::size_t k = 0; k < got.size(); ++k) {
                QCOMPARE(got[k].number, quint64(k + 1));
                // Compared as text: QCOMPARE would ask the Windows headers'
                // types whether a JSON value converts to them.
                QCOMPARE(QString::fromStdString(got[k].op.dump()),
                         QString::fromStdString(JournalDocument::add_op(code(int(k))).dump()));
                QVERIFY(got[k].utc_ms > 0);
            }
            // The consumer kept up to 2 itself; folds come and go, the records
            // after 2 stay in the side log.
            store.consumer_durable(2);
            QVERIFY(store.fold_now());
            QTRY_VERIFY(!store.fold_pending());
            QVERIFY(add(store, 4));
            store.wait_until_durable();
            QVERIFY(store.fold_now());
            QTRY_VERIFY(!store.fold_pending());
            QVERIFY(add(store, 5));
            store.wait_until_durable();
            QCOMPARE(store.last_record(), quint64(6));
            store.close();
        }
        QCOMPARE(identity, QStringLiteral("2026-01-01T10:00:00/3"));
        // After a restart: the records after the consumer's position, as
        // the journal still holds them.
        JournalStore reader;
        QVERIFY(reader.load(path, JournalJson::Mode::Strict, nullptr));
        QCOMPARE(reader.journal_identity(), identity);
        const std::vector<JournalStore::Record> after = reader.records_after(2);
        QCOMPARE(after.size(), std::size_t(4));
        for (std::size_t k = 0; k < after.size(); ++k)
            QCOMPARE(after[k].number, quint64(k + 3));
        QCOMPARE(reader.document().codes(), codes(0, 6));
    }

    // A consumer that keeps nothing is let go once more records than the
    // bound wait for it: told once per bound's worth, still given every
    // record, and the journal no longer holds them for it in memory; what it
    // holds after the last let-go outlasts a fold and a restart.
    void stalled_consumer_is_let_go_past_the_bound()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("consumer-stalled"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        {
            JournalStore store;
            QVERIFY(store.replace(path, JournalDocument::fresh(3, QStringLiteral("2026-01-01T10:00:00")), nullptr));
            store.set_most_kept_for_consumer(5);
            std::size_t given = 0;
            QList<quint64> let_go;
            store.consumer_let_go = [&](quint64 last) { let_go << last; };
            store.set_consumer([&](const QString &, const std::vector<JournalStore::Record> &records) {
                given += records.size();
            }, 0);
            for (int i = 0; i < 4; ++i) {
                QVERIFY(add(store, i));
                store.wait_until_durable();
            }
            QVERIFY(let_go.isEmpty());
            QCOMPARE(store.kept_after(), quint64(0));
            for (int i = 4; i < 14; ++i) {
                QVERIFY(add(store, i));
                store.wait_until_durable();
            }
            QCOMPARE(given, std::size_t(14));
            // Let go at the sixth record waiting, and again six after it.
            QCOMPARE(let_go, (QList<quint64>{6, 12}));
            QCOMPARE(store.kept_after(), quint64(12));
            QCOMPARE(store.records_after(0).size(), std::size_t(2));
            QVERIFY(store.fold_now());
            QTRY_VERIFY(!store.fold_pending());
            store.close();
        }
        JournalStore reader;
        QVERIFY(reader.load(path, JournalJson::Mode::Strict, nullptr));
        QCOMPARE(reader.document().codes(), codes(0, 14));
        QCOMPARE(reader.records_after(12).size(), std::size_t(2));
    }

    // Closing the journal whole (the end of the process, Stop) keeps a side
    // log of just what the consumer lacks; with nothing lacking none stays.
    void finish_keeps_what_the_consumer_lacks_data()
    {
        QTest::addColumn<quint64>("kept");
        QTest::addRow("consumer behind") << quint64(3);
        QTest::addRow("consumer caught up") << quint64(5);
    }
    void finish_keeps_what_the_consumer_lacks()
    {
        QFETCH(quint64, kept);
        const QString folder = TestEnvironment::freshDir(QStringLiteral("consumer-finish"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        {
            JournalStore store;
            QVERIFY(store.replace(path, JournalDocument::fresh(3, QStringLiteral("2026-01-01T10:00:00")), nullptr));
            store.set_consumer([](const QString &, const std::vector<JournalStore::Record> &) {}, 0);
            for (int i = 0; i < 5; ++i)
                QVERIFY(add(store, i));
            store.wait_until_durable();
            store.consumer_durable(kept);
            QVERIFY(store.finish(nullptr));
        }
        JournalStore reader;
        int opened = 0;
        reader.opened = [&] { ++opened; };
        QVERIFY(reader.load(path, JournalJson::Mode::Strict, nullptr));
        QCOMPARE(opened, 1);
        QCOMPARE(reader.document().codes(), codes(0, 5));
        const std::vector<JournalStore::Record> after = reader.records_after(kept);
        QCOMPARE(after.size(), std::size_t(5 - kept));
        for (std::size_t k = 0; k < after.size(); ++k)
            QCOMPARE(QString::fromStdString(after[k].op.dump()),
                     QString::fromStdString(JournalDocument::add_op(code(int(kept + k))).dump()));
        bool side_log = false;
        for (const QString &side : JournalStore::side_files(path))
            side_log = side_log || QFile::exists(side);
        QCOMPARE(side_log, kept < 5);
    }
};

TESSARIN_TEST_MAIN(TestJournalStore)
#include "tst_journalstore.moc"
