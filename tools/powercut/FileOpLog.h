// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "FileOpRecord.h"

namespace powercut {

// One logged call, as the recorder wrote it. Paths are absolute.
struct FileOp
{
    Kind kind = Kind::Close;
    qint64 fd = -1;
    qint64 flags = 0;    // Open: the open flags; Rename: the renameat2 flags; Sync: 1 for fdatasync;
                         // Fault: the errno
    qint64 number = 0;   // Open: 1 when the open created the name; Write: offset; Truncate*: length;
                         // Fault: 1 for a flush, 0 for a write; DayChange: the shifted second
    QString path;        // the path the call names; Rename and LinkPath: the source
    QString target;      // Rename, LinkPath, LinkFd: the new name
    QByteArray data;     // Write: the bytes; Console: what was printed
};

// Reads the recorder's log. A record cut short by the end of the file (a
// station killed while the recorder wrote) is dropped.
class FileOpLog
{
public:
    static QList<FileOp> parse(const QByteArray &bytes, bool *cut_short = nullptr);
    static bool read(const QString &path, QList<FileOp> *ops, QString *error);
};

} // namespace powercut
