// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <utility>

// The parts of a zip package held in memory, in archive order. A workbook is
// read whole, changed part by part and written whole, so a part we do not
// touch goes back out with exactly the bytes it came in with.
class ZipPackage
{
public:
    // Caps against hostile archives: a part or a whole package that would
    // unpack beyond them is refused before it can take the memory.
    struct Limits {
        qint64 max_part_size = 64 * 1024 * 1024;
        qint64 max_total_size = 256 * 1024 * 1024;
        int max_parts = 10000;
    };

    static std::pair<bool, QString> read(const QByteArray &archive, ZipPackage *package);
    static std::pair<bool, QString> read(const QByteArray &archive, ZipPackage *package,
                                         const Limits &limits);
    std::pair<bool, QString> write(QByteArray *archive) const;
    // Writes the archive into an open, seekable device from its position on.
    std::pair<bool, QString> write(QIODevice *device) const;

    bool contains(const QString &name) const { return _index_of(name) >= 0; }
    QByteArray part(const QString &name) const;
    // Replaces a part's bytes in place, or appends a new part.
    void set_part(const QString &name, const QByteArray &data);
    bool remove_part(const QString &name);
    QList<QString> names() const;
    // Deflated parts by default; stored parts cost no compression time.
    void set_compressed(bool compressed) { _compressed = compressed; }

private:
    int _index_of(const QString &name) const;

    QList<std::pair<QString, QByteArray>> _parts;
    bool _compressed = true;
};
