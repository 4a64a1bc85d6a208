// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QtTest>

#include "TestEnvironment.h"
#include "app/SettingsInitializer.h"

// Checks that the directory the application code resolves for itself is the one the test
// environment reports; any difference fails the run.
class TestScaffold : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void appDirIsPrivate() { QCOMPARE(SettingsInitializer::get_application_path(), TestEnvironment::appDir()); }
};

TESSARIN_TEST_MAIN(TestScaffold)
#include "tst_scaffold.moc"
