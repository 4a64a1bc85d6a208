// SPDX-License-Identifier: MIT
#include "FolderTree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>
#include <QThread>
#include <algorithm>

namespace powercut {

// Moves a folder between the disk and memory and gives it a fingerprint. read() collects folders
// and file contents under paths relative to the root, write() puts such a tree back with the
// folders first, and hash() reduces it to one digest. read() leaves `born` empty, so a tree taken
// from the disk is written in path order unless the caller fills that map.
FolderTree FolderTree::read(const QString &root)
{
    FolderTree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            tree.folders.insert(relative);
            continue;
        }
        QFile file(path);
        // A file that cannot be opened is left out of the tree, and the caller is not told.
        if (file.open(QIODevice::ReadOnly))
            tree.files.insert(relative, file.readAll());
    }
    return tree;
}

QString FolderTree::write(const QString &root) const
{
    if (!QDir().mkpath(root))
        return QStringLiteral("cannot make %1").arg(root);
    QStringList sorted_folders(folders.begin(), folders.end());
    std::sort(sorted_folders.begin(), sorted_folders.end());
    for (const QString &folder : std::as_const(sorted_folders)) {
        if (!QDir(root).mkpath(folder))
            return QStringLiteral("cannot make %1/%2").arg(root, folder);
    }
    QStringList order = files.keys();
    // Files without a `born` number count as -1 and go first; the stable sort keeps equals in path
    // order. With a = 2, c = 1 and b unset, the order is b, c, a.
    std::stable_sort(order.begin(), order.end(),
                     [this](const QString &a, const QString &b) { return born.value(a, -1) < born.value(b, -1); });
    bool journal_written = false;
    for (const QString &path : std::as_const(order)) {
        // The station picks the journal it recovers by creation time: files
        // with a coarse clock tick between them keep the recorded order.
        const bool journal = path.section(QLatin1Char('/'), -1).startsWith(QLatin1String("backup_"));
        // The wait comes before the second and later `backup_` files, side logs included; other
        // files cost none.
        if (journal && journal_written)
            QThread::msleep(12);
        journal_written = journal_written || journal;
        QFile file(root + QLatin1Char('/') + path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
        const QByteArray &content = files[path];
        if (file.write(content) != content.size())
            return QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
    }
    return {};
}

QByteArray FolderTree::hash() const
{
    QCryptographicHash sum(QCryptographicHash::Sha1);
    QStringList sorted_folders(folders.begin(), folders.end());
    std::sort(sorted_folders.begin(), sorted_folders.end());
    for (const QString &folder : std::as_const(sorted_folders))
        sum.addData(QByteArray("d ") + folder.toUtf8() + '\0');
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // The NUL ends the name and the size bounds the content, so bytes cannot move from one to
        // the other unnoticed: file `a` holding `xy` adds "f a", NUL, "2", NUL, "xy". `born` is
        // not hashed.
        sum.addData(QByteArray("f ") + it.key().toUtf8() + '\0' + QByteArray::number(it.value().size()) + '\0');
        sum.addData(it.value());
    }
    return sum.result();
}

} // namespace powercut
