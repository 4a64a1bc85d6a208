// SPDX-License-Identifier: MIT
#include "TestEnvironment.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {
QTemporaryDir *privateRoot()
{
    // Lives until the process ends; removed by QTemporaryDir's destructor at exit.
    static QTemporaryDir *root = [] {
        auto *dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/tessarin-test-XXXXXX"));
        dir->setAutoRemove(qEnvironmentVariableIsEmpty("TESSARIN_KEEP_TEST_DIRS"));
        return dir;
    }();
    return root;
}
} // namespace

namespace TestEnvironment {

void setUp()
{
    QTemporaryDir *root = privateRoot();
    const QString tmp = root->path() + QStringLiteral("/tmp");
    const QString app = root->path() + QStringLiteral("/app");
    QDir().mkpath(tmp);
    QDir().mkpath(app);
    qputenv("TMPDIR", tmp.toLocal8Bit());
    qputenv("TESSARIN_APP_DIR", app.toLocal8Bit());
    std::atexit([] { delete privateRoot(); });
}

QString appDir()
{
    return qEnvironmentVariable("TESSARIN_APP_DIR");
}

QString freshDir(const QString &name)
{
    const QString path = privateRoot()->path() + QStringLiteral("/cases/") + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

int runPython(const QString &script, const QStringList &args, QByteArray *out, QByteArray *err,
              int timeoutMs)
{
    QProcess proc;
    QStringList all{QStringLiteral("-c"), script};
    all += args;
    proc.start(QStringLiteral("/usr/bin/python3"), all);
    QByteArray errors;
    int status = -1;
    if (!proc.waitForStarted()) {
        errors = "could not run /usr/bin/python3: " + proc.errorString().toUtf8();
    } else if (!proc.waitForFinished(timeoutMs)) {
        proc.kill();
        proc.waitForFinished();
        errors = "python timed out after " + QByteArray::number(timeoutMs) + " ms";
    } else {
        if (out)
            *out = proc.readAllStandardOutput();
        errors = proc.readAllStandardError();
        status = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    }
    // Whatever the caller checks, a reader that failed says why next to the
    // failure: a missing module or a failed assertion shows here.
    if (status != 0)
        qWarning().noquote() << QStringLiteral("python exited with status %1:").arg(status) << QString::fromUtf8(errors);
    if (err)
        *err = errors;
    return status;
}

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        return path + QStringLiteral(": ") + file.errorString();
    return {};
}

QString dataFile(const QString &relative)
{
    return QStringLiteral(TESSARIN_TEST_DATA_DIR "/") + relative;
}

QString binary(const QString &name)
{
    return QStringLiteral(TESSARIN_BIN_DIR "/") + name;
}

QStringList findFiles(const QString &folder, const QString &pattern)
{
    QStringList found;
    QDirIterator it(folder, {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

} // namespace TestEnvironment
