// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <QByteArray>

// Every test executable runs in a private temporary folder: TMPDIR (where the
// single-instance lock lives) and the application directory (settings,
// counter, default folders) both point inside it, so tests never see each
// other's files or the developer's own.
namespace TestEnvironment {

// Creates the private folders and sets TMPDIR and TESSARIN_APP_DIR. Called by
// TESSARIN_TEST_MAIN before the Qt application object exists.
void setUp();

// The private application directory of this test executable.
QString appDir();

// A fresh, empty folder inside the private area, for one test case.
QString freshDir(const QString &name);

// Runs Debian's python3 (the one that can import openpyxl and pymodbus) with
// the given script text and arguments; returns the exit code, fills out/err.
// Arguments that are paths reach it as pythonPath() makes them.
int runPython(const QString &script, const QStringList &args, QByteArray *out = nullptr,
              QByteArray *err = nullptr, int timeoutMs = 60000);

// Writes a whole file, replacing what was there. Returns why it could not,
// empty when it did: QCOMPARE(TestEnvironment::writeFile(path, bytes), QString()).
QString writeFile(const QString &path, const QByteArray &bytes);

// The path by which Debian's python3 opens a file of this process: the same
// path, except under Wine, where a drive path becomes its Linux path.
QString pythonPath(const QString &path);

// True in a Windows build running under Wine, where a few things that the
// tests need behave unlike Windows itself; such a test skips with its reason.
bool underWine();

// True when the name "localhost" resolves to an IPv4 address here. A bare
// Debian root (debootstrap) has no /etc/hosts, so host-name tests skip there.
bool localhostResolves();

// Path to a file under tests/data.
QString dataFile(const QString &relative);

// Path to a built executable (the station, the line simulator).
QString binary(const QString &name);

// Files under a folder and its subfolders whose names match the wildcard.
QStringList findFiles(const QString &folder, const QString &pattern);

} // namespace TestEnvironment

#define TESSARIN_TEST_MAIN(TestObject)                                                             \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        TestEnvironment::setUp();                                                                  \
        QApplication app(argc, argv);                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
