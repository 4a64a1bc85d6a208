// SPDX-License-Identifier: MIT
#include "CrashStates.h"

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace powercut {

// Turns a log of file operations into an ordered list of effects on names and file contents, then
// rebuilds from it the tree left by a cut at a given operation. The constructor numbers the
// initial files and folders as inodes and replays the log once; after that the public methods only
// read. Each effect carries the flush that made it durable, and build compares that with the cut
// to tell durable from pending. Effects are appended in log order, so loops over them may stop at
// the first one at or past the cut.
CrashStates::CrashStates(const QString &root, const FolderTree &initial, const QList<FileOp> &ops)
    : _root(QDir::cleanPath(root)), _ops(ops)
{
    // The root is a folder like the others, named by the empty path.
    _initial_names.insert(QString(), _new_inode(true, -1));
    for (const QString &folder : initial.folders)
        _initial_names.insert(folder, _new_inode(true, -1));
    // A file with no recorded birth gets -1 - 1073741823 = -1073741824, and one born at 5 gets
    // -1073741818: the order among them is kept, below the log's own indexes, which start at 0.
    for (auto it = initial.files.cbegin(); it != initial.files.cend(); ++it) {
        // Files of the initial tree came to be before any the log makes,
        // in the order the tree says (a tree rebuilt from another log).
        const int inode = _new_inode(false, initial.born.value(it.key(), -1) - INT_MAX / 2);
        _inodes[inode].initial = it.value();
        _initial_names.insert(it.key(), inode);
    }
    // Must come last: the replay starts from a copy of the initial names and looks up their
    // inodes.
    _replay();
}

QString CrashStates::variant_name(Variant variant)
{
    switch (variant) {
    case Variant::None:
        return QStringLiteral("none of the pending");
    case Variant::All:
        return QStringLiteral("all of the pending");
    case Variant::Torn:
        return QStringLiteral("pending up to a torn last write");
    case Variant::TornOld:
        return QStringLiteral("pending up to a last write torn over the old bytes");
    case Variant::AllBut:
        return QStringLiteral("all of the pending but one unit");
    case Variant::Only:
        return QStringLiteral("of the pending only one unit");
    }
    return {};
}

QString CrashStates::tag(const State &state)
{
    switch (state.variant) {
    case Variant::None:
        return QStringLiteral("%1/none").arg(state.cut);
    case Variant::All:
        return QStringLiteral("%1/all").arg(state.cut);
    case Variant::Torn:
        return QStringLiteral("%1/torn").arg(state.cut);
    case Variant::TornOld:
        return QStringLiteral("%1/torn-old").arg(state.cut);
    case Variant::AllBut:
        return QStringLiteral("%1/all-but-%2").arg(state.cut).arg(state.unit);
    case Variant::Only:
        return QStringLiteral("%1/only-%2").arg(state.cut).arg(state.unit);
    }
    return {};
}

// Gives the path below the root, which is how names are keyed throughout; the root itself is the
// empty path. The slash in the comparison keeps out a sibling with a longer name: under root
// /a/app, /a/app/x/y gives x/y, but /a/app2/x does not match.
QString CrashStates::_relative(const QString &path) const
{
    const QString clean = QDir::cleanPath(path);
    if (clean == _root)
        return QString();
    if (clean.startsWith(_root + QLatin1Char('/')))
        return clean.mid(_root.size() + 1);
    return QString();
}

// For a/b.json this gives a; an entry at the top level gives the empty path, which is the root's
// key.
QString CrashStates::_parent(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// The number returned is the position in _inodes. Entries are never removed, so it stays valid for
// effects, names and descriptors alike.
int CrashStates::_new_inode(bool folder, int op)
{
    Inode inode;
    inode.folder = folder;
    inode.born = op;
    _inodes.append(inode);
    return int(_inodes.size()) - 1;
}

// Records that an entry now names the inode, or nothing when the inode is -1. The effect is filed
// under the parent folder, since that is the folder whose flush makes it durable. A removal leaves
// _inode_names alone, so describe can still name a file that has since been deleted.
void CrashStates::_name(int op, const QString &path, int inode)
{
    Effect effect;
    effect.op = op;
    effect.name = true;
    effect.inode = inode;
    effect.path = path;
    effect.folder = _parent(path);
    _effects.append(effect);
    _effect_ops.insert(op);
    if (inode >= 0)
        _inode_names.insert(inode, path);
}

// For a truncation the offset is the new length and the bytes stay empty.
void CrashStates::_data(int op, int inode, bool truncate, qint64 offset, const QByteArray &bytes)
{
    Effect effect;
    effect.op = op;
    effect.inode = inode;
    effect.truncate = truncate;
    effect.offset = offset;
    effect.bytes = bytes;
    _effects.append(effect);
    _effect_ops.insert(op);
}

// Walks the log as the process saw it, keeping names and descriptors current while _name and _data
// append effects. The pending lists hold positions in _effects; a flush takes a list and stamps
// its effects with its own index. An operation that refers to something unknown is noted in
// _problems and the walk goes on.
void CrashStates::_replay()
{
    QHash<QString, int> names = _initial_names;   // what the process sees
    QHash<qint64, int> descriptors;               // fd -> inode
    QHash<qint64, QString> descriptor_paths;      // fd -> the path it was opened by
    QHash<int, QString> folder_paths;             // folder inode -> its path
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (_inodes[it.value()].folder)
            folder_paths.insert(it.value(), it.key());
    QHash<int, QList<int>> pending_data;          // inode -> effects
    QHash<QString, QList<int>> pending_names;     // folder -> effects

    const auto file_of = [&](const FileOp &op, int index) {
        const auto it = descriptors.constFind(op.fd);
        if (it == descriptors.cend()) {
            _problems << QStringLiteral("op %1: descriptor %2 was never opened").arg(index).arg(op.fd);
            return -1;
        }
        return it.value();
    };
    const auto name = [&](int index, const QString &path, int inode) {
        // The size before the append is the position the new effect will get, which is what the
        // pending lists store.
        const int before = int(_effects.size());
        _name(index, path, inode);
        pending_names[_effects[before].folder].append(before);
        if (inode < 0)
            names.remove(path);
        else
            names.insert(path, inode);
    };
    const auto data = [&](int index, int inode, bool truncate, qint64 offset, const QByteArray &bytes) {
        // A negative inode stands for a descriptor or path the replay does not know; there is no
        // file to attach the data to.
        if (inode < 0)
            return;
        const int before = int(_effects.size());
        _data(index, inode, truncate, offset, bytes);
        pending_data[inode].append(before);
    };

    for (int index = 0; index < _ops.size(); ++index) {
        const FileOp &op = _ops.at(index);
        // Noted now because a descriptor number can be closed and used again later; describe,
        // which runs after the replay, could no longer tell which file was meant.
        if (descriptor_paths.contains(op.fd)
            && (op.kind == Kind::Write || op.kind == Kind::Truncate || op.kind == Kind::Sync || op.kind == Kind::LinkFd
                || op.kind == Kind::Fault))
            _subjects.insert(index, descriptor_paths.value(op.fd));
        switch (op.kind) {
        case Kind::Open: {
            const QString path = _relative(op.path);
            int inode = names.value(path, -1);
            const bool folder = (op.flags & O_DIRECTORY) != 0;
            // An open that created its name gets a fresh inode even where the name is still known.
            // A folder not met before is taken in without a note, while a file not met before is
            // also reported as a problem.
            if (op.number == 1 || inode < 0) {
                if (op.number != 1 && !folder)
                    _problems << QStringLiteral("op %1: %2 opened but not known").arg(index).arg(path);
                inode = _new_inode(folder, index);
                name(index, path, inode);
            } else if ((op.flags & O_TRUNC) && (op.flags & O_ACCMODE) != O_RDONLY) {
                // Opening an existing file for writing with O_TRUNC empties it, and that is
                // pending data like any other truncation until the file is flushed.
                data(index, inode, true, 0, {});
            }
            if (_inodes[inode].folder)
                folder_paths.insert(inode, path);
            descriptors.insert(op.fd, inode);
            descriptor_paths.insert(op.fd, path.isEmpty() ? QStringLiteral("the application folder") : path);
            break;
        }
        // The inode gets no name effect, so its data is tracked but appears in no tree until a
        // LinkFd gives it a name.
        case Kind::OpenUnnamed:
            descriptors.insert(op.fd, _new_inode(false, index));
            descriptor_paths.insert(op.fd, QStringLiteral("unnamed file in %1")
                                               .arg(op.path == _root ? QStringLiteral("the application folder")
                                                                     : _relative(op.path)));
            break;
        case Kind::Write:
            data(index, file_of(op, index), false, op.number, op.data);
            break;
        case Kind::Truncate:
            data(index, file_of(op, index), true, op.number, {});
            break;
        case Kind::TruncatePath:
            data(index, names.value(_relative(op.path), -1), true, op.number, {});
            break;
        case Kind::Sync: {
            const int inode = file_of(op, index);
            if (inode < 0)
                break;
            if (_inodes[inode].folder) {
                // Names are pending by folder path, so the inode is first turned back into its
                // path. Taking the list empties it, so a later flush cannot move durable_at of
                // effects already stamped.
                for (int effect : pending_names.take(folder_paths.value(inode)))
                    _effects[effect].durable_at = index;
                _effect_ops.insert(index);
            } else {
                for (int effect : pending_data.take(inode))
                    _effects[effect].durable_at = index;
                // A flush changes no tree as the process sees it, but it does change what a cut
                // can lose, so distinct_states must also cut just before it.
                _effect_ops.insert(index);
            }
            break;
        }
        // Closing makes nothing durable: pending data is kept by inode, not by descriptor, and a
        // later flush through another descriptor still covers it.
        case Kind::Close:
            descriptors.remove(op.fd);
            descriptor_paths.remove(op.fd);
            break;
        case Kind::Rename: {
            const QString from = _relative(op.path);
            const QString to = _relative(op.target);
            const int moved = names.value(from, -1);
            if (moved < 0) {
                _problems << QStringLiteral("op %1: rename of unknown %2").arg(index).arg(from);
                break;
            }
            if (_inodes[moved].folder)
                _problems << QStringLiteral("op %1: folder %2 renamed; its contents are not followed").arg(index).arg(from);
            // Looked up before either name changes. In an exchange the source entry takes over
            // this inode; otherwise -1 removes the source.
            const int replaced = names.value(to, -1);
            name(index, from, (op.flags & 2 /* RENAME_EXCHANGE */) ? replaced : -1);
            // Both effects carry the same operation but belong to the folders of their own paths.
            // After a/x is renamed to b/y, flushing only b makes the new name durable while the
            // removal from a stays pending, so a cut may leave both names.
            name(index, to, moved);
            break;
        }
        case Kind::Unlink:
        case Kind::RemoveDir:
            name(index, _relative(op.path), -1);
            break;
        case Kind::MakeDir: {
            const QString path = _relative(op.path);
            const int inode = _new_inode(true, index);
            folder_paths.insert(inode, path);
            name(index, path, inode);
            break;
        }
        case Kind::LinkFd:
            name(index, _relative(op.target), file_of(op, index));
            break;
        // The new name shares the inode of the old one, so later writes through either show under
        // both.
        case Kind::LinkPath:
            name(index, _relative(op.target), names.value(_relative(op.path), -1));
            break;
        case Kind::Fault: {
            // A failed flush: what was pending may already be gone, and a
            // later flush does not bring it back.
            if (op.number != 1)
                break;
            const int inode = file_of(op, index);
            if (inode < 0)
                break;
            // The effects leave the pending list but stay in _effects with durable_at at INT_MAX,
            // so no later flush can stamp them and they count as pending at each later cut.
            if (_inodes[inode].folder)
                pending_names.remove(folder_paths.value(inode));
            else
                pending_data.remove(inode);
            break;
        }
        case Kind::Console:
        case Kind::DayChange:
            break;
        }
    }
}

// Builds a tree for each choice at each cut and merges equal trees by their hash. With three
// operations of which 0 and 2 matter, the cuts are 0, 2 and 3.
QList<CrashStates::State> CrashStates::distinct_states() const
{
    // A tree changes only at an operation with an effect or a flush: the
    // cut just before each such operation (and after the last one) is the
    // latest cut of its tree.
    QList<int> cuts;
    for (int index = 0; index < _ops.size(); ++index)
        if (_effect_ops.contains(index))
            cuts << index;
    cuts << int(_ops.size());

    QHash<QByteArray, int> seen;   // hash -> position in states
    QList<State> states;
    for (int cut : std::as_const(cuts)) {
        QList<QPair<Variant, int>> choices{{Variant::None, -1}, {Variant::All, -1}, {Variant::Torn, -1}, {Variant::TornOld, -1}};
        const qsizetype units = _units(cut).size();
        // With a single unit, AllBut would equal None and Only would equal All, so single units
        // are tried only from two units up.
        for (int unit = 0; units > 1 && unit < units; ++unit)
            choices << qMakePair(Variant::AllBut, unit) << qMakePair(Variant::Only, unit);
        for (const auto &[variant, unit] : std::as_const(choices)) {
            const QByteArray hash = build(cut, variant, unit).hash();
            const auto it = seen.constFind(hash);
            if (it != seen.cend()) {
                // Cuts are visited in rising order, so overwriting leaves the latest cut, named by
                // the last choice that gave this tree. Where nothing is pending all four basic
                // choices build the same tree, which is then kept as TornOld.
                State &state = states[it.value()];
                state.cut = cut;
                state.variant = variant;
                state.unit = unit;
                // Several variants of one cut may give this tree; comparing with the last entry is
                // enough to list the cut once.
                if (state.reached.last() != cut)
                    state.reached << cut;
                continue;
            }
            seen.insert(hash, int(states.size()));
            states.append(State{cut, variant, hash, {cut}, unit});
        }
    }
    // A tree met again keeps its old position but moves to a later cut, so the list may be out of
    // order by now.
    std::stable_sort(states.begin(), states.end(), [](const State &a, const State &b) { return a.cut < b.cut; });
    return states;
}

// The first letter tells the kinds apart: d7 is the data of inode 7, nx/y the names in folder x/y,
// and n alone the names in the root.
QString CrashStates::_unit_of(const Effect &effect)
{
    return effect.name ? QStringLiteral("n") + effect.folder : QStringLiteral("d%1").arg(effect.inode);
}

// A unit number is a position in this list and means something only together with its cut. The
// order depends on the effects alone, so distinct_states, build and describe agree on it.
QStringList CrashStates::_units(int cut) const
{
    QStringList units;
    for (const Effect &effect : _effects) {
        if (effect.op >= cut)
            break;
        if (effect.durable_at >= cut && !units.contains(_unit_of(effect)))
            units << _unit_of(effect);
    }
    return units;
}

QString CrashStates::describe(const State &state) const
{
    if (state.variant != Variant::AllBut && state.variant != Variant::Only)
        return variant_name(state.variant);
    const QString unit = _units(state.cut).value(state.unit);
    const QString what = unit.startsWith(QLatin1Char('n'))
        ? QStringLiteral("the names in %1").arg(unit.size() > 1 ? unit.mid(1) : QStringLiteral("the application folder"))
        : QStringLiteral("the data of %1").arg(_inode_names.value(unit.mid(1).toInt(), QStringLiteral("an unnamed file")));
    return state.variant == Variant::AllBut ? QStringLiteral("all of the pending but %1").arg(what)
                                            : QStringLiteral("of the pending only %1").arg(what);
}

// First picks the pending effects to keep, then applies the kept ones in log order to the initial
// names and contents, and last gathers the names that can be reached.
FolderTree CrashStates::build(int cut, Variant variant, int unit) const
{
    const bool by_unit = variant == Variant::AllBut || variant == Variant::Only;
    const QString chosen_unit = by_unit ? _units(cut).value(unit) : QString();
    // Which pending effects to keep, and the one write that comes out torn.
    int torn = -1;
    const bool tearing = variant == Variant::Torn || variant == Variant::TornOld;
    if (tearing) {
        // Searches backwards for the last pending write that can be split, which needs at least
        // two bytes. If there is none, torn stays -1 and the torn variants drop all that is
        // pending, as None does.
        for (int i = int(_effects.size()) - 1; i >= 0; --i) {
            const Effect &effect = _effects.at(i);
            if (effect.op < cut && effect.durable_at >= cut && !effect.name && !effect.truncate
                && effect.bytes.size() > 1) {
                torn = i;
                break;
            }
        }
    }

    QHash<QString, int> names = _initial_names;
    QHash<int, QByteArray> contents;
    // Copies a file's initial content on first use. The reference holds only until the next
    // insertion into contents, so each effect fetches its own.
    const auto content = [&](int inode) -> QByteArray & {
        auto it = contents.find(inode);
        if (it == contents.end())
            it = contents.insert(inode, _inodes.at(inode).initial);
        return it.value();
    };
    for (int i = 0; i < _effects.size(); ++i) {
        const Effect &effect = _effects.at(i);
        if (effect.op >= cut)
            break;
        // A flush at operation 5 counts only once it has been made: at cut 5 its effects are still
        // pending, at cut 6 they are durable.
        const bool durable = effect.durable_at < cut;
        if (!durable) {
            if (variant == Variant::None)
                continue;
            // For AllBut the right side is false, so effects of the chosen unit are skipped; for
            // Only it is true, so effects of the other units are.
            if (by_unit && (_unit_of(effect) == chosen_unit) != (variant == Variant::Only))
                continue;
            // Only pending effects after the torn write are dropped; durable ones that come later
            // in the log are still applied.
            if (tearing && (torn < 0 || i > torn))
                continue;
        }
        if (effect.name) {
            if (effect.inode < 0)
                names.remove(effect.path);
            else
                names.insert(effect.path, effect.inode);
            continue;
        }
        QByteArray &bytes = content(effect.inode);
        if (effect.truncate) {
            // A length beyond the end grows the file with zeros.
            bytes.resize(effect.offset, '\0');
            continue;
        }
        QByteArray written = effect.bytes;
        if (i == torn) {
            // The second half never reached the disk: zeros where the file
            // grew, or (TornOld) whatever the place held before, as in a
            // side-log segment used again or a file rewritten in place.
            const qsizetype half = written.size() / 2;
            QByteArray rest(written.size() - half, '\0');
            if (variant == Variant::TornOld) {
                // Writing 12345 at offset 2 over ABCDEFGH keeps 12 and takes EFG from the old
                // bytes, giving AB12EFGH; Torn would put three zeros in place of EFG. Where the
                // old content ends early, old is shorter and the remainder stays zero.
                const QByteArray old = bytes.mid(effect.offset + half, rest.size());
                rest.replace(0, old.size(), old);
            }
            written = written.left(half) + rest;
        }
        // A write that starts past the end leaves a gap, which reads as zeros.
        if (bytes.size() < effect.offset)
            bytes.resize(effect.offset, '\0');
        // Only bytes that exist can be replaced; the rest extends the file. Six bytes written at 8
        // into a 10-byte file replace 2 and leave 14.
        bytes.replace(effect.offset, qMin<qsizetype>(written.size(), bytes.size() - effect.offset), written);
    }

    FolderTree tree;
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        // A name whose folder is not there (made but never flushed into its
        // parent) cannot be reached.
        bool reachable = true;
        // For a/b/c.json both a/b and a must be present as folders. The walk ends at the empty
        // path, so the root itself is not checked.
        for (QString up = _parent(it.key()); reachable && !up.isEmpty(); up = _parent(up)) {
            const int folder = names.value(up, -1);
            reachable = folder >= 0 && _inodes.at(folder).folder;
        }
        if (!reachable)
            continue;
        const Inode &inode = _inodes.at(it.value());
        if (it.key().isEmpty())
            continue;
        if (inode.folder) {
            tree.folders.insert(it.key());
        } else {
            // Files that no kept data effect touched have no entry in contents and still hold
            // their initial bytes.
            tree.files.insert(it.key(), contents.contains(it.value()) ? contents.value(it.value()) : inode.initial);
            tree.born.insert(it.key(), inode.born);
        }
    }
    return tree;
}

QList<int> CrashStates::pending(int cut) const
{
    QList<int> ops;
    for (const Effect &effect : _effects) {
        if (effect.op >= cut)
            break;
        // A rename adds two effects with one operation number; they lie side by side, so comparing
        // with the last entry lists it once.
        if (effect.durable_at >= cut && (ops.isEmpty() || ops.last() != effect.op))
            ops << effect.op;
    }
    return ops;
}

// A cut can equal the number of operations, so an index past the log gets a phrase instead of a
// lookup.
QString CrashStates::describe(int index) const
{
    if (index < 0)
        return QStringLiteral("(start of the run)");
    if (index >= _ops.size())
        return QStringLiteral("(end of the run)");
    const FileOp &op = _ops.at(index);
    const auto shown = [this](const QString &absolute) {
        const QString relative = _relative(absolute);
        return relative.isEmpty() ? QStringLiteral("the application folder") : relative;
    };
    const QString path = shown(op.path);
    // Falls back to the bare number when the descriptor was not known at that point of the replay.
    const QString subject = _subjects.value(index, QStringLiteral("fd %1").arg(op.fd));
    switch (op.kind) {
    case Kind::Open:
        return QStringLiteral("open %1%2%3").arg(path, op.number == 1 ? QStringLiteral(" (new)") : QString(),
                                                   (op.flags & O_TRUNC) ? QStringLiteral(" O_TRUNC") : QString());
    case Kind::OpenUnnamed:
        return QStringLiteral("open unnamed temporary in %1").arg(path);
    case Kind::Write:
        return QStringLiteral("write %1 bytes at %2 to %3").arg(op.data.size()).arg(op.number).arg(subject);
    case Kind::Truncate:
        return QStringLiteral("truncate %1 to %2").arg(subject).arg(op.number);
    case Kind::TruncatePath:
        return QStringLiteral("truncate %1 to %2").arg(path).arg(op.number);
    case Kind::Sync:
        return QStringLiteral("%1 %2").arg(op.flags ? QStringLiteral("fdatasync") : QStringLiteral("fsync"), subject);
    case Kind::Close:
        return QStringLiteral("close fd %1").arg(op.fd);
    case Kind::Rename:
        // The target is cut to its last component, so a move into another folder shows only the
        // new file name.
        return QStringLiteral("rename %1 -> %2").arg(path, shown(op.target).section(QLatin1Char('/'), -1));
    case Kind::Unlink:
        return QStringLiteral("unlink %1").arg(path);
    case Kind::RemoveDir:
        return QStringLiteral("rmdir %1").arg(path);
    case Kind::MakeDir:
        return QStringLiteral("mkdir %1").arg(path);
    case Kind::LinkFd:
        return QStringLiteral("link %1 as %2").arg(subject, shown(op.target));
    case Kind::LinkPath:
        return QStringLiteral("link %1 as %2").arg(path, shown(op.target));
    case Kind::Console:
        return QStringLiteral("console: %1").arg(QString::fromUtf8(op.data).trimmed());
    case Kind::Fault:
        return QStringLiteral("%1 of %2 made to fail (%3)")
            .arg(op.number == 1 ? QStringLiteral("flush") : QStringLiteral("write"), subject,
                 op.flags == ENOSPC ? QStringLiteral("ENOSPC") : QStringLiteral("EIO"));
    case Kind::DayChange:
        return QStringLiteral("the wall clock passed midnight");
    }
    return {};
}

} // namespace powercut
