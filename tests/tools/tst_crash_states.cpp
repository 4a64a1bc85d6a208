// SPDX-License-Identifier: MIT
#include <QtTest>
#include <fcntl.h>

#include "CrashStates.h"
#include "FileOpLog.h"
#include "TestEnvironment.h"

// The trees a power cut could leave, rebuilt from small logs of the patterns
// the station uses: a file written beside its target and renamed over it, an
// append, a removal, an unnamed temporary file linked into place.
using namespace powercut;
// Builds short lists of file operations by hand, hands them to CrashStates with a starting tree,
// and checks which files and bytes the rebuilt trees hold after a power cut. The table test asks
// for one variant with the cut after the last operation; two others walk the distinct states found
// over the whole list. The log-format test leaves the simulation aside and gives FileOpLog::parse
// bytes encoded by the record helper. Descriptors and paths are plain values here, so an operation
// refers to an earlier open just by repeating its number.
Q_DECLARE_METATYPE(powercut::FileOp)

namespace {

// Operations carry absolute paths under this folder while trees are keyed by the path below it:
// "/app/doc" in an operation is "doc" in a tree. CrashStates has to be given the same root.
const QString root = QStringLiteral("/app");

// Whether the open made the file travels in number, apart from O_CREAT in flags, because that flag
// alone does not tell if the file was already there.
FileOp open_file(qint64 fd, const QString &path, int flags, bool created = false)
{
    FileOp op;
    op.kind = Kind::Open;
    op.fd = fd;
    op.flags = flags;
    op.number = created ? 1 : 0;
    op.path = root + QLatin1Char('/') + path;
    return op;
}

// An empty path stands for the root itself and comes out as "/app/", with the trailing slash.
FileOp open_folder(qint64 fd, const QString &path)
{
    return open_file(fd, path, O_RDONLY | O_DIRECTORY);
}

// The file has no name yet, so path holds the folder it lives in. Its bytes can be reached through
// fd alone until link_fd gives it a name.
FileOp unnamed(qint64 fd, const QString &folder)
{
    FileOp op;
    op.kind = Kind::OpenUnnamed;
    op.fd = fd;
    op.path = folder.isEmpty() ? root : root + QLatin1Char('/') + folder;
    return op;
}

// The offset must be given even for a file opened with O_APPEND: an append to "log", which starts
// as the two bytes "ab", is written at 2.
FileOp write_at(qint64 fd, qint64 offset, const QByteArray &bytes)
{
    FileOp op;
    op.kind = Kind::Write;
    op.fd = fd;
    op.number = offset;
    op.data = bytes;
    return op;
}

// Serves files and folders alike; what gets flushed depends on what fd was opened on earlier in
// the list.
FileOp sync(qint64 fd)
{
    FileOp op;
    op.kind = Kind::Sync;
    op.fd = fd;
    return op;
}

FileOp close_fd(qint64 fd)
{
    FileOp op;
    op.kind = Kind::Close;
    op.fd = fd;
    return op;
}

// For a rename, path is the old name and target the new one. Unlink and MakeDir leave target
// empty.
FileOp named(Kind kind, const QString &path, const QString &target = QString())
{
    FileOp op;
    op.kind = kind;
    op.path = root + QLatin1Char('/') + path;
    if (!target.isEmpty())
        op.target = root + QLatin1Char('/') + target;
    return op;
}

// The source is the descriptor, so the new name goes into target and path stays empty.
FileOp link_fd(qint64 fd, const QString &path)
{
    FileOp op;
    op.kind = Kind::LinkFd;
    op.fd = fd;
    op.target = root + QLatin1Char('/') + path;
    return op;
}

// A flush the recorder made fail.
FileOp failed_sync(qint64 fd)
{
    FileOp op;
    op.kind = Kind::Fault;
    op.fd = fd;
    op.flags = 5; // EIO
    op.number = 1;
    return op;
}

// Changes no file but takes a place in the list, so a cut can fall before or after the line was
// printed.
FileOp console(const QByteArray &line)
{
    FileOp op;
    op.kind = Kind::Console;
    op.data = line;
    return op;
}

// A document replaced by writing doc.tmp, flushing it and renaming it over
// doc; with folder_flush the folder is flushed after the rename.
QList<FileOp> replace_by_rename(bool folder_flush)
{
    // The flush comes before the rename, so the new bytes are on disk before "doc" can point to
    // them. The rename itself stays pending until the folder is flushed.
    QList<FileOp> ops{open_file(3, "doc.tmp", O_WRONLY | O_CREAT | O_TRUNC, true),
                      write_at(3, 0, "new"),
                      sync(3),
                      close_fd(3),
                      named(Kind::Rename, "doc.tmp", "doc")};
    if (folder_flush)
        ops << open_folder(4, "") << sync(4) << close_fd(4);
    return ops;
}

// The way Qt saves a file: an unnamed file in the folder, written, linked
// under a temporary name and renamed over the target.
QList<FileOp> saved_through_unnamed_file(bool data_flush, bool folder_flush)
{
    QList<FileOp> ops{unnamed(3, ""), write_at(3, 0, "v2")};
    if (data_flush)
        ops << sync(3);
    // The link goes through the descriptor, so it has to come before the close.
    ops << link_fd(3, "f.AbCdEf") << close_fd(3) << named(Kind::Rename, "f.AbCdEf", "f");
    if (folder_flush)
        ops << open_folder(4, "") << sync(4) << close_fd(4);
    return ops;
}

// The expected contents in the tests are worked out from these bytes; a longer "log", for one,
// would move the append offset of 2.
FolderTree initial_tree()
{
    FolderTree tree;
    tree.files.insert("doc", "old");
    tree.files.insert("log", "ab");
    tree.files.insert("j", "x");
    tree.files.insert("f", "v1");
    return tree;
}

// Bytes of one record in the recorder's format.
QByteArray record(Kind kind, const QList<QVariant> &fields)
{
    QByteArray body(1, char(kind));
    const auto integer = [&body](qint64 value) {
        // Eight bytes, lowest first: 3 becomes 03 followed by seven zero bytes. The unsigned cast
        // keeps the shift well defined for negative values.
        for (int i = 0; i < 8; ++i)
            body.append(char((quint64(value) >> (8 * i)) & 0xff));
    };
    for (const QVariant &field : fields) {
        // Byte strings are preceded by their length. Callers must wrap text in QByteArray, since a
        // bare literal would become a QString and be written as a number.
        if (field.typeId() == QMetaType::QByteArray) {
            integer(field.toByteArray().size());
            body += field.toByteArray();
        } else {
            integer(field.toLongLong());
        }
    }
    QByteArray out;
    // The length prefix counts the kind byte and the fields but not itself. A Sync record with two
    // integers has a body of 1 + 8 + 8 = 17 bytes and takes 21 in all.
    for (int i = 0; i < 4; ++i)
        out.append(char((quint32(body.size()) >> (8 * i)) & 0xff));
    return out + body;
}

} // namespace

class TestCrashStates : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void what_survives_data();
    void what_survives();
    void a_folder_never_flushed_into_its_parent_hides_its_files();
    void each_tree_once_at_its_latest_cut();
    void log_cut_short_by_a_kill_keeps_its_whole_records();
    void pending_units_come_out_in_other_orders();
};

void TestCrashStates::what_survives_data()
{
    // Column names and types must match the QFETCH lines in what_survives, which runs once per
    // row.
    QTest::addColumn<QList<FileOp>>("ops");
    QTest::addColumn<int>("variant");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");   // null: the file is not there

    // As the rows use them: None keeps what was flushed, All keeps everything the process saw, and
    // the torn variants keep the first half of an unflushed write. Torn fills the rest with zeros,
    // TornOld with the bytes that were there before. They are passed as int and cast back in the
    // test.
    const int none = int(CrashStates::Variant::None);
    const int all = int(CrashStates::Variant::All);
    const int torn = int(CrashStates::Variant::Torn);
    const int torn_old = int(CrashStates::Variant::TornOld);

    QTest::newRow("renamed over, folder not flushed: the old document")
        << replace_by_rename(false) << none << "doc" << QByteArray("old");
    QTest::newRow("renamed over, folder not flushed: no temporary either")
        << replace_by_rename(false) << none << "doc.tmp" << QByteArray();
    QTest::newRow("renamed over, as the process saw it") << replace_by_rename(false) << all << "doc" << QByteArray("new");
    QTest::newRow("renamed over, folder flushed") << replace_by_rename(true) << none << "doc" << QByteArray("new");

    const QList<FileOp> append{open_file(3, "log", O_WRONLY | O_APPEND), write_at(3, 2, "cdef"), close_fd(3)};
    QTest::newRow("append not flushed: lost") << append << none << "log" << QByteArray("ab");
    // Of "cdef" the half "cd" arrives, yet the file has its full new length of 6. The explicit
    // size is needed because a C string would end at the first zero.
    QTest::newRow("append not flushed: torn") << append << torn << "log" << QByteArray("abcd\0\0", 6);
    QTest::newRow("append not flushed: whole") << append << all << "log" << QByteArray("abcdef");
    // Grown: nothing was there before the torn half.
    QTest::newRow("append not flushed: torn over old bytes") << append << torn_old << "log" << QByteArray("abcd\0\0", 6);
    const QList<FileOp> overwrite{open_file(3, "log", O_WRONLY), write_at(3, 0, "XY"), close_fd(3)};
    QTest::newRow("written over in place, torn: zeros") << overwrite << torn << "log" << QByteArray("X\0", 2);
    // "XY" over "ab" keeps the X, and the second byte is still the old b.
    QTest::newRow("written over in place, torn: the old bytes stay") << overwrite << torn_old << "log" << QByteArray("Xb");
    QTest::newRow("append flushed")
        << QList<FileOp>{open_file(3, "log", O_WRONLY | O_APPEND), write_at(3, 2, "cdef"), sync(3)} << none << "log"
        << QByteArray("abcdef");
    // A failed flush may have dropped the pages it had: a later flush that
    // succeeds does not bring them back, only writing them again does.
    QTest::newRow("flush failed, a later one succeeded: the write may be lost")
        << QList<FileOp>{open_file(3, "log", O_WRONLY | O_APPEND), write_at(3, 2, "cd"), failed_sync(3), sync(3)}
        << none << "log" << QByteArray("ab");
    QTest::newRow("flush failed, written again and flushed")
        << QList<FileOp>{open_file(3, "log", O_WRONLY | O_APPEND), write_at(3, 2, "cd"), failed_sync(3),
                         write_at(3, 2, "cd"), sync(3)}
        << none << "log" << QByteArray("abcd");
    // The truncation is itself a pending change, and closing the file does not flush it.
    QTest::newRow("opened with O_TRUNC, not flushed")
        << QList<FileOp>{open_file(3, "log", O_WRONLY | O_TRUNC), close_fd(3)} << none << "log" << QByteArray("ab");
    // QByteArray("") is empty but not null, so this row expects the file to exist with no bytes in
    // it.
    QTest::newRow("opened with O_TRUNC, flushed")
        << QList<FileOp>{open_file(3, "log", O_WRONLY | O_TRUNC), sync(3)} << none << "log" << QByteArray("");

    // A removal changes the folder, not the file, so it takes a flush of the folder to make it
    // last.
    const QList<FileOp> removal{named(Kind::Unlink, "j")};
    QTest::newRow("removed, folder not flushed: back") << removal << none << "j" << QByteArray("x");
    QTest::newRow("removed, as the process saw it") << removal << all << "j" << QByteArray();
    QTest::newRow("removed, folder flushed")
        << (removal + QList<FileOp>{open_folder(4, ""), sync(4)}) << none << "j" << QByteArray();

    QTest::newRow("saved through an unnamed file, folder not flushed")
        << saved_through_unnamed_file(true, false) << none << "f" << QByteArray("v1");
    QTest::newRow("saved through an unnamed file, folder flushed")
        << saved_through_unnamed_file(true, true) << none << "f" << QByteArray("v2");
    // The link and the rename are on disk while the bytes never were, so the old "v1" is gone and
    // nothing has replaced it.
    QTest::newRow("name flushed but not the data: an empty file")
        << saved_through_unnamed_file(false, true) << none << "f" << QByteArray("");
}

void TestCrashStates::what_survives()
{
    QFETCH(QList<FileOp>, ops);
    QFETCH(int, variant);
    QFETCH(QString, path);
    QFETCH(QByteArray, content);

    const CrashStates states(root, initial_tree(), ops);
    // A log the simulation could not follow would make the tree below meaningless, so this is
    // checked first.
    QCOMPARE(states.problems(), QStringList());
    const FolderTree tree = states.build(int(ops.size()), CrashStates::Variant(variant));
    // Presence is compared separately, because value() returns an empty array for a missing file
    // and could not tell it from an empty one.
    QCOMPARE(tree.files.contains(path), !content.isNull());
    if (!content.isNull())
        QCOMPARE(tree.files.value(path), content);
}

void TestCrashStates::a_folder_never_flushed_into_its_parent_hides_its_files()
{
    // The report's bytes and its entry in "day" are both flushed, but the entry of "day" in the
    // root is not, so the whole folder is out of reach after the cut.
    const QList<FileOp> ops{named(Kind::MakeDir, "day"),
                            open_file(3, "day/report.csv", O_WRONLY | O_CREAT, true),
                            write_at(3, 0, "codes"),
                            sync(3),
                            open_folder(4, "day"),
                            sync(4)};
    const CrashStates states(root, initial_tree(), ops);
    QVERIFY(!states.build(int(ops.size()), CrashStates::Variant::None).files.contains("day/report.csv"));

    // Flushing the root afterwards is enough; nothing inside "day" has to be flushed again.
    const QList<FileOp> flushed = ops + QList<FileOp>{open_folder(5, ""), sync(5)};
    const CrashStates whole(root, initial_tree(), flushed);
    QCOMPARE(whole.build(int(flushed.size()), CrashStates::Variant::None).files.value("day/report.csv"),
             QByteArray("codes"));
}

void TestCrashStates::each_tree_once_at_its_latest_cut()
{
    // The acknowledgement after the flush belongs to the tree the flush
    // left: the state of that tree is taken after it.
    const QList<FileOp> ops{open_file(3, "log", O_WRONLY | O_APPEND), write_at(3, 2, "cd"), sync(3),
                            console("Обработан код: X, валидность: да, ошибки: нет\n"), close_fd(3)};
    const CrashStates states(root, initial_tree(), ops);
    const QList<CrashStates::State> distinct = states.distinct_states();
    QSet<QByteArray> hashes;
    for (const CrashStates::State &state : distinct) {
        QVERIFY2(!hashes.contains(state.hash), "a tree listed twice");
        hashes.insert(state.hash);
        // Rebuilding from a listed state must give the very tree it was listed for.
        QCOMPARE(states.build(state).hash(), state.hash);
    }
    // The initial tree, the append as a torn write, the append whole.
    QCOMPARE(distinct.size(), 3);
    // "abcd" can already exist right after the write, but the state kept for it has the cut at 5,
    // behind the console line and the close.
    QCOMPARE(distinct.last().cut, int(ops.size()));
    QCOMPARE(states.build(distinct.last().cut, distinct.last().variant).files.value("log"), QByteArray("abcd"));
}

void TestCrashStates::log_cut_short_by_a_kill_keeps_its_whole_records()
{
    const QByteArray whole = record(Kind::Open, {3, O_WRONLY, 1, QByteArray("/app/a")})
        + record(Kind::Write, {3, 0, QByteArray("hello")});
    const QByteArray last = record(Kind::Sync, {3, 1});
    bool cut_short = false;
    // Three bytes are missing from the 21 of the last record: its prefix announces 17 and 14
    // follow, so it is dropped and the two before it remain.
    QList<FileOp> ops = FileOpLog::parse(whole + last.left(last.size() - 3), &cut_short);
    QVERIFY(cut_short);
    QCOMPARE(ops.size(), 2);
    QCOMPARE(ops[0].path, QStringLiteral("/app/a"));
    QCOMPARE(ops[0].number, 1);
    QCOMPARE(ops[1].data, QByteArray("hello"));

    ops = FileOpLog::parse(whole + last, &cut_short);
    // The flag is still true from the first call, so this also checks that parse clears it for a
    // complete log.
    QVERIFY(!cut_short);
    QCOMPARE(ops.size(), 3);
    QCOMPARE(ops[2].kind, Kind::Sync);
}

void TestCrashStates::pending_units_come_out_in_other_orders()
{
    // A write to one file and a rename in the folder, neither flushed: the
    // disk may keep either without the other, whatever their order.
    const QList<FileOp> ops{open_file(3, "log", O_WRONLY | O_APPEND), write_at(3, 2, "cd"), close_fd(3),
                            named(Kind::Rename, "doc", "doc2")};
    const CrashStates states(root, initial_tree(), ops);
    bool data_alone = false, rename_alone = false;
    for (const CrashStates::State &state : states.distinct_states()) {
        const FolderTree tree = states.build(state);
        const bool written = tree.files.value("log") == "abcd";
        // Both halves of the rename are required; a tree with both names or neither does not count
        // as renamed.
        const bool renamed = tree.files.contains("doc2") && !tree.files.contains("doc");
        data_alone = data_alone || (written && !renamed);
        // The log must be exactly "ab" here, so a tree with a torn write does not pass for one
        // without the write.
        rename_alone = rename_alone || (renamed && !written && tree.files.value("log") == "ab");
    }
    QVERIFY2(data_alone, "the later write without the earlier rename");
    QVERIFY2(rename_alone, "the rename without the write");
}

TESSARIN_TEST_MAIN(TestCrashStates)
#include "tst_crash_states.moc"
