// SPDX-License-Identifier: MIT
#include "base/DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#endif
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

namespace {

bool flush_to_disk(QFile &file, QString *error)
{
    if (!file.flush()) {
        if (error)
            *error = file.errorString();
        return false;
    }
#ifdef Q_OS_WIN
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) {
        if (error)
            *error = QStringLiteral("FlushFileBuffers: %1").arg(GetLastError());
        return false;
    }
#elif defined(Q_OS_LINUX)
    if (::fdatasync(file.handle()) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
#elif defined(Q_OS_UNIX)
    if (::fsync(file.handle()) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
#endif
    return true;
}

// Sends a written piece on its way to the disk. On Linux without waiting for
// it, and without the file system's journal (the final flush makes it all
// durable); elsewhere a plain flush.
bool start_writeback(QFile &file, qint64 offset, qint64 size, QString *error)
{
#ifdef Q_OS_LINUX
    if (!file.flush()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (::sync_file_range(file.handle(), offset, size, SYNC_FILE_RANGE_WRITE) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
#else
    Q_UNUSED(offset);
    Q_UNUSED(size);
    return flush_to_disk(file, error);
#endif
}

// `transient` tells a failure that goes by itself: on Windows a reader, an
// indexer or a virus scanner holding the target (a sharing or lock
// violation, or a delete still pending, which Windows reports as access
// denied); on POSIX a target in use as a mount point (EBUSY).
bool replace_file(const QString &from, const QString &to, QString *error, bool *transient)
{
    *transient = false;
#ifdef Q_OS_WIN
    if (!MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                     reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        *transient = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
        if (error)
            *error = QStringLiteral("MoveFileEx: %1").arg(qt_error_string(int(code)));
        return false;
    }
    return true;
#elif defined(Q_OS_UNIX)
    // rename() replaces the target atomically: a reader sees the old or the
    // new file, never none.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        *transient = errno == EBUSY;
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
#else
    QFile::remove(to);
    QFile file(from);
    if (!file.rename(to)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
#endif
}

} // namespace

bool DurableFile::write_atomic(const QString &path, const QByteArray &bytes, QString *error,
                               const std::function<void()> &between_pieces)
{
    const QString temp_path = path + QStringLiteral(".tmp");
    return write_flushed(temp_path, bytes, error, between_pieces) && replace(temp_path, path, error);
}

bool DurableFile::write_flushed(const QString &path, const QByteArray &bytes, QString *error,
                                const std::function<void()> &between_pieces)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // A big file goes to the disk a piece at a time: flushed whole at the
    // end, several megabytes keep the disk (and on many file systems the
    // journal every other flush waits for) busy long enough to hold up the
    // flushes of small appends running beside it.
    constexpr qsizetype kPiece = 128 * 1024;
    for (qsizetype at = 0; at < bytes.size(); at += kPiece) {
        if (at > 0 && between_pieces)
            between_pieces();
        const qsizetype size = std::min(kPiece, bytes.size() - at);
        if (file.write(bytes.constData() + at, size) != size) {
            if (error)
                *error = file.errorString();
            file.close();
            return false;
        }
        if (at + size < bytes.size() && !start_writeback(file, at, size, error)) {
            file.close();
            return false;
        }
    }
    if (!flush_to_disk(file, error)) {
        file.close();
        return false;
    }
    file.close();
    return true;
}

bool DurableFile::replace(const QString &from, const QString &to, QString *error)
{
    // 0 + 10 + 20 + ... + 320 ms: a scanner's look at a new file is over by
    // then; a reader that keeps the file open longer gets an error, and the
    // caller's own retry takes over.
    // Only a target held by someone else is waited for: a missing file, a
    // full disk or a folder without rights fail at once, and the caller's own
    // retry (or the operator) takes over without holding the window.
    int wait_ms = 10;
    bool transient = false;
    while (!replace_file(from, to, error, &transient)) {
        if (!transient || wait_ms > 320)
            return false;
        QThread::msleep(static_cast<unsigned long>(wait_ms));
        wait_ms *= 2;
    }
    return sync_folder(QFileInfo(to).absolutePath(), error);
}

bool DurableFile::make_path(const QString &folder, QString *error)
{
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QStringList missing;
    QString existing = path;
    while (!QFileInfo(existing).isDir()) {
        missing.prepend(existing);
        const QString parent = QFileInfo(existing).absolutePath();
        if (parent == existing)
            break;
        existing = parent;
    }
    for (const QString &dir : std::as_const(missing)) {
        if (!QDir().mkdir(dir) && !QFileInfo(dir).isDir()) {
            if (error)
                *error = QStringLiteral("не удалось создать папку %1").arg(QDir::toNativeSeparators(dir));
            return false;
        }
        if (!sync_folder(QFileInfo(dir).absolutePath(), error))
            return false;
    }
    return true;
}

bool DurableFile::append(const QString &path, const QByteArray &bytes, QString *error)
{
    QFile file(path);
    const bool created = !file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (!flush_to_disk(file, error))
        return false;
    file.close();
    return !created || sync_folder(QFileInfo(path).absolutePath(), error);
}

bool DurableFile::write_at(const QString &path, qint64 offset, const QByteArray &bytes, QString *error)
{
    QFile file(path);
    const bool created = !file.exists();
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (!flush_to_disk(file, error))
        return false;
    file.close();
    return !created || sync_folder(QFileInfo(path).absolutePath(), error);
}

bool DurableFile::sync_folder(const QString &folder, QString *error)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder),
                                                  QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int result = ::fsync(fd);
    const int fsync_errno = errno;
    ::close(fd);
    // Some file systems (certain network and FUSE mounts) cannot flush a
    // folder at all; there is nothing more to make durable then.
    if (result != 0 && fsync_errno != EINVAL && fsync_errno != ENOTSUP && fsync_errno != EOPNOTSUPP
        && fsync_errno != ENOSYS) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder),
                                                  QString::fromLocal8Bit(std::strerror(fsync_errno)));
        return false;
    }
    return true;
#elif defined(Q_OS_WIN)
    // A folder opened with backup semantics and flushed: NTFS then writes the
    // folder's names to the disk. Where the folder cannot be opened for that
    // (no write right on the folder itself) or the file system has no such
    // flush (FAT, some network shares), the moves made with write-through
    // are all Windows offers, and the flush counts as done. A folder that is
    // not there, or a flush the disk fails, is a failure as on POSIX.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(folder).utf16()),
                                      GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_INVALID_NAME
            && QFileInfo(folder).isDir())
            return true;
        if (error)
            *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder), qt_error_string(int(code)));
        return false;
    }
    const bool flushed = FlushFileBuffers(handle);
    const DWORD code = flushed ? 0 : GetLastError();
    CloseHandle(handle);
    const bool disk_failed = code == ERROR_WRITE_FAULT || code == ERROR_IO_DEVICE || code == ERROR_DISK_FULL
        || code == ERROR_HANDLE_DISK_FULL || code == ERROR_CRC || code == ERROR_NOT_READY
        || code == ERROR_GEN_FAILURE || code == ERROR_DEV_NOT_EXIST;
    if (disk_failed) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder), qt_error_string(int(code)));
        return false;
    }
    return true;
#else
    if (!QFileInfo(folder).isDir()) {
        if (error)
            *error = QStringLiteral("%1: no such folder").arg(QDir::toNativeSeparators(folder));
        return false;
    }
    return true;
#endif
}

DurableFile::Stamp DurableFile::stamp(const QString &path)
{
    Stamp result;
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return result;
    result.exists = true;
    result.size = static_cast<qint64>(st.st_size);
#if defined(Q_OS_DARWIN)
    result.modified_ns = qint64(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
    result.changed_ns = qint64(st.st_ctimespec.tv_sec) * 1000000000 + st.st_ctimespec.tv_nsec;
#else
    result.modified_ns = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    result.changed_ns = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#endif
    result.file_id = static_cast<quint64>(st.st_ino);
#elif defined(Q_OS_WIN)
    // Opened for no access at all: only the attributes are read, and no
    // writer or deleter is kept out meanwhile.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                      0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return result;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        CloseHandle(handle);
        return result;
    }
    // FILETIME counts 100 ns ticks since 1601; moved to the Unix epoch first,
    // the nanoseconds fit a qint64 until the year 2262.
    const auto nanoseconds = [](const FILETIME &t) {
        constexpr quint64 TICKS_1601_TO_1970 = 116444736000000000ULL;
        const quint64 ticks = (quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return ticks >= TICKS_1601_TO_1970 ? qint64(ticks - TICKS_1601_TO_1970) * 100 : 0;
    };
    result.exists = true;
    result.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    result.modified_ns = nanoseconds(info.ftLastWriteTime);
    // Not the creation time: NTFS hands a file made under a name just freed
    // the old file's creation time. The change time moves with every write
    // and rename, as ctime does on POSIX.
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        result.changed_ns = nanoseconds(FILETIME{DWORD(basic.ChangeTime.LowPart), DWORD(basic.ChangeTime.HighPart)});
    // The volume serial number and the file index together name the file:
    // one put in its place under the same name has another index.
    result.file_id = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    result.volume_id = info.dwVolumeSerialNumber;
    CloseHandle(handle);
#else
    const QFileInfo info(path);
    if (!info.exists())
        return result;
    result.exists = true;
    result.size = info.size();
    result.modified_ns = info.lastModified().toMSecsSinceEpoch() * 1000000;
#endif
    return result;
}
