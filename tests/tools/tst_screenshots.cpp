// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QtTest>

#include "TestEnvironment.h"

// The screenshot command renders every run state and every settings page.
class TestScreenshots : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rendersEveryStateAndPage()
    {
        const QString out = TestEnvironment::freshDir("shots");
        QProcess proc;
        proc.start(TestEnvironment::binary("screenshots"), {out});
        // The wait is two minutes, as the 30-second default could cut off a slow run; it also
        // returns false when the program never started.
        QVERIFY2(proc.waitForFinished(120000), qPrintable(proc.errorString()));
        // An exit code means something only after a normal exit, so a crash is ruled out first.
        QVERIFY2(proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0,
                 qPrintable(QStringLiteral("screenshots exited with status %1: %2")
                                .arg(proc.exitCode())
                                .arg(QString::fromUtf8(proc.readAllStandardError()))));
        const QStringList expected{"main_1_idle.png", "main_2_running.png", "main_3_paused.png",
                                   "main_4_line_stop.png", "main_5_stopped.png", "settings_1.png",
                                   "settings_2.png", "settings_3.png", "settings_4.png",
                                   "settings_5.png", "settings_6.png", "settings_7.png"};
        // Whole lists are compared, so an extra PNG fails as surely as a missing one, and
        // `expected` must stay in name order.
        QCOMPARE(QDir(out).entryList({"*.png"}, QDir::Files, QDir::Name), expected);
        const QImage idle(out + "/main_1_idle.png");
        // An image that failed to load is null and has size 0x0, so this catches an unreadable
        // file too.
        QCOMPARE(idle.size(), QSize(800, 800));
    }
};

TESSARIN_TEST_MAIN(TestScreenshots)
#include "tst_screenshots.moc"
