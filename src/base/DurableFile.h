// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// Writes that survive a crash or a power cut. A replaced file is either the old
// content or the new one, never a mix; an appended record is on stable storage
// when the call returns true.
class DurableFile
{
public:
    // Writes the bytes to "<path>.tmp", flushes them to the disk, then moves the
    // temporary file over the path and makes the move itself durable.
    // `between_pieces`, when given, runs between the pieces a big file is
    // written in (a writer that must give way to another).
    static bool write_atomic(const QString &path, const QByteArray &bytes, QString *error,
                             const std::function<void()> &between_pieces = {});

    // Creates the folder with any missing parents; each folder made is made
    // durable in its parent, so a power cut cannot take away a folder that
    // durable files were then put in.
    static bool make_path(const QString &folder, QString *error);

    // The two halves of write_atomic, for a caller that writes the new content
    // on another thread and moves it into place later: writes the bytes to the
    // path (created or truncated) and flushes them to the disk; then moves a
    // file over another and makes the move durable. A move that the system
    // refuses (on Windows whenever a reader, an indexer or a virus scanner
    // holds the target open) is tried again for about half a second; any
    // other failure ends it at once.
    static bool write_flushed(const QString &path, const QByteArray &bytes, QString *error,
                              const std::function<void()> &between_pieces = {});
    static bool replace(const QString &from, const QString &to, QString *error);

    // Appends the bytes to an existing or new file and flushes them to the disk.
    static bool append(const QString &path, const QByteArray &bytes, QString *error);
    // Writes the bytes over the file's content from the offset on (the file
    // made if missing, nothing cut off) and flushes them to the disk.
    static bool write_at(const QString &path, qint64 offset, const QByteArray &bytes, QString *error);

    // Makes the folder's entries (created, renamed, removed files) durable.
    // True where the file system cannot flush a folder, or (on Windows) where
    // the folder cannot be opened to flush it: the move's own write-through
    // is all there is then.
    static bool sync_folder(const QString &folder, QString *error = nullptr);

    // Identity and state of a file as cheaply as the system tells them: enough
    // to notice that someone else wrote, replaced or removed it.
    struct Stamp
    {
        bool exists = false;
        qint64 size = 0;
        qint64 modified_ns = 0;
        qint64 changed_ns = 0;
        quint64 file_id = 0;
        quint64 volume_id = 0; // Windows only: the file index is unique per volume
        bool operator==(const Stamp &o) const
        {
            return exists == o.exists && size == o.size && modified_ns == o.modified_ns
                && changed_ns == o.changed_ns && file_id == o.file_id && volume_id == o.volume_id;
        }
        bool operator!=(const Stamp &o) const { return !(*this == o); }
    };
    static Stamp stamp(const QString &path);
};
