// SPDX-License-Identifier: MIT
// The backup journal as a crash or another program may leave it, through the
// loader and the start-up recovery of the main window.
//
// Input: the journal document, optionally followed by a NUL byte and the side
// log. The side log begins with a mode byte: 'X' takes the rest as the whole
// first segment; 'R' puts the rest after a valid segment header for this
// document; 'L' makes a side log of the first version (header naming the
// document, each following line one valid record); any other byte makes every
// following line the ops of one valid, numbered entry (length, checksum and
// number filled in), so the fuzzer reaches the replay of changes without
// having to forge a hash.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTableWidget>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "FuzzEnvironment.h"
#include "app/MainWindow.h"
#include "journal/BackupManager.h"
#include "journal/JournalDocument.h"
#include "journal/JournalRecordFormat.h"
#include "journal/JournalStore.h"

namespace {

void fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "invariant broken: %s %s\n", what, qPrintable(detail));
    std::abort();
}

QByteArray framed(const QByteArray &payload)
{
    return QByteArray::number(payload.size()) + ' '
        + QByteArray::number(JournalRecordFormat::crc32(payload), 16).rightJustified(8, '0') + ' ' + payload + '\n';
}

// The side log's layout, written here apart from the store's writer so that
// a change to the format shows as replays that stop finding entries.
QByteArray side_log_for(const QByteArray &document, const QByteArray &layout, bool *legacy)
{
    *legacy = !layout.isEmpty() && layout.at(0) == 'L';
    JournalDocument doc;
    const bool read = JournalDocument::from_bytes(document, JournalJson::Mode::Salvage, &doc, nullptr);
    const QByteArray header = "TESSARIN-WAL 2 "
        + QCryptographicHash::hash((read ? doc.identity() : QString()).toUtf8(), QCryptographicHash::Sha1).toHex()
        + '\n';
    if (layout.isEmpty())
        return header;
    const QByteArray rest = layout.mid(1);
    if (layout.at(0) == 'X')
        return rest;
    if (layout.at(0) == 'R')
        return header + rest;
    if (*legacy) {
        QByteArray log = "TESSARIN-WAL 1 " + QByteArray::number(document.size()) + ' '
            + QCryptographicHash::hash(document, QCryptographicHash::Sha1).toHex() + '\n';
        for (const QByteArray &payload : rest.split('\n'))
            log += framed(payload);
        return log;
    }
    QByteArray log = header;
    quint64 number = read ? doc.last_record() + 1 : 1;
    for (const QByteArray &ops : rest.split('\n'))
        log += framed("[" + QByteArray::number(number++) + ",0,0," + ops + "]");
    return log;
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        fail("cannot write", path);
}

// A document that was read, written out, must read back the same, and its
// written form must be a fixed point: the station rewrites journals it loaded.
void check_round_trip(const JournalDocument &doc)
{
    for (const QString &code : doc.codes()) {
        if (!doc.contains_code(code))
            fail("code in the list but not in the index", code);
    }
    const QByteArray written = doc.to_bytes();
    JournalDocument reread;
    QString error;
    if (!JournalDocument::from_bytes(written, JournalJson::Mode::Strict, &reread, &error))
        fail("written journal does not read back", error);
    if (reread.codes() != doc.codes())
        fail("codes differ after a write");
    if (reread.batch_number() != doc.batch_number())
        fail("batch number differs after a write");
    if (reread.to_bytes() != written)
        fail("written journal changes when written again");
}

QString reports_folder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    reports_folder = FuzzEnvironment::shared_window()._get_reports_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype nul = input.indexOf('\0');
    const QByteArray document = nul < 0 ? input : input.left(nul);
    const bool has_side_log = nul >= 0;
    bool legacy = false;
    const QByteArray side_log = has_side_log ? side_log_for(document, input.mid(nul + 1), &legacy) : QByteArray();

    JournalDocument strict;
    JournalDocument salvaged;
    const bool strict_ok = JournalDocument::from_bytes(document, JournalJson::Mode::Strict, &strict, nullptr);
    const bool salvage_ok = JournalDocument::from_bytes(document, JournalJson::Mode::Salvage, &salvaged, nullptr);
    if (strict_ok && (!salvage_ok || salvaged.codes() != strict.codes()))
        fail("salvage reads a sound journal differently");
    if (strict_ok)
        check_round_trip(strict);
    if (salvage_ok)
        check_round_trip(salvaged);

    // The folder of today's journals holds exactly this journal.
    BackupManager folders(reports_folder);
    const QString day = folders.get_current_date_folder();
    QDir dir(day);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden))
        dir.remove(name);
    const bool text_journal = !document.trimmed().startsWith('{') && !document.trimmed().startsWith('[');
    const QString path = dir.filePath(text_journal ? QStringLiteral("backup_fuzz.txt")
                                                   : QStringLiteral("backup_fuzz.json"));
    write_file(path, document);
    if (has_side_log)
        write_file(legacy ? path + QStringLiteral(".wal") : JournalStore::side_log_path(path), side_log);

    if (!text_journal) {
        JournalStore store;
        bool was_salvaged = false;
        QString error;
        if (store.load(path, JournalJson::Mode::Salvage, &error, &was_salvaged)) {
            if (!salvage_ok || was_salvaged == strict_ok)
                fail("store and document disagree on the journal's damage");
            check_round_trip(store.document());
        } else if (salvage_ok) {
            fail("store refuses a journal the document reads", error);
        }
    }

    // Start-up recovery on a window as it is before the first batch.
    MainWindow &window = FuzzEnvironment::shared_window();
    FuzzEnvironment::clear_window(window);
    window._check_and_load_backup();
    if (window.scanned_codes.size() != window.scanned_codes_with_time.size())
        fail("recovered codes and their times differ");
    if (window.correct_count < window.scanned_codes.size())
        fail("fewer good codes counted than recovered");
    FuzzEnvironment::clear_window(window);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden))
        dir.remove(name);
    return 0;
}
