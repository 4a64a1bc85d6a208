// SPDX-License-Identifier: MIT
#include "app/SingleInstanceLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <iterator>
#include <limits>

#include "base/Console.h"

#if defined(Q_OS_WIN)
#include <QProcess>
#include <windows.h>
#elif defined(Q_OS_UNIX)
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

#if defined(Q_OS_WIN)
// Used when the process query itself could not be made: the PID is an
// integer we formatted, and tasklist is started without a shell.
bool tasklist_shows(qint64 pid)
{
    QProcess proc;
    proc.setStandardErrorFile(QProcess::nullDevice());
    proc.start(QStringLiteral("tasklist"), {QStringLiteral("/fi"), QStringLiteral("PID eq %1").arg(pid)});
    if (!proc.waitForFinished(10000) || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0)
        return false;
    return QString::fromLocal8Bit(proc.readAllStandardOutput()).contains(QString::number(pid));
}
#endif

qint64 own_pid()
{
    return QCoreApplication::applicationPid();
}

#if defined(Q_OS_LINUX)
// The program file's name of a live process, empty when it cannot be told.
QString program_name(qint64 pid)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QString target = QFileInfo(proc + QStringLiteral("exe")).symLinkTarget();
    // A program file replaced by an update while it ran.
    target.remove(QStringLiteral(" (deleted)"));
    if (!target.isEmpty())
        return QFileInfo(target).fileName();
    // Another user's process: only its short name (15 characters) is shown.
    QFile comm(proc + QStringLiteral("comm"));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromLocal8Bit(comm.readAll()).trimmed();
    return QString();
}
#elif defined(Q_OS_WIN)
QString program_name(qint64 pid)
{
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!handle)
        return QString();
    wchar_t buffer[MAX_PATH * 2];
    DWORD size = DWORD(std::size(buffer));
    const bool named = QueryFullProcessImageNameW(handle, 0, buffer, &size);
    CloseHandle(handle);
    return named ? QFileInfo(QString::fromWCharArray(buffer, int(size))).fileName() : QString();
}
#endif

} // namespace

QString SingleInstanceLock::lock_path()
{
    return QDir(QDir::tempPath()).filePath(QStringLiteral("tessarin_1.lock"));
}

bool SingleInstanceLock::is_process_running(qint64 pid)
{
    // 0 and negative numbers name process groups, not a process: such a lock
    // file must not block every start.
    if (pid <= 0)
        return false;
#if defined(Q_OS_WIN)
    if (pid > std::numeric_limits<DWORD>::max())
        return false;
    // A process that has ended stays openable while anyone holds a handle to
    // it (the program that started it, a debugger): only one that has not
    // ended yet is running.
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (handle) {
        DWORD exit_code = 0;
        const bool queried = GetExitCodeProcess(handle, &exit_code);
        CloseHandle(handle);
        if (queried)
            return exit_code == STILL_ACTIVE;
        return tasklist_shows(pid);
    }
    // No such process is the usual answer; anything else means the query
    // could not be made and the process list decides.
    if (GetLastError() == ERROR_INVALID_PARAMETER)
        return false;
    return tasklist_shows(pid);
#elif defined(Q_OS_UNIX)
    if (pid > std::numeric_limits<pid_t>::max())
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
#else
    return false;
#endif
}

bool SingleInstanceLock::acquire()
{
    const QString path = lock_path();
    QFile file(path);
    if (file.exists()) {
        QString error;
        qint64 pid = 0;
        if (!file.open(QIODevice::ReadOnly)) {
            error = file.errorString();
        } else {
            const QString text = QString::fromUtf8(file.readAll()).trimmed();
            file.close();
            bool ok = false;
            pid = text.toLongLong(&ok, 10);
            if (!ok)
                error = QStringLiteral("содержимое не является числом: '%1'").arg(text);
        }
        if (error.isEmpty()) {
            // A lock naming this very process was left by an earlier run that
            // got the same PID (after a reboot, or always in a container): it
            // is stale, not a second station.
            const bool running = pid != own_pid() && is_process_running(pid);
            if (running && is_station_process(pid)) {
                Console::print(QStringLiteral("Приложение уже запущено!"));
                return false;
            }
            if (running)
                Console::print(QStringLiteral("Удаляем старый файл блокировки (PID %1 не является станцией)").arg(pid));
            else
                Console::print(QStringLiteral("Удаляем старый файл блокировки (PID %1 не существует)").arg(pid));
        } else {
            Console::print(QStringLiteral("Файл блокировки поврежден, удаляем: %1").arg(error));
        }
        QFile::remove(path);
    }

    QFile lock(path);
    if (!lock.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || lock.write(QByteArray::number(own_pid())) < 0 || !lock.flush()) {
        Console::print(QStringLiteral("Не удалось создать файл блокировки: %1").arg(lock.errorString()));
        return true;
    }
    lock.close();
    Console::print(QStringLiteral("Файл блокировки создан: %1").arg(QDir::toNativeSeparators(path)));
    return true;
}

bool SingleInstanceLock::is_station_process(qint64 pid)
{
#if defined(Q_OS_LINUX) || defined(Q_OS_WIN)
    // After a power cut the lock file outlives the station, and its PID is
    // soon another program's (on Windows PIDs are handed out afresh at every
    // boot): only a process of this program keeps the start from going on.
    // A name that cannot be read counts as the station's, so a second
    // station is never let in by doubt.
    const QString name = program_name(pid);
    if (name.isEmpty())
        return true;
    // Asked of the system as for the other process: the lock is taken
    // before the application object that would know the program's path.
    const QString own = program_name(own_pid());
#if defined(Q_OS_WIN)
    return name.compare(own, Qt::CaseInsensitive) == 0;
#else
    // The short name (another user's process) is the start of the file name.
    return name == own || (name.size() == 15 && own.startsWith(name));
#endif
#else
    Q_UNUSED(pid);
    return true;
#endif
}

void SingleInstanceLock::release()
{
    QFile::remove(lock_path());
    Console::print(QStringLiteral("Файл блокировки удален"));
}
