// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

namespace powercut {

// A folder tree in memory: files and folders by path relative to the root.
struct FolderTree
{
    QMap<QString, QByteArray> files;
    QSet<QString> folders;
    // The order in which the files came to be (their inode's creation), so
    // that a tree written out gives them creation times in the same order.
    QHash<QString, int> born;

    // Reads a folder from the disk.
    static FolderTree read(const QString &root);
    // Writes the tree into an empty or missing folder, files in the order
    // they came to be. Returns why it could not, empty when it did.
    QString write(const QString &root) const;
    QByteArray hash() const;
};

} // namespace powercut
