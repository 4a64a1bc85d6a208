// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDateTime>
#include <QtTest>

#include "TestEnvironment.h"
#include "base/DurableFile.h"

// The stamp by which the journal notices that someone else touched its files.
class TestDurableFile : public QObject
{
    Q_OBJECT

    static bool write(const QString &path, const QByteArray &bytes)
    {
        // The error text is dropped here: the tests that call this only need to know whether the
        // write worked.
        QString error;
        return DurableFile::write_atomic(path, bytes, &error);
    }

private Q_SLOTS:
    void stamp_holds_the_file_times()
    {
        const QString path = TestEnvironment::freshDir("times") + "/a.json";
        // Taken before the first write, so the stamp of a file that is not there must say so
        // through exists.
        const DurableFile::Stamp missing = DurableFile::stamp(path);
        QVERIFY(!missing.exists);
        QVERIFY(write(path, "abc"));
        const DurableFile::Stamp stamp = DurableFile::stamp(path);
        QVERIFY(stamp.exists);
        QCOMPARE(stamp.size, 3);
        // Nanoseconds since 1970, the same instant Qt reads.
        const qint64 modified_ms = QFileInfo(path).lastModified().toMSecsSinceEpoch();
        // The division drops what is below a millisecond: 1700000000123456789 ns becomes
        // 1700000000123 ms. One millisecond of slack covers a difference in rounding between the
        // two readings.
        QVERIFY2(qAbs(stamp.modified_ns / 1000000 - modified_ms) <= 1,
                 qPrintable(QString("%1 ns against %2 ms").arg(stamp.modified_ns).arg(modified_ms)));
        QVERIFY(qAbs(modified_ms - QDateTime::currentMSecsSinceEpoch()) < 60000);
    }

    // Both files hold three bytes and get the same modification time, so size and time cannot tell
    // them apart. Something else in the stamp has to differ after the replacement.
    void replaced_file_of_the_same_size_and_time_is_noticed()
    {
        const QString folder = TestEnvironment::freshDir("replaced");
        const QString path = folder + "/a.json";
        const QString other = folder + "/b.json";
        QVERIFY(write(path, "abc"));
        QVERIFY(write(other, "xyz"));
        // Worked out once, before the loop, so that both files get exactly the same instant.
        const QDateTime when = QDateTime::currentDateTime().addSecs(-3600);
        for (const QString &p : {path, other}) {
            QFile file(p);
            // ReadWrite keeps the content; WriteOnly alone would truncate the file and change the
            // size that is compared below.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
        }
        const DurableFile::Stamp before = DurableFile::stamp(path);
        QString error;
        QVERIFY2(DurableFile::replace(other, path, &error), qPrintable(error));
        const DurableFile::Stamp after = DurableFile::stamp(path);
        // These two checks prove the premise. Without them the last one could pass merely because
        // the size or the time had changed.
        QCOMPARE(after.size, before.size);
        QCOMPARE(after.modified_ns, before.modified_ns);
        QVERIFY(after != before);
    }

    void folders_made_and_their_failures_are_told()
    {
        const QString base = TestEnvironment::freshDir("folders");
        QString error;
        // Several levels are missing at once, and two of them have names outside ASCII.
        QVERIFY2(DurableFile::make_path(base + "/2026/01 (январь)/05 (понедельник)", &error), qPrintable(error));
        QVERIFY(QFileInfo(base + "/2026/01 (январь)/05 (понедельник)").isDir());
        QVERIFY(DurableFile::make_path(base + "/2026", &error)); // already there
        // A file where a folder must go, and a folder that is not there.
        QVERIFY(write(base + "/file", "x"));
        // Emptied before each expected failure, so that a text left by an earlier call cannot pass
        // for the new one.
        error.clear();
        QVERIFY(!DurableFile::make_path(base + "/file/day", &error));
        QVERIFY(!error.isEmpty());
        error.clear();
        QVERIFY(!DurableFile::sync_folder(base + "/missing", &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(DurableFile::sync_folder(base, &error));
    }

    void lasting_failure_of_a_move_is_not_waited_for()
    {
        // Only a target held by someone else goes by itself; a source that is
        // not there fails at once, without holding the window for retries.
        const QString folder = TestEnvironment::freshDir("move");
        QString error;
        QElapsedTimer timer;
        // Started after the folder is made, so that only the failing move is timed.
        timer.start();
        QVERIFY(!DurableFile::replace(folder + "/missing.tmp", folder + "/report.csv", &error));
        QVERIFY2(timer.elapsed() < 100, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!error.isEmpty());
    }
};

TESSARIN_TEST_MAIN(TestDurableFile)
#include "tst_durablefile.moc"
