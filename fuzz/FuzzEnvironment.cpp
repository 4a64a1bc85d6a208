// SPDX-License-Identifier: MIT
#include "FuzzEnvironment.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>

namespace {

QString &scratch()
{
    static QString dir;
    return dir;
}

void remove_scratch()
{
    if (!scratch().isEmpty())
        QDir(scratch()).removeRecursively();
}

// Qt keeps pointers to argc and argv for the life of the application.
int app_argc = 1;
char app_name[] = "tessarin-fuzz";
char *app_argv[] = {app_name, nullptr};

} // namespace

namespace FuzzEnvironment {

void prepare()
{
    if (!scratch().isEmpty())
        return;
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessarin-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch() = QString::fromStdString(pattern);
    QDir(scratch()).mkpath(QStringLiteral("app"));
    QDir(scratch()).mkpath(QStringLiteral("tmp"));
    const QByteArray app_dir = QFile::encodeName(scratch() + QStringLiteral("/app"));
    const QByteArray tmp_dir = QFile::encodeName(scratch() + QStringLiteral("/tmp"));
    setenv("TESSARIN_APP_DIR", app_dir.constData(), 1);
    setenv("TMPDIR", tmp_dir.constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The station's event lines and the Qt warnings would drown the fuzzer's
    // own output.
    setenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false", 1);
    std::atexit(remove_scratch);
}

const QString &scratch_dir()
{
    return scratch();
}

void ensure_gui_application()
{
    prepare();
    if (!QCoreApplication::instance())
        new QApplication(app_argc, app_argv);
}

void ensure_core_application()
{
    prepare();
    if (!QCoreApplication::instance())
        new QCoreApplication(app_argc, app_argv);
}

QString write_scratch_file(const QString &name, const QByteArray &bytes)
{
    const QString path = scratch() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
    return path;
}

} // namespace FuzzEnvironment
