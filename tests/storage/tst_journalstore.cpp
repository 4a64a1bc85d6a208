// SPDX-License-Identifier: MIT
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QtTest>

#include "TestEnvironment.h"
#include "storage/JournalStore.h"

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
    return store.commit(JournalStore::Json::array({JournalDocument::add_op(code(i))}), nullptr);
}

// A new journal at the path, with codes 0, 1, ... added until a rewrite has
// started in the background; it is held, so it is not moved into place.
// *next is the number of codes added.
bool open_with_held_rewrite(JournalStore &store, const QString &path, int *next)
{
    if (!store.replace(path, JournalDocument::fresh(1, QStringLiteral("t")), nullptr))
        return false;
    store.hold_rewrite(true);
    *next = 0;
    while (!store.rewrite_pending()) {
        if (*next >= 100000 || !add(store, (*next)++))
            return false;
    }
    return true;
}

// The journal's files as a power cut at this moment would leave them.
QString snapshot(const QString &path, const QString &name)
{
    const QString folder = TestEnvironment::freshDir(name);
    const QString copy = folder + QStringLiteral("/backup_000000.json");
    const QString suffixes[] = {QString(), QStringLiteral(".wal"), QStringLiteral(".wal.next"), QStringLiteral(".tmp")};
    for (const QString &suffix : suffixes) {
        if (QFile::exists(path + suffix))
            QFile::copy(path + suffix, copy + suffix);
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
    void rewrite_in_the_background_loses_nothing_at_any_moment()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("background"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        JournalStore store;
        int next = 0;
        QVERIFY(open_with_held_rewrite(store, path, &next));
        // Changes made while the new document is being written.
        for (const int until = next + 5; next < until;)
            QVERIFY(add(store, next++));
        QVERIFY(store.rewrite_pending());
        const QStringList expected = codes(0, next);
        QCOMPARE(loaded_codes(snapshot(path, QStringLiteral("writing"))), expected);
        store.wait_for_background_write();
        QVERIFY(QFile::exists(path + QStringLiteral(".tmp")));
        QVERIFY(QFile::exists(JournalStore::next_side_log_path(path)));
        const QString old_side_log = snapshot(path, QStringLiteral("written, not moved"));
        QCOMPARE(loaded_codes(old_side_log), expected);

        store.hold_rewrite(false);
        store.settle_rewrite();
        QVERIFY(!store.rewrite_pending());
        QVERIFY(!QFile::exists(JournalStore::next_side_log_path(path)));
        QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
        QCOMPARE(loaded_codes(path), expected);
        // The side log now continues the new document: it is short again.
        QVERIFY2(store.side_log_size() < 2048, qPrintable(QString::number(store.side_log_size())));

        // A crash between the two moves: the new document is in place, the
        // old side log still has its name, the next side log has its own.
        const QString moved = snapshot(path, QStringLiteral("moved"));
        QVERIFY(QFile::rename(JournalStore::side_log_path(moved), JournalStore::next_side_log_path(moved)));
        QVERIFY(QFile::copy(JournalStore::side_log_path(old_side_log), JournalStore::side_log_path(moved)));
        QCOMPARE(loaded_codes(moved), expected);
        {
            // Writing on from that state puts the files back in order.
            JournalStore resumed;
            QVERIFY(resumed.load(moved, JournalJson::Mode::Strict, nullptr));
            QVERIFY(add(resumed, next));
            QVERIFY(!QFile::exists(JournalStore::next_side_log_path(moved)));
            QCOMPARE(loaded_codes(moved), codes(0, next + 1));
        }

        QVERIFY(add(store, next));
        QCOMPARE(loaded_codes(path), codes(0, next + 1));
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

    void finishing_during_a_background_rewrite_leaves_one_plain_file()
    {
        const QString folder = TestEnvironment::freshDir(QStringLiteral("finish"));
        const QString path = folder + QStringLiteral("/backup_000000.json");
        JournalStore store;
        int next = 0;
        QVERIFY(open_with_held_rewrite(store, path, &next));
        QVERIFY(add(store, next++));
        QVERIFY(store.finish(nullptr));
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("backup_000000.json")});
        QCOMPARE(loaded_codes(path), codes(0, next));
    }
};

TESSARIN_TEST_MAIN(TestJournalStore)
#include "tst_journalstore.moc"
