// SPDX-License-Identifier: MIT
#include "epcis/EpcisOutbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>
#include <algorithm>

#include "base/DurableFile.h"
#include "epcis/EpcisDocument.h"

// Keeps the feed's documents as files in one folder for waiting ones and one for refused ones,
// with the bookkeeping of each batch in a third. open() must come first: it rebuilds the queue and
// the next number from file names and ledgers. put() then writes a document, its ledger line and
// the queue entry, in that order, and an entry leaves through remove_delivered() or set_aside().
// Ledger lines outlive their documents, so position() and counts() combine the ledger with the
// files still present. The queue and the next number are held in memory and change only after the
// disk writes they depend on have succeeded.
const QString EpcisOutbox::kOutboxFolder = QStringLiteral("Исходящие");
const QString EpcisOutbox::kRefusedFolder = QStringLiteral("Отклоненные");
const QString EpcisOutbox::kStateFolder = QStringLiteral("Состояние");

namespace {

// These suffixes follow a batch tag, which has no dot of its own, so tag and suffix can be told
// apart by cutting the suffix off.
const QString kLedger = QStringLiteral(".ledger");
const QString kCheckpoint = QStringLiteral(".checkpoint.json");
const QString kRecordLog = QStringLiteral(".records");
const QString kJournal = QStringLiteral(".journal.json");
// This one and the progress suffix follow a whole document name, ".json" included. The result no
// longer ends in ".json", so parse_name() turns it down and a side file is not taken for a
// document.
const QString kAnswer = QStringLiteral(".answer.txt");
const QString kProgress = QStringLiteral(".progress");

// A document numbered 12 for records 101 to 150 gives {"seq":12,"first":101,"last":150}. Readers
// fetch the values by these keys and take a missing one as 0.
EpcisOutbox::Json ledger_line(const EpcisOutbox::Entry &entry)
{
    return EpcisOutbox::Json{{"seq", entry.seq}, {"first", entry.first_record}, {"last", entry.last_record}};
}

QByteArray bytes_of(const EpcisOutbox::Json &json)
{
    // The indent of -1 puts the whole object on one line, which the ledger needs because it is
    // split at line ends. Text that is not valid UTF-8 gets replacement characters; the default
    // handler would throw here.
    const std::string text = json.dump(-1, ' ', false, EpcisOutbox::Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// `bytes` is set only when the file could be opened. `error` may be null, for callers that treat a
// missing file as nothing known.
bool read_file(const QString &path, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    return true;
}

} // namespace

// Runs of other characters become one dash, and dashes at the ends go: "Lot 12/_" becomes "Lot-12"
// plus a dash and eight hash digits. The result holds no underscore and no dot, which parse_name()
// and the state file names depend on. With at most 40 characters kept, a tag is 49 long at most.
QString EpcisOutbox::batch_tag(const QString &identity)
{
    QString tag;
    for (QChar c : identity) {
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
            tag.append(c);
        else if (!tag.endsWith(QLatin1Char('-')))
            tag.append(QLatin1Char('-'));
    }
    while (tag.endsWith(QLatin1Char('-')))
        tag.chop(1);
    while (tag.startsWith(QLatin1Char('-')))
        tag.remove(0, 1);
    // Two identities that read alike once cleaned must still differ.
    const QByteArray hash = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
    // An identity without a single Latin letter or digit, such as one all in Cyrillic, leaves the
    // cleaned text empty; the hash alone is then the tag.
    return (tag.isEmpty() ? QString() : tag.left(40) + QLatin1Char('-')) + QString::fromLatin1(hash);
}

// "00000012_Lot-7-1a2b3c4d_101-150.json" gives number 12, batch "Lot-7-1a2b3c4d" and records 101
// to 150. `entry` is written only after the last check, so a rejected name leaves it as it was.
bool EpcisOutbox::parse_name(const QString &name, Entry *entry)
{
    // {seq, 8 digits or more}_{batch tag}_{first}-{last}.json, read by hand:
    // this runs on the feed's thread, and a regular expression matched on a
    // thread other than the window's (QDir's name filters are one) leaves a
    // per-thread cache in Qt whose clean-up keeps a MinGW-built station from
    // ending; so the outbox also lists folders without name filters.
    const auto digits = [](QStringView text) {
        return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    };
    const auto tag_char = [](QChar c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-';
    };
    const QLatin1String suffix(".json");
    if (!name.endsWith(suffix))
        return false;
    const QStringView stem = QStringView(name).chopped(suffix.size());
    // Underscores are split first because the tag may hold dashes; only the third part is then
    // split at its dash.
    const QList<QStringView> parts = stem.split(u'_');
    if (parts.size() != 3)
        return false;
    const QList<QStringView> range = parts[2].split(u'-');
    if (parts[0].size() < 8 || !digits(parts[0]) || parts[1].isEmpty()
        || !std::all_of(parts[1].begin(), parts[1].end(), tag_char) || range.size() != 2 || !digits(range[0])
        || !digits(range[1]))
        return false;
    // The digit check does not limit the length, so a number too large for 64 bits is caught here
    // by the conversion.
    bool ok[3] = {false, false, false};
    const quint64 seq = parts[0].toULongLong(&ok[0]);
    const quint64 first = range[0].toULongLong(&ok[1]);
    const quint64 last = range[1].toULongLong(&ok[2]);
    if (!ok[0] || !ok[1] || !ok[2])
        return false;
    entry->name = name;
    entry->seq = seq;
    entry->batch = parts[1].toString();
    entry->first_record = first;
    entry->last_record = last;
    return true;
}

QString EpcisOutbox::outbox_path() const
{
    return QDir(_folder).filePath(kOutboxFolder);
}

QString EpcisOutbox::refused_path() const
{
    return QDir(_folder).filePath(kRefusedFolder);
}

// The suffix brings its own dot, so the tag is followed directly by it.
QString EpcisOutbox::_state_file(const QString &batch, const QString &suffix) const
{
    return QDir(QDir(_folder).filePath(kStateFolder)).filePath(batch + suffix);
}

// Can be called again for another folder, since the queue and the number start afresh. The next
// number ends up one above the highest found among waiting documents, refused documents and ledger
// lines: with 12 waiting, 16 refused and 15 the last in a ledger, it is 17.
bool EpcisOutbox::open(const QString &folder, QString *error)
{
    _folder = folder;
    _pending.clear();
    _next_seq = 1;
    const QDir root(folder);
    for (const QString &sub : {kOutboxFolder, kRefusedFolder, kStateFolder}) {
        if (!root.mkpath(sub)) {
            if (error)
                *error = QStringLiteral("не удалось создать папку %1").arg(QDir::toNativeSeparators(root.filePath(sub)));
            return false;
        }
    }
    const QDir outbox(outbox_path());
    for (const QString &name : outbox.entryList(QDir::Files)) {
        Entry entry;
        if (parse_name(name, &entry))
            _pending.push_back(entry);
        else if (name.endsWith(QStringLiteral(".tmp")))
            QFile::remove(outbox.filePath(name)); // a write the crash interrupted: derived again
    }
    // A folder listing has no promised numeric order, and as text a nine-digit number sorts before
    // a larger eight-digit one. The last entry must also hold the highest number for the step
    // below.
    std::sort(_pending.begin(), _pending.end(), [](const Entry &a, const Entry &b) { return a.seq < b.seq; });
    if (!_pending.empty())
        _next_seq = _pending.back().seq + 1;
    _reconcile();
    // Refused parts get a number but no ledger line, so their names are the only record that the
    // number is taken.
    for (const QString &name : QDir(refused_path()).entryList(QDir::Files)) {
        Entry entry;
        if (parse_name(name, &entry))
            _next_seq = qMax(_next_seq, entry.seq + 1);
    }
    // A delivered document has left no file behind; its ledger line is what keeps its number from
    // being given out again.
    const QDir state(root.filePath(kStateFolder));
    for (const QString &name : state.entryList(QDir::Files)) {
        if (!name.endsWith(kLedger))
            continue;
        for (const Json &line : _ledger(name.chopped(kLedger.size())))
            _next_seq = qMax(_next_seq, line.value("seq", quint64(0)) + 1);
    }
    return true;
}

// On failure neither the queue nor the next number changes, so the caller can try the same records
// again and the document gets the same name.
bool EpcisOutbox::put(const QString &batch, quint64 first_record, quint64 last_record, const QByteArray &document,
                      Entry *entry, QString *error)
{
    Entry made;
    made.seq = _next_seq;
    made.batch = batch;
    made.first_record = first_record;
    made.last_record = last_record;
    // The number is padded to eight digits, the least parse_name() accepts, and simply grows
    // longer beyond 99999999.
    made.name = QStringLiteral("%1_%2_%3-%4.json")
                    .arg(made.seq, 8, 10, QLatin1Char('0'))
                    .arg(batch)
                    .arg(first_record)
                    .arg(last_record);
    const QString path = QDir(outbox_path()).filePath(made.name);
    if (!DurableFile::write_atomic(path, document, error))
        return false;
    // The ledger keeps the batch's position once the document is delivered
    // and gone; a document delivered without its line would let a restart
    // derive its records again into other documents. So without the line
    // the document is not put at all (a crash between the two is mended by
    // open(), which writes the line from the document's name).
    if (!_append_ledger(made, error)) {
        if (error)
            *error = QStringLiteral("строка учета не записана: %1").arg(*error);
        QFile::remove(path);
        return false;
    }
    // Reached only with document and ledger line both written. Numbers only rise, so adding at the
    // back keeps the queue in number order.
    ++_next_seq;
    _pending.push_back(made);
    if (entry)
        *entry = made;
    return true;
}

bool EpcisOutbox::_append_ledger(const Entry &entry, QString *error)
{
    const QString path = _state_file(entry.batch, kLedger);
    QByteArray line = bytes_of(ledger_line(entry)) + "\r\n";
    // After a line a crash tore, on a line of its own.
    QFile file(path);
    // Without the extra line end, the new text would join the torn one into a single line that
    // does not parse, and the new document's position would be lost with it. A ledger that does
    // not exist yet fails to open, and the line goes in as it is.
    if (file.open(QIODevice::ReadOnly) && file.size() > 0 && file.seek(file.size() - 1)
        && file.read(1) != "\n")
        line.prepend("\r\n");
    file.close();
    return DurableFile::append(path, line, error);
}

// Runs from open() once the queue is filled. It adds the ledger line for a document whose put()
// was cut short before that step, and clears progress notes whose document has gone.
void EpcisOutbox::_reconcile()
{
    _reconciled = 0;
    QHash<QString, QSet<quint64>> ledgers;
    for (const Entry &entry : _pending) {
        // Each batch's ledger is read once, however many of its documents wait.
        if (!ledgers.contains(entry.batch)) {
            QSet<quint64> seqs;
            for (const Json &line : _ledger(entry.batch))
                seqs.insert(line.value("seq", quint64(0)));
            ledgers.insert(entry.batch, seqs);
        }
        if (ledgers[entry.batch].contains(entry.seq))
            continue;
        // A line that cannot be written is not counted and does not stop open(); position() and
        // counts() still see the document through the queue, and the next open() tries again.
        if (_append_ledger(entry, nullptr)) {
            ledgers[entry.batch].insert(entry.seq);
            ++_reconciled;
        }
    }
    const QDir outbox(outbox_path());
    for (const QString &name : outbox.entryList(QDir::Files)) {
        // remove_delivered() and set_aside() take the document away before its note, so an
        // interruption between the two leaves a note alone.
        if (name.endsWith(kProgress) && !outbox.exists(name.chopped(kProgress.size()))) {
            QFile::remove(outbox.filePath(name));
            ++_reconciled;
        }
    }
}

// A note that is missing, unreadable, not a number or not above zero all give 0, which means the
// document is sent from its first event.
int EpcisOutbox::progress(const Entry &entry) const
{
    QByteArray bytes;
    if (!read_file(QDir(outbox_path()).filePath(entry.name + kProgress), &bytes, nullptr))
        return 0;
    bool ok = false;
    const int events = bytes.trimmed().toInt(&ok);
    return ok && events > 0 ? events : 0;
}

bool EpcisOutbox::set_progress(const Entry &entry, int events, QString *error)
{
    return DurableFile::write_atomic(QDir(outbox_path()).filePath(entry.name + kProgress),
                                     QByteArray::number(events), error);
}

// The set counts a document once though it is normally both in the ledger and in the queue.
// `first` stays untouched when nothing ends at `last`.
qint64 EpcisOutbox::documents_ending_at(const QString &batch, quint64 last, quint64 *first) const
{
    QSet<quint64> seqs;
    for (const Json &line : _ledger(batch)) {
        if (line.value("last", quint64(0)) == last) {
            seqs.insert(line.value("seq", quint64(0)));
            if (first)
                *first = line.value("first", quint64(0));
        }
    }
    for (const Entry &entry : _pending) {
        if (entry.batch == batch && entry.last_record == last) {
            seqs.insert(entry.seq);
            if (first)
                *first = entry.first_record;
        }
    }
    return seqs.size();
}

// The queue holds names and numbers only; the content comes from the disk each time.
bool EpcisOutbox::read(const Entry &entry, QByteArray *document, QString *error) const
{
    return read_file(QDir(outbox_path()).filePath(entry.name), document, error);
}

// A document already gone counts as removed, so a repeated call succeeds. The ledger line stays,
// which is how position() still knows these records are done.
bool EpcisOutbox::remove_delivered(const Entry &entry, QString *error)
{
    const QString path = QDir(outbox_path()).filePath(entry.name);
    QFile file(path);
    // When the file cannot be deleted the entry stays in the queue, in step with the disk.
    if (file.exists() && !file.remove()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QFile::remove(path + kProgress);
    DurableFile::sync_folder(outbox_path());
    _pending.erase(std::remove_if(_pending.begin(), _pending.end(),
                                  [&](const Entry &e) { return e.seq == entry.seq; }),
                   _pending.end());
    return true;
}

// If the move fails, the entry remains waiting with its answer file already written; a later
// attempt writes to the same name.
bool EpcisOutbox::set_aside(const Entry &entry, const QByteArray &answer, QString *path, QString *error)
{
    const QString target = QDir(refused_path()).filePath(entry.name);
    // The answer first: a crash between the two leaves the document waiting
    // (sent again, refused again), never set aside without its reason.
    if (!DurableFile::write_atomic(target + kAnswer, answer, error))
        return false;
    if (!DurableFile::replace(QDir(outbox_path()).filePath(entry.name), target, error))
        return false;
    QFile::remove(QDir(outbox_path()).filePath(entry.name + kProgress));
    DurableFile::sync_folder(outbox_path());
    _pending.erase(std::remove_if(_pending.begin(), _pending.end(),
                                  [&](const Entry &e) { return e.seq == entry.seq; }),
                   _pending.end());
    if (path)
        *path = target;
    return true;
}

// The entry itself keeps its file, its place in the queue and its number. With 15 as the next
// number, refused events of document 12 for records 101 to 150 go to a file numbered 15 with the
// same tag and range. The number is used up only when both writes succeed.
bool EpcisOutbox::set_aside_part(const Entry &entry, const QByteArray &events, const QByteArray &answer,
                                 QString *path, QString *error)
{
    const QString name = QStringLiteral("%1_%2_%3-%4.json")
                             .arg(_next_seq, 8, 10, QLatin1Char('0'))
                             .arg(entry.batch)
                             .arg(entry.first_record)
                             .arg(entry.last_record);
    const QString target = QDir(refused_path()).filePath(name);
    if (!DurableFile::write_atomic(target + kAnswer, answer, error)
        || !DurableFile::write_atomic(target, events, error))
        return false;
    ++_next_seq;
    if (path)
        *path = target;
    return true;
}

QList<EpcisOutbox::Json> EpcisOutbox::_ledger(const QString &batch) const
{
    QList<Json> lines;
    QByteArray bytes;
    if (!read_file(_state_file(batch, kLedger), &bytes, nullptr))
        return lines;
    for (const QByteArray &line : bytes.split('\n')) {
        // Trimming also takes off the carriage return that _append_ledger() writes before the line
        // feed.
        const QByteArray text = line.trimmed();
        if (text.isEmpty())
            continue;
        try {
            lines.append(Json::parse(text.constData(), text.constData() + text.size()));
        } catch (const std::exception &) {
            // A line torn by a crash: its document, if it was written, names itself.
        }
    }
    return lines;
}

// Returns 0 for a batch with no document. The queue is consulted as well because open() may have
// failed to add a ledger line: with 150 the last in the ledger and a waiting document up to 200,
// the answer is 200.
quint64 EpcisOutbox::position(const QString &batch) const
{
    quint64 last = 0;
    for (const Json &line : _ledger(batch))
        last = qMax(last, line.value("last", quint64(0)));
    for (const Entry &entry : _pending)
        if (entry.batch == batch)
            last = qMax(last, entry.last_record);
    return last;
}

// Numbers are gathered in a set, so a document found in two places counts once. With 10, 11 and 12
// in the ledger, 12 waiting, 11 refused and a refused part 13, there are 4 documents, 1 pending
// and 2 refused, which leaves 1 delivered.
EpcisOutbox::BatchCounts EpcisOutbox::counts(const QString &batch) const
{
    BatchCounts counts;
    QSet<quint64> documents;
    for (const Json &line : _ledger(batch))
        documents.insert(line.value("seq", quint64(0)));
    for (const Entry &entry : _pending) {
        if (entry.batch == batch) {
            documents.insert(entry.seq);
            ++counts.pending;
        }
    }
    for (const QString &name : QDir(refused_path()).entryList(QDir::Files)) {
        Entry entry;
        if (parse_name(name, &entry) && entry.batch == batch) {
            documents.insert(entry.seq);
            ++counts.refused;
            QByteArray bytes;
            // A refused document that cannot be read still counts as refused; only its codes are
            // missing from the sum.
            if (read_file(QDir(refused_path()).filePath(name), &bytes, nullptr))
                counts.refused_codes += EpcisDocument::commissioned_codes(bytes);
        }
    }
    counts.documents = documents.size();
    return counts;
}

// `size` is filled before the write, so it says nothing about whether the write succeeded.
bool EpcisOutbox::write_checkpoint(const QString &batch, const Json &checkpoint, QString *error, qint64 *size)
{
    const QByteArray bytes = bytes_of(checkpoint);
    if (size)
        *size = bytes.size();
    return DurableFile::write_atomic(_state_file(batch, kCheckpoint), bytes, error);
}

// A missing file and one that does not parse look the same to the caller: no checkpoint.
std::optional<EpcisOutbox::Json> EpcisOutbox::read_checkpoint(const QString &batch, qint64 *size) const
{
    QByteArray bytes;
    if (!read_file(_state_file(batch, kCheckpoint), &bytes, nullptr))
        return std::nullopt;
    if (size)
        *size = bytes.size();
    try {
        return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QString EpcisOutbox::record_log_path(const QString &batch) const
{
    return _state_file(batch, kRecordLog);
}

bool EpcisOutbox::write_batch_info(const BatchInfo &info, QString *error)
{
    const Json json{{"identity", info.identity.toStdString()}, {"journal", info.journal.toStdString()}};
    return DurableFile::write_atomic(_state_file(info.batch, kJournal), bytes_of(json), error);
}

// A batch is listed only through its journal file, so one with just a ledger or a checkpoint does
// not appear.
QList<EpcisOutbox::BatchInfo> EpcisOutbox::batches() const
{
    QList<BatchInfo> list;
    const QDir state(QDir(_folder).filePath(kStateFolder));
    for (const QString &name : state.entryList(QDir::Files, QDir::Name)) {
        if (!name.endsWith(kJournal))
            continue;
        QByteArray bytes;
        if (!read_file(state.filePath(name), &bytes, nullptr))
            continue;
        try {
            const Json json = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
            BatchInfo info;
            info.batch = name.chopped(kJournal.size());
            // at() throws on a missing key and get() on a value that is not text, so an entry
            // reaches the list only with both fields filled.
            info.identity = QString::fromStdString(json.at("identity").get<std::string>());
            info.journal = QString::fromStdString(json.at("journal").get<std::string>());
            list.append(info);
        } catch (const std::exception &) {
            // Written atomically, so never torn; someone else's file is passed over.
        }
    }
    return list;
}

// Only the state folder is touched; waiting and refused documents keep their files.
void EpcisOutbox::forget_batch(const QString &batch)
{
    const QDir state(QDir(_folder).filePath(kStateFolder));
    bool removed = false;
    for (const QString &name : state.entryList(QDir::Files)) {
        // The dot ends the tag, so a batch whose tag merely begins with this one keeps its files.
        // The deletion stands before the "or" because it would be skipped after the first success
        // otherwise.
        if (name.startsWith(batch + QLatin1Char('.')))
            removed = QFile::remove(state.filePath(name)) || removed;
    }
    if (removed)
        DurableFile::sync_folder(state.path());
}
