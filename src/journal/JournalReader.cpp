// SPDX-License-Identifier: MIT
#include "journal/JournalReader.h"

#include <QFile>
#include <algorithm>

#include "journal/JournalFlusher.h"

namespace {

// Rebuilds the current state of a journal from its document file and the logs beside it. read
// parses the document, strictly at first, then applies the changes of an older-format log if one
// names these exact bytes, and after that the numbered entries of both segments. Those entries are
// merged, sorted and replayed from the first number the document lacks, so the document's own last
// number has to be taken before any replay. Changes that do not apply become notes instead of
// ending the read.
bool read_file(const QString &path, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

QString skipped_note(quint64 number, const QString &error)
{
    return QStringLiteral("Ошибка восстановления изменений бекапа: изменение %1 пропущено: %2").arg(number).arg(error);
}

} // namespace

// Lists nine possible paths without checking which of them exist.
QStringList JournalReader::side_files(const QString &document_path)
{
    const QString legacy = document_path + QStringLiteral(".wal");
    QStringList files{document_path + QStringLiteral(".tmp"), legacy, legacy + QStringLiteral(".tmp"),
                      legacy + QStringLiteral(".next"), legacy + QStringLiteral(".next.tmp")};
    for (int i = 0; i < 2; ++i) {
        const QString segment = JournalFlusher::segment_path(document_path, i);
        files << segment << segment + QStringLiteral(".tmp");
    }
    return files;
}

bool JournalReader::read(const QString &path, JournalJson::Mode mode, Result *out, QString *error)
{
    QByteArray bytes;
    if (!read_file(path, &bytes, error))
        return false;
    // Filled locally and moved to *out at the very end, so a failed read leaves the caller's
    // result as it was.
    Result result;
    QString strict_error;
    // Salvage is tried only after a strict parse has failed and only if the caller asked for it.
    // The second call gets no error pointer, so the strict parser's message is the one reported
    // either way.
    if (!JournalDocument::from_bytes(bytes, JournalJson::Mode::Strict, &result.document, &strict_error)) {
        if (mode == JournalJson::Mode::Strict
            || !JournalDocument::from_bytes(bytes, JournalJson::Mode::Salvage, &result.document, nullptr)) {
            if (error)
                *error = strict_error;
            return false;
        }
        result.salvaged = true;
        result.salvage_error = strict_error;
    }
    JournalDocument &doc = result.document;
    result.document_size = bytes.size();
    // Taken before any change is replayed: numbers up to this one are already in the document and
    // must not be applied again.
    result.document_checkpoint = doc.last_record();

    // A side log of the first version, left by a crash of an earlier build:
    // it names the exact document it continues. Its changes have no numbers
    // and come before any numbered one.
    for (const QString &legacy : {path + QStringLiteral(".wal"), path + QStringLiteral(".wal.next")}) {
        QByteArray log;
        if (!QFile::exists(legacy) || !read_file(legacy, &log, nullptr) || !JournalRecordFormat::is_legacy(log))
            continue;
        bool names_document = false;
        // Needs the document's raw bytes as read from disk, because the old header holds their
        // size and SHA-1. Once the document has been rewritten the header no longer matches, which
        // keeps its changes from being applied twice.
        const auto entries = JournalRecordFormat::parse_legacy(log, bytes, &names_document);
        if (!names_document)
            continue;
        for (const JournalRecordFormat::Json &ops : entries) {
            for (const JournalRecordFormat::Json &op : ops) {
                QString op_error;
                if (!doc.apply(op, &op_error))
                    result.notes << QStringLiteral("Ошибка восстановления изменений бекапа: %1").arg(op_error);
            }
        }
        result.legacy_changes = !entries.empty();
        // Only the first log that names the document is replayed.
        break;
    }

    const QByteArray identity = JournalRecordFormat::identity_hash(doc.identity());
    int damaged = 0;
    for (int i = 0; i < 2; ++i) {
        QByteArray log;
        const QString segment_path = JournalFlusher::segment_path(path, i);
        if (!QFile::exists(segment_path) || !read_file(segment_path, &log, nullptr))
            continue;
        JournalRecordFormat::Segment segment = JournalRecordFormat::parse_segment(log);
        // Another journal's side log (one that had this name before) holds
        // nothing of this one.
        if (!segment.has_header || segment.identity_hash != identity)
            continue;
        // A damaged run matters only if the sound entry after it is newer than the document. With
        // checkpoint 10 and damaged_before {4, 15}, only the run before 15 counts.
        for (const quint64 before : segment.damaged_before)
            damaged += before > result.document_checkpoint ? 1 : 0;
        for (JournalEntry &entry : segment.entries)
            result.entries.push_back(std::move(entry));
    }
    // The segments are read by index, not by age, so their entries may arrive out of order. The
    // replay below relies on ascending first numbers to find gaps and repeats; for equal numbers
    // the stable sort puts segment 0's copy first.
    std::stable_sort(result.entries.begin(), result.entries.end(),
                     [](const JournalEntry &a, const JournalEntry &b) { return a.first < b.first; });
    if (damaged > 0)
        result.notes << QStringLiteral("Ошибка восстановления изменений бекапа: поврежденных записей: %1").arg(damaged);

    // `expected` is the next number to apply. With checkpoint 10 and entries 8–12 and 15–16, 8 to
    // 10 are skipped, 11 and 12 applied, 13–14 noted as missing, then 15 and 16 applied, leaving
    // expected at 17.
    quint64 expected = result.document_checkpoint + 1;
    std::vector<JournalEntry> kept;
    kept.reserve(result.entries.size());
    for (JournalEntry &entry : result.entries) {
        // Both segments may hold the same entry (a crash while the side log
        // was started anew): it counts once.
        if (!kept.empty() && entry.first <= kept.back().last())
            continue;
        // An entry the document already holds entirely is not applied, but it still goes into
        // `kept`, as the result lists such entries too.
        if (entry.last() >= expected) {
            if (entry.first > expected)
                result.notes << QStringLiteral("Ошибка восстановления изменений бекапа: нет изменений %1–%2")
                                    .arg(expected)
                                    .arg(entry.first - 1);
            for (std::size_t k = 0; k < entry.ops.size(); ++k) {
                const quint64 number = entry.first + k;
                if (number < expected)
                    continue;
                QString op_error;
                // An op that fails still uses up its number, so the replay goes on with the next
                // one.
                if (!doc.apply(entry.ops[k], &op_error))
                    result.notes << skipped_note(number, op_error);
            }
            expected = entry.last() + 1;
        }
        kept.push_back(std::move(entry));
    }
    result.entries = std::move(kept);
    // Numbers that were missing or failed count as passed, so later changes are numbered after
    // them. If nothing was replayed, expected - 1 is the checkpoint itself.
    doc.set_last_record(std::max(result.document_checkpoint, expected - 1));
    *out = std::move(result);
    return true;
}
