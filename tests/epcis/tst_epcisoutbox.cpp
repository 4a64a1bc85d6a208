// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include "TestEnvironment.h"
#include "epcis/EpcisOutbox.h"

namespace {

QStringList names(const EpcisOutbox &outbox)
{
    QStringList list;
    for (const EpcisOutbox::Entry &entry : outbox.pending())
        list << entry.name;
    return list;
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// The durable outbox: what a crash at each step leaves, and what the next
// start makes of it.
class TestEpcisOutbox : public QObject
{
    Q_OBJECT

    QString folder;
    EpcisOutbox outbox;

    void put(const QString &batch, quint64 first, quint64 last, const QByteArray &doc = "{}")
    {
        QString error;
        QVERIFY2(outbox.put(batch, first, last, doc, nullptr, &error), qPrintable(error));
    }
    void reopen()
    {
        QString error;
        outbox = EpcisOutbox();
        QVERIFY2(outbox.open(folder, &error), qPrintable(error));
    }

private Q_SLOTS:
    void init()
    {
        folder = TestEnvironment::freshDir(QTest::currentTestFunction());
        reopen();
    }

    void documents_wait_in_order_until_delivered()
    {
        put("b1", 1, 10, "first");
        put("b1", 11, 12, "second");
        put("b2", 1, 4, "third");
        const QStringList expected{"00000001_b1_1-10.json", "00000002_b1_11-12.json", "00000003_b2_1-4.json"};
        QCOMPARE(names(outbox), expected);
        QCOMPARE(read(outbox.outbox_path() + "/00000002_b1_11-12.json"), QByteArray("second"));

        reopen();
        QCOMPARE(names(outbox), expected);
        QString error;
        QByteArray document;
        QVERIFY(outbox.read(outbox.pending().front(), &document, &error));
        QCOMPARE(document, QByteArray("first"));
        QVERIFY(outbox.remove_delivered(outbox.pending().front(), &error));
        QCOMPARE(names(outbox), expected.mid(1));
        QVERIFY(!QFile::exists(outbox.outbox_path() + "/" + expected[0]));

        // Delivered and gone, the batch's position and figures stay.
        QCOMPARE(outbox.position("b1"), quint64(12));
        QCOMPARE(outbox.position("b2"), quint64(4));
        const EpcisOutbox::BatchCounts b1 = outbox.counts("b1");
        QCOMPARE(b1.documents, 2);
        QCOMPARE(b1.pending, 1);
        QCOMPARE(b1.delivered(), 1);
    }

    void crash_leftovers_are_sorted_out_at_the_next_start()
    {
        put("b1", 1, 10);
        put("b1", 11, 20);
        QString error;
        QVERIFY(outbox.remove_delivered(outbox.pending().front(), &error));
        QVERIFY(outbox.remove_delivered(outbox.pending().front(), &error));
        // A write the crash cut short: derived again, never sent.
        QCOMPARE(TestEnvironment::writeFile(outbox.outbox_path() + "/00000003_b1_21-30.json.tmp", "{\"ep"),
                 QString());
        // A document whole on disk whose ledger line the crash prevented.
        QCOMPARE(TestEnvironment::writeFile(outbox.outbox_path() + "/00000004_b1_31-33.json", "{}"), QString());
        // A ledger line torn in half.
        QFile ledger(folder + "/Состояние/b1.ledger");
        QVERIFY(ledger.open(QIODevice::Append));
        ledger.write("{\"seq\":9,\"fi");
        ledger.close();

        reopen();
        QVERIFY(!QFile::exists(outbox.outbox_path() + "/00000003_b1_21-30.json.tmp"));
        QCOMPARE(names(outbox), QStringList{"00000004_b1_31-33.json"});
        QCOMPARE(outbox.position("b1"), quint64(33));
        // Its line is written then: once delivered and gone, the ledger still
        // knows the records it held.
        QCOMPARE(outbox.reconciled(), 1);
        QVERIFY(outbox.remove_delivered(outbox.pending().front(), &error));
        reopen();
        QCOMPARE(outbox.reconciled(), 0);
        QCOMPARE(outbox.position("b1"), quint64(33));
        // Numbers go on after everything seen: no name is used twice.
        put("b1", 34, 35);
        QCOMPARE(names(outbox).last(), QString("00000005_b1_34-35.json"));
    }

    // Nothing waits (and so nothing is sent) without its ledger line.
    void document_without_its_ledger_line_is_not_put()
    {
        QVERIFY(QDir().mkpath(folder + "/Состояние/b1.ledger")); // a folder where the ledger should be
        QString error;
        QVERIFY(!outbox.put("b1", 1, 2, "{}", nullptr, &error));
        QVERIFY2(error.startsWith("строка учета не записана"), qPrintable(error));
        QVERIFY(outbox.pending().empty());
        QCOMPARE(QDir(outbox.outbox_path()).entryList(QDir::Files), QStringList());
        QVERIFY(QDir(folder + "/Состояние/b1.ledger").removeRecursively());
        put("b1", 1, 2);
        QCOMPARE(names(outbox), QStringList{"00000001_b1_1-2.json"});
    }

    // A document sent in parts keeps how far it got until it leaves.
    void progress_stays_with_the_document()
    {
        put("b1", 1, 2);
        put("b1", 3, 3);
        const EpcisOutbox::Entry first = outbox.pending().front();
        QCOMPARE(outbox.progress(first), 0);
        QString error;
        QVERIFY2(outbox.set_progress(first, 4, &error), qPrintable(error));
        reopen();
        QCOMPARE(outbox.progress(outbox.pending().front()), 4);
        QCOMPARE(outbox.progress(outbox.pending().back()), 0);
        QVERIFY(outbox.remove_delivered(outbox.pending().front(), &error));
        QVERIFY(!QFile::exists(outbox.outbox_path() + "/" + first.name + ".progress"));
        // A note whose document went without it (a crash between the two).
        QCOMPARE(TestEnvironment::writeFile(outbox.outbox_path() + "/" + first.name + ".progress", "4"), QString());
        reopen();
        QVERIFY(!QFile::exists(outbox.outbox_path() + "/" + first.name + ".progress"));
        QCOMPARE(names(outbox), QStringList{"00000002_b1_3-3.json"});
    }

    void refused_document_is_set_aside_with_the_answer()
    {
        put("b1", 1, 2, "doc");
        put("b1", 3, 4);
        QString error, path;
        QVERIFY2(outbox.set_aside(outbox.pending().front(), "HTTP 400\r\n\r\n{\"title\":\"bad\"}", &path, &error),
                 qPrintable(error));
        QCOMPARE(path, outbox.refused_path() + "/00000001_b1_1-2.json");
        QCOMPARE(read(path), QByteArray("doc"));
        QCOMPARE(read(path + ".answer.txt"), QByteArray("HTTP 400\r\n\r\n{\"title\":\"bad\"}"));
        reopen();
        QCOMPARE(names(outbox), QStringList{"00000002_b1_3-4.json"});
        const EpcisOutbox::BatchCounts counts = outbox.counts("b1");
        QCOMPARE(counts.refused, 1);
        QCOMPARE(counts.pending, 1);
        QCOMPARE(counts.delivered(), 0);
        // Emptied outbox: the refused document's number is still not reused.
        QVERIFY(outbox.remove_delivered(outbox.pending().front(), &error));
        QFile::remove(folder + "/Состояние/b1.ledger");
        reopen();
        put("b2", 1, 1);
        QCOMPARE(names(outbox), QStringList{"00000002_b2_1-1.json"});
    }

    void checkpoints_per_batch_until_forgotten()
    {
        QString error;
        QVERIFY(outbox.write_checkpoint("b1", EpcisOutbox::Json{{"position", 7}}, &error));
        QVERIFY(outbox.write_checkpoint("b10", EpcisOutbox::Json{{"position", 8}}, &error));
        QVERIFY(outbox.write_checkpoint("b2", EpcisOutbox::Json{{"position", 9}}, &error));
        QVERIFY(outbox.write_batch_info({"b1", "2026-01-01T03:00:00/1", "/x/backup_030000.json"}, &error));
        QVERIFY(outbox.write_batch_info({"b2", "2026-01-01T04:00:00/2", "/x/backup_040000.json"}, &error));
        put("b1", 1, 7);
        QCOMPARE(outbox.read_checkpoint("b1")->at("position").get<int>(), 7);
        QCOMPARE(outbox.batches().size(), 2);
        outbox.forget_batch("b1");
        QVERIFY(!outbox.read_checkpoint("b1"));
        QCOMPARE(outbox.position("b1"), quint64(7)); // its waiting document still tells
        QCOMPARE(outbox.read_checkpoint("b10")->at("position").get<int>(), 8);
        QCOMPARE(outbox.read_checkpoint("b2")->at("position").get<int>(), 9);
        const QList<EpcisOutbox::BatchInfo> left = outbox.batches();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left[0].batch, "b2");
        QCOMPARE(left[0].identity, "2026-01-01T04:00:00/2");
        QCOMPARE(left[0].journal, "/x/backup_040000.json");
        QCOMPARE(TestEnvironment::writeFile(folder + "/Состояние/b2.checkpoint.json", "{\"posi"), QString());
        QVERIFY(!outbox.read_checkpoint("b2"));
    }

    void batch_tags_are_file_names()
    {
        const QString a = EpcisOutbox::batch_tag("2026-01-01T03:00:00.5|0001");
        const QString b = EpcisOutbox::batch_tag("2026-01-01T03:00:00_5|0001");
        QVERIFY(a.startsWith("2026-01-01T03-00-00-5-0001-"));
        QVERIFY(a != b);
        EpcisOutbox::Entry entry;
        QVERIFY(EpcisOutbox::parse_name("00000001_" + a + "_1-2.json", &entry));
        QCOMPARE(entry.batch, a);
        QVERIFY(!EpcisOutbox::batch_tag("Партия №1").contains("№"));
    }

    // What is a document of the outbox and what is left alone there.
    void document_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("document");
        QTest::addColumn<quint64>("seq");
        QTest::addColumn<quint64>("last");
        QTest::addRow("plain") << "00000012_b-1_3-40.json" << true << quint64(12) << quint64(40);
        QTest::addRow("long number") << "123456789_b_1-1.json" << true << quint64(123456789) << quint64(1);
        QTest::addRow("short number") << "0000001_b_1-2.json" << false << quint64(0) << quint64(0);
        QTest::addRow("no tag") << "00000001__1-2.json" << false << quint64(0) << quint64(0);
        QTest::addRow("tag with a dot") << "00000001_b.c_1-2.json" << false << quint64(0) << quint64(0);
        QTest::addRow("one record number") << "00000001_b_12.json" << false << quint64(0) << quint64(0);
        QTest::addRow("three numbers") << "00000001_b_1-2-3.json" << false << quint64(0) << quint64(0);
        QTest::addRow("temporary") << "00000001_b_1-2.json.tmp" << false << quint64(0) << quint64(0);
        QTest::addRow("answer") << "00000001_b_1-2.answer.txt" << false << quint64(0) << quint64(0);
        QTest::addRow("too large") << "99999999999999999999999_b_1-2.json" << false << quint64(0) << quint64(0);
    }
    void document_names()
    {
        QFETCH(QString, name);
        QFETCH(bool, document);
        EpcisOutbox::Entry entry;
        QCOMPARE(EpcisOutbox::parse_name(name, &entry), document);
        if (document) {
            QFETCH(quint64, seq);
            QFETCH(quint64, last);
            QCOMPARE(entry.seq, seq);
            QCOMPARE(entry.last_record, last);
            QCOMPARE(entry.name, name);
        }
    }
};

TESSARIN_TEST_MAIN(TestEpcisOutbox)
#include "tst_epcisoutbox.moc"
