// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <climits>

#include "FileOpLog.h"
#include "FolderTree.h"

namespace powercut {

// The trees a power cut could leave, rebuilt from the initial tree and the
// recorder's log of one run.
//
// What survives a cut: the written bytes and truncations of a file survive
// once the file has been flushed (fsync or fdatasync) after them; a change of
// names in a folder (a file created, renamed in or out, linked, removed, a
// folder made) survives once that folder has been flushed after it. What was
// not yet made durable may survive or not, in any amount; four choices of it
// are taken at each cut: none of it, all of it (the process's own view, as
// after a kill), and its operations in order up to the last write, whose
// bytes come out torn: the first half kept and the rest of its range zeros,
// as a disk that got the new size but not all the data leaves it (Torn), or
// the rest of its range as it was before the write, as a place written over
// in place leaves it (TornOld).
//
// A flush that failed (a Fault record of a flush) makes nothing durable, and
// what the file (or folder) had pending then never becomes durable by a later
// flush either: the kernel may have dropped those pages and marked them clean,
// so only writing them again saves them. A write that failed wrote nothing.
//
// Other orders: the pending operations fall into units that the disk may
// write back independently of each other, each unit whole or not at all: the
// data of one file (its writes and truncations), the names of one folder
// (what was created, renamed, linked or removed in it). Where a cut has two
// units or more, two more choices are taken for each unit: all of the pending
// but that unit (AllBut), and of the pending only that unit (Only): a later
// flushed file's data without an earlier unflushed rename, a rename without
// the data of the file it names, one folder's names without another's.
class CrashStates
{
public:
    enum class Variant { None, All, Torn, TornOld, AllBut, Only };

    struct State
    {
        int cut = 0;             // operations [0, cut) had been made
        Variant variant = Variant::All;
        QByteArray hash;
        QList<int> reached;      // every cut that leaves this tree, by any variant
        int unit = -1;           // AllBut, Only: which of the cut's pending units
    };

    CrashStates(const QString &root, const FolderTree &initial, const QList<FileOp> &ops);

    // Each different tree once, with the latest cut that leaves it (the most
    // acknowledgements before it), in the order of the cuts.
    QList<State> distinct_states() const;
    FolderTree build(int cut, Variant variant, int unit = -1) const;
    FolderTree build(const State &state) const { return build(state.cut, state.variant, state.unit); }
    // "all of the pending but the names in Отчеты/...", for a failing tree.
    QString describe(const State &state) const;

    int operation_count() const { return int(_ops.size()); }
    const FileOp &operation(int index) const { return _ops.at(index); }
    // "rename Отчеты/.../backup_1.json.tmp -> backup_1.json", relative paths.
    QString describe(int index) const;
    // What the replay of the log could not follow (an unknown descriptor, say).
    QStringList problems() const { return _problems; }
    // The operations not yet durable at a cut that changed the tree.
    QList<int> pending(int cut) const;

    static QString variant_name(Variant variant);
    // "412/torn", "412/all-but-1": a state in short.
    static QString tag(const State &state);

private:
    struct Inode
    {
        bool folder = false;
        int born = -1;           // operation that made it; far below 0 for the initial tree
        QByteArray initial;      // content in the initial tree
    };
    struct Effect
    {
        int op = 0;
        bool name = false;       // a change of names, else of data
        int inode = -1;          // data: the file; name: what the entry now names (-1: none)
        QString path;            // name: the entry
        QString folder;          // name: the folder that holds it
        bool truncate = false;   // data: a truncation to `offset`
        qint64 offset = 0;
        QByteArray bytes;
        int durable_at = INT_MAX; // the flush that made it durable
    };

    // The pending units at a cut, in the order of their first pending effect:
    // "d<inode>" for a file's data, "n<folder>" for a folder's names.
    QStringList _units(int cut) const;
    static QString _unit_of(const Effect &effect);

    void _replay();
    QString _relative(const QString &path) const;
    static QString _parent(const QString &path);
    int _new_inode(bool folder, int op);
    void _name(int op, const QString &path, int inode);
    void _data(int op, int inode, bool truncate, qint64 offset, const QByteArray &bytes = {});

    QString _root;
    QList<FileOp> _ops;
    QList<Inode> _inodes;
    QHash<QString, int> _initial_names;
    QList<Effect> _effects;
    QSet<int> _effect_ops;
    QHash<int, QString> _subjects;   // op -> the file a descriptor named then
    QHash<int, QString> _inode_names; // inode -> the last name it had
    QStringList _problems;
};

} // namespace powercut
