// SPDX-License-Identifier: MIT
#include "TestEnvironment.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QHostInfo>
#include <QTcpSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#ifdef Q_OS_WIN
#  include <windows.h>
#endif

namespace {
// The first call creates the folder and must come before TMPDIR is changed, since QDir::tempPath()
// reads it; setUp() then points TMPDIR inside this folder. Later calls return the same object.
QTemporaryDir *privateRoot()
{
    // Lives until the process ends; removed by QTemporaryDir's destructor at exit.
    static QTemporaryDir *root = [] {
        auto *dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/tessarin-test-XXXXXX"));
        // Any non-empty value of the variable keeps the folder after the run, for looking at what
        // a test left behind.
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
#ifdef Q_OS_WIN
    // Windows takes its temporary folder (and so the lock file's) from these.
    qputenv("TMP", QDir::toNativeSeparators(tmp).toLocal8Bit());
    qputenv("TEMP", QDir::toNativeSeparators(tmp).toLocal8Bit());
#endif
    qputenv("TESSARIN_APP_DIR", app.toLocal8Bit());
    // The static in privateRoot() is a plain pointer, so no destructor would run by itself. Each
    // call of setUp() registers one delete of the same object, so it may be called only once per
    // process.
    std::atexit([] { delete privateRoot(); });
}

QString appDir()
{
    // Empty or foreign until setUp() has set the variable.
    return qEnvironmentVariable("TESSARIN_APP_DIR");
}

QString freshDir(const QString &name)
{
    const QString path = privateRoot()->path() + QStringLiteral("/cases/") + name;
    // A name used a second time gives the same path with its earlier contents gone, so cases that
    // need their files at the same time need different names.
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

QString pythonPath(const QString &path)
{
#ifdef Q_OS_WIN
    // Under Wine, Debian's python3 is a Linux program: a drive path reaches
    // it through the prefix's dosdevices folder (z: is the Linux root).
    static const QRegularExpression drive(QStringLiteral("^([A-Za-z]):[/\\\\]"));
    // With the prefix /home/u/.wine, "C:\t\a.csv" becomes "/home/u/.wine/dosdevices/c:/t/a.csv":
    // the drive letter is lowered, and mid(2) keeps the rest from the first separator.
    const QRegularExpressionMatch match = drive.match(path);
    // Text that does not start with a drive, such as a number or a relative path, comes back
    // unchanged. This lets runPython() pass every argument through here without knowing which ones
    // are paths.
    if (!match.hasMatch())
        return path;
    QString prefix = qEnvironmentVariable("WINEPREFIX");
    if (prefix.isEmpty())
        prefix = qEnvironmentVariable("HOME") + QStringLiteral("/.wine");
    return prefix + QStringLiteral("/dosdevices/") + match.captured(1).toLower() + QLatin1Char(':')
        + path.mid(2).replace(QLatin1Char('\\'), QLatin1Char('/'));
#else
    return path;
#endif
}

// Returns -1 when Python could not be started, timed out or crashed, and its exit code otherwise.
// *out is written only when a run has finished, so it keeps its earlier contents after a failed
// start or a timeout, while *err then holds the reason.
int runPython(const QString &script, const QStringList &args, QByteArray *out, QByteArray *err,
              int timeoutMs)
{
#ifdef Q_OS_WIN
    // Under Wine a Linux child's end and output do not reach QProcess: the
    // Wine stage runs tests/windows/python-runner.py on the Linux side and
    // names its port here.
    const QStringList runner = qEnvironmentVariable("TESSARIN_PYTHON_RUNNER").split(QLatin1Char(':'));
    // The variable has the form host:port. When it is unset the split yields a single empty item,
    // and the script is run through QProcess below.
    if (runner.size() == 2) {
        QJsonArray linux_args;
        for (const QString &arg : args)
            linux_args.append(pythonPath(arg));
        QTcpSocket socket;
        socket.connectToHost(runner[0], quint16(runner[1].toUInt()));
        if (socket.waitForConnected(5000)) {
            // The request is one line: compact JSON escapes the line breaks inside the script, so
            // the newline added at the end is the only one and marks where the request stops.
            socket.write(QJsonDocument(QJsonObject{{QStringLiteral("script"), script},
                                                   {QStringLiteral("args"), linux_args},
                                                   {QStringLiteral("timeout_ms"), timeoutMs}})
                             .toJson(QJsonDocument::Compact)
                         + '\n');
            // Ten seconds more than the script itself may take, so 70 s for the default of 60 s,
            // which leaves the runner time to report a timeout of its own.
            QDeadlineTimer deadline(timeoutMs + 10000);
            // Waits until a whole line is in. The minimum of 1 ms keeps the wait finite once the
            // deadline has passed, and the first wait that brings no data ends the loop.
            while (!socket.canReadLine() && socket.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
                ;
            const QJsonObject answer = QJsonDocument::fromJson(socket.readLine()).object();
            // A missing or cut-off line does not parse and gives an empty object, which leads to
            // the error below.
            if (!answer.isEmpty()) {
                // The output travels as Base64 because JSON strings cannot carry arbitrary bytes.
                if (out)
                    *out = QByteArray::fromBase64(answer.value(QStringLiteral("out")).toString().toLatin1());
                if (err)
                    *err = QByteArray::fromBase64(answer.value(QStringLiteral("err")).toString().toLatin1());
                return answer.value(QStringLiteral("rc")).toInt(-1);
            }
        }
        if (err)
            *err = "the python runner did not answer";
        return -1;
    }
#endif
    QProcess proc;
    QStringList all{QStringLiteral("-c"), script};
    for (const QString &arg : args)
        all << pythonPath(arg);
    proc.start(QStringLiteral("/usr/bin/python3"), all);
    QByteArray errors;
    int status = -1;
    if (!proc.waitForStarted()) {
        errors = "could not run /usr/bin/python3: " + proc.errorString().toUtf8();
    } else if (!proc.waitForFinished(timeoutMs)) {
        // The second wait lets the killed process end before proc is destroyed.
        proc.kill();
        proc.waitForFinished();
        errors = "python timed out after " + QByteArray::number(timeoutMs) + " ms";
    } else {
        if (out)
            *out = proc.readAllStandardOutput();
        errors = proc.readAllStandardError();
        // An exit code means nothing after a crash, so that case is reported as -1.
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
    // QFile buffers, so an error such as a full disk may show only at flush(); without it, write()
    // could report success for bytes that never reached the file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        return path + QStringLiteral(": ") + file.errorString();
    return {};
}

bool underWine()
{
#ifdef Q_OS_WIN
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's own ntdll exports this function and the one in Windows does not.
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

QString dataFile(const QString &relative)
{
    return QStringLiteral(TESSARIN_TEST_DATA_DIR "/") + relative;
}

QString binary(const QString &name)
{
#ifdef Q_OS_WIN
    // The file's own name, so that a test can ask whether it was built.
    return QStringLiteral(TESSARIN_BIN_DIR "/") + name + QStringLiteral(".exe");
#else
    return QStringLiteral(TESSARIN_BIN_DIR "/") + name;
#endif
}

QStringList findFiles(const QString &folder, const QString &pattern)
{
    QStringList found;
    // The iterator returns files in no particular order, so a caller that compares the list should
    // sort it first.
    QDirIterator it(folder, {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

bool localhostResolves()
{
    // The lookup blocks until it is answered. A failed one gives an empty list and so false, as
    // does a name that has only an IPv6 address.
    const QList<QHostAddress> addresses = QHostInfo::fromName(QStringLiteral("localhost")).addresses();
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return true;
    }
    return false;
}

} // namespace TestEnvironment
