// SPDX-License-Identifier: MIT
#include <QFile>
#include <QProcess>
#include <QtTest>

#include "TestEnvironment.h"
#include "journal/BackupManager.h"

// The outside reader's way to the whole batch: the document alone may trail
// the side log; journal_read gives both together.
class TestJournalRead : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void prints_the_whole_batch_while_the_side_log_holds_part_of_it()
    {
        BackupManager manager(TestEnvironment::freshDir(QStringLiteral("journal_read")));
        QVERIFY(manager.create_new_backup(2).first);
        const QString path = *manager.backup_file_path;
        QVERIFY(manager.write_to_backup(QStringLiteral("A")));
        QVERIFY(manager.write_to_backup(QStringLiteral("B")));
        QVERIFY(manager.remove_code_from_backup(QStringLiteral("A")));
        manager.wait_until_journalled();
        QFile document(path);
        QVERIFY(document.open(QIODevice::ReadOnly));
        QVERIFY(!document.readAll().contains("\"B\"")); // not folded yet
        document.close();

        QProcess reader;
        reader.start(TestEnvironment::binary(QStringLiteral("journal_read")), {path});
        QVERIFY(reader.waitForFinished(30000));
        QCOMPARE(reader.exitCode(), 0);
        const QByteArray whole = reader.readAllStandardOutput();
        // What the station itself leaves when it closes the journal.
        QVERIFY(manager.close_backup());
        QVERIFY(document.open(QIODevice::ReadOnly));
        QCOMPARE(whole, document.readAll());
        QVERIFY(whole.contains("\"B\"") && !whole.contains("\"A\""));
    }
};

TESSARIN_TEST_MAIN(TestJournalRead)
#include "tst_journal_read.moc"
