// SPDX-License-Identifier: MIT
#include "storage/BackupManager.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTime>

#include "aggregation/AggregationManager.h"
#include "storage/Console.h"
#include "storage/DailyFolder.h"
#include "storage/IndexGrowth.h"

namespace {

// Keeps the journal of a batch's codes and aggregation state, and restores both from disk.
// find_backup_file picks a journal from today's folder; loading, creating or continuing one sets
// backup_file_path and codes_buffer. After that each change goes into the store's document and is
// committed as a matching list of operations, and close_backup folds everything into one file.
// codes_buffer is the run's own copy of the codes, from which a lost or failed journal is rebuilt.
// Journals in the older text form are only read; their codes move to a JSON journal before new
// ones are added.
bool read_text_journal(const QString &path, QStringList *codes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // Decoded strictly: a replacement character in place of bad bytes would
    // go on as part of a code into the counters and the reports.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The whole file is decoded before a code is appended, so on failure `codes` is left as it
    // was.
    const QString text = decoder(file.readAll());
    if (decoder.hasError()) {
        if (error)
            *error = QStringLiteral("файл не в кодировке UTF-8");
        return false;
    }
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // Trimming also removes the CR of a CR LF line end. Blank lines are dropped but repeated
        // codes are kept: the lines "A", "" and "A" give A twice.
        const QString code = line.trimmed();
        if (!code.isEmpty())
            codes->append(code);
    }
    return true;
}

QString file_name(const QString &path) { return QFileInfo(path).fileName(); }

// What a queued change was, for the error line of a failed flush.
enum ChangeKind { WrittenCode, UpdatedState, RemovedCode };

// Some file systems record no birth time; the metadata change time then stands in, so that
// find_backup_file still has a time to rank by.
QDateTime creation_time(const QFileInfo &info)
{
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.metadataChangeTime();
}

} // namespace

// The store reports later events through these callbacks, after the call that queued a change has
// returned. They capture `this`, so the manager has to stay at its address while the store can
// call them.
BackupManager::BackupManager(const QString &reports_base_folder)
    : reports_base_folder(reports_base_folder)
{
    _store.replaced_outside_change = [this] { _report_rewrite_from_memory(_store.path()); };
    _store.flush_failed = [this](const std::vector<int> &kinds, const QString &error) {
        _on_flush_failed(kinds, error);
    };
    // Only printed: this is the failure of the fresh start itself, and no further fallback follows
    // it.
    _store.afresh_failed = [](const QString &error) {
        Console::print(QStringLiteral("Ошибка создания нового бекапа: %1").arg(error));
    };
}

// Handles changes whose commit had been accepted but whose flush failed. Only failed codes lead to
// a rebuild; failed state updates and removals are just reported. For the kinds WrittenCode,
// UpdatedState, WrittenCode it prints three lines and starts the journal afresh once.
void BackupManager::_on_flush_failed(const std::vector<int> &kinds, const QString &error)
{
    // One line per change that the failed flush left unsaved, in the order
    // the operations were called, each in its operation's words.
    bool codes_written = false;
    for (const int kind : kinds) {
        switch (kind) {
        case WrittenCode:
            Console::print(QStringLiteral("Ошибка записи в бекап: %1").arg(error));
            codes_written = true;
            break;
        case UpdatedState:
            Console::print(QStringLiteral("Ошибка обновления состояния агрегации: %1").arg(error));
            break;
        case RemovedCode:
            Console::print(QStringLiteral("Ошибка удаления кода из бекапа: %1").arg(error));
            break;
        }
    }
    if (!codes_written)
        return;
    // A failed code starts the journal afresh, once for all the codes of the
    // flush: from the codes this run has journalled, which include them, and
    // the box state last saved.
    JournalDocument doc = JournalDocument::fresh(current_batch_number, JournalDocument::now());
    // as_const keeps the range loop from detaching the shared Qt list, which could copy it.
    for (const QString &journalled : std::as_const(codes_buffer))
        doc.add_code(journalled);
    doc.set_aggregation_state(_store.document().aggregation_state_json());
    _store.start_afresh(std::move(doc));
}

// For steps that must not run ahead of the journal: the step is handed to the store, which decides
// when to run it, whereas wait_until_journalled makes the caller wait instead.
void BackupManager::after_journalled(std::function<void()> step)
{
    _store.after_durable(std::move(step));
}

void BackupManager::wait_until_journalled()
{
    _store.wait_until_durable();
}

// Asks for the date on every call, so a journal created after midnight goes into the new day's
// folder while one already open stays where it is. If the folder cannot be created, the base
// folder is used so that the journal still has a place.
QString BackupManager::get_current_date_folder()
{
    const QString path = DailyFolder::path_for(reports_base_folder, QDate::currentDate());
    if (!QDir().mkpath(path)) {
        Console::print(QStringLiteral("Ошибка создания структуры папок: не удалось создать папку %1")
                           .arg(QDir::toNativeSeparators(path)));
        return reports_base_folder;
    }
    return path;
}

// Looks only into today's folder, which is created on the way if it is missing. Returns nothing
// both when no journal matches and when the folder cannot be read.
std::optional<QString> BackupManager::find_backup_file()
{
    const QString folder = get_current_date_folder();
    const QDir dir(folder);
    if (!dir.exists())
        return std::nullopt;
    // An unreadable folder would list as empty and look the same as a day without a journal, so it
    // is reported separately.
    if (!QFileInfo(folder).isReadable()) {
        Console::print(QStringLiteral("Ошибка поиска бекапа: нет доступа к папке %1")
                           .arg(QDir::toNativeSeparators(folder)));
        return std::nullopt;
    }
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
    // The suffix outranks the age: any matching .json file is taken before a .txt file, even a
    // newer one. Side files such as backup_101500.json.wal fail the suffix test.
    for (const char *suffix : {".json", ".txt"}) {
        const QFileInfo *newest = nullptr;
        QDateTime newest_time;
        for (const QFileInfo &info : files) {
            const QString name = info.fileName();
            if (!name.startsWith(QLatin1String("backup_")) || !name.endsWith(QLatin1String(suffix)))
                continue;
            const QDateTime created = creation_time(info);
            // Equal times are settled by name, and as the names carry HHmmss the later one wins:
            // backup_101500.json beats backup_101400.json. Without this the choice would depend on
            // the order of the listing.
            if (!newest || created > newest_time
                || (created == newest_time && name > newest->fileName())) {
                // Points into `files`, which must stay unchanged until the path has been returned.
                newest = &info;
                newest_time = created;
            }
        }
        if (newest)
            return newest->absoluteFilePath();
    }
    return std::nullopt;
}

// Restores the buffer and, for JSON, the batch number and aggregation state. A text journal is
// only read into the buffer here; it is converted by continue_existing_backup or by the first
// write.
BackupManager::Result BackupManager::load_backup_file(const QString &path)
{
    try {
        if (_is_text_journal(path)) {
            QStringList codes;
            QString error;
            if (!read_text_journal(path, &codes, &error)) {
                const QString text = QStringLiteral("Ошибка загрузки бекапа: %1").arg(error);
                Console::print(text);
                return {false, text};
            }
            // Returned before anything is changed, so an empty text file does not displace the
            // current buffer or path.
            if (codes.isEmpty())
                return {false, QStringLiteral("Найден пустой файл бекапа (старый формат)")};
            // The store must not keep an earlier JSON journal open while backup_file_path names a
            // text file.
            _store.close();
            _set_buffer(codes);
            backup_file_path = path;
            return {true, QStringLiteral("Загружен бекап в старом формате: %1 кодов").arg(codes.size())};
        }

        QString error;
        bool salvaged = false;
        // A damaged file is accepted if at least one code came back: three recovered codes load
        // with a warning, none is a failure. An undamaged journal without codes still loads.
        if (!_store.load(path, JournalJson::Mode::Salvage, &error, &salvaged)
            || (salvaged && _store.document().code_count() == 0)) {
            // Closed so that _ensure_current cannot take a rejected document for the current
            // journal.
            _store.close();
            const QString text = QStringLiteral("Ошибка загрузки бекапа: %1").arg(error);
            Console::print(text);
            return {false, text};
        }
        const JournalDocument &doc = _store.document();
        if (salvaged) {
            // A torn write of an earlier build: every code that was written
            // whole comes back; the next full write repairs the file.
            Console::print(QStringLiteral("Бекап поврежден, восстановлено кодов: %1 (%2)")
                               .arg(doc.code_count())
                               .arg(error));
        }
        // Each part is taken over only if the document reports having it; otherwise the buffer,
        // batch number or state of this run stays.
        if (doc.had_codes())
            _set_buffer(doc.codes());
        if (const auto number = doc.batch_number())
            current_batch_number = *number;
        if (doc.had_aggregation_state())
            aggregation_state = doc.aggregation_state_json();
        backup_file_path = path;
        return {true, QStringLiteral("Загружен бекап: %1 кодов, агрегация восстановлена")
                          .arg(codes_buffer.size())};
    } catch (const std::exception &ex) {
        // Exceptions end here as a failed result, so callers have just one kind of failure to
        // handle.
        const QString text = QStringLiteral("Ошибка загрузки бекапа: %1").arg(QString::fromUtf8(ex.what()));
        Console::print(text);
        return {false, text};
    }
}

// Starts a journal for a batch, under `path` if given or else under a name made from the current
// time. The path, batch number, buffer and state change only after the store has taken the new
// document, so on failure these fields still describe the previous batch.
BackupManager::Result BackupManager::create_new_backup(qint64 batch_number,
                                                       AggregationManager *aggregation_manager,
                                                       const std::optional<QString> &path)
{
    QString error;
    try {
        const QString target = path ? *path : _new_journal_path();
        JournalDocument doc = JournalDocument::fresh(batch_number, JournalDocument::now());
        // The returned operation is not needed, because the document is written as a whole. The
        // state has to be in it before it is moved into the store.
        _save_aggregation_state(aggregation_manager, doc);
        if (_store.replace(target, std::move(doc), &error)) {
            backup_file_path = target;
            current_batch_number = batch_number;
            // Emptied so that a later rebuild does not bring the previous batch's codes into this
            // one.
            _set_buffer({});
            // Read from the store's document because `doc` has been moved from.
            aggregation_state = _store.document().aggregation_state_json();
            return {true, QStringLiteral("Создан новый файл бекапа: %1").arg(file_name(target))};
        }
    } catch (const std::exception &ex) {
        error = QString::fromUtf8(ex.what());
    }
    const QString text = QStringLiteral("Ошибка создания нового бекапа: %1").arg(error);
    Console::print(text);
    return {false, text};
}

// Takes up work on an existing journal: uses the document already held or loads it, adds the
// current aggregation state and writes it out whole.
BackupManager::Result BackupManager::continue_existing_backup(const QString &path, qint64 batch_number,
                                                              AggregationManager *aggregation_manager)
{
    // Set before the checks because _convert_text_journal takes its source from backup_file_path.
    // They stay set on failure too, so a later write_to_backup works against this path and batch.
    backup_file_path = path;
    current_batch_number = batch_number;
    if (!QFileInfo::exists(path))
        return {false, QStringLiteral("Файл бекапа не найден")};
    if (_is_text_journal(path))
        return _convert_text_journal(batch_number, aggregation_manager);

    QString error;
    try {
        // A journal already held under this path is not loaded again, since memory may be ahead of
        // the file.
        const bool held = _store.is_open() && _store.path() == path;
        // Changed or spoilt while this run held it: the journal in memory has
        // everything, so the compaction below writes it out again whole.
        const bool from_memory = held && !_store.unchanged_on_disk();
        bool ready = held;
        if (!ready) {
            bool salvaged = false;
            if (_store.load(path, JournalJson::Mode::Salvage, &error, &salvaged)) {
                ready = true;
                if (salvaged) {
                    // A torn file gives back only the codes written before the
                    // tear; this run still holds the ones after it, and the
                    // whole write below puts them back into the file.
                    JournalDocument &doc = _store.document();
                    Console::print(QStringLiteral("Бекап поврежден, восстановлено кодов: %1 (%2)")
                                       .arg(doc.code_count())
                                       .arg(error));
                    // If the file gave back A and B while the buffer holds A, B and C, this puts C
                    // back.
                    for (const QString &code : std::as_const(codes_buffer))
                        doc.add_code(code);
                }
            }
        }
        if (ready) {
            JournalDocument &doc = _store.document();
            // Remembers whether a state was put in just now, so that it is copied to
            // aggregation_state below even if the document reports none of its own.
            const bool filled = !_save_aggregation_state(aggregation_manager, doc).is_null();
            if (_store.compact(&error)) {
                // Reported only after the compaction has succeeded, when the file really has been
                // written from memory.
                if (from_memory)
                    _report_rewrite_from_memory(path);
                if (doc.had_codes())
                    _set_buffer(doc.codes());
                if (doc.had_aggregation_state() || filled)
                    aggregation_state = doc.aggregation_state_json();
                return {true, QStringLiteral("Продолжена работа с существующим бекапом: %1 кодов, агрегация сохранена")
                                  .arg(codes_buffer.size())};
            }
        }
    } catch (const std::exception &ex) {
        error = QString::fromUtf8(ex.what());
    }
    const QString text = QStringLiteral("Ошибка продолжения бекапа: %1").arg(error);
    Console::print(text);
    return {false, text};
}

BackupManager::Result BackupManager::_convert_text_journal(qint64 batch_number,
                                                           AggregationManager *aggregation_manager)
{
    // A journal of the older text form cannot take further codes; its codes
    // move into a JSON journal that can. The text file stays until the
    // clean-up after the reports, so a crash in between loses nothing.
    const QString text_path = *backup_file_path;
    QString error;
    try {
        // Both sources are used because either may lack codes: the buffer is empty if the file was
        // never loaded, and the file lacks what only this run knows. Buffer codes come first in
        // the new journal.
        QStringList codes = codes_buffer;
        QStringList from_file;
        // No error text is asked for: if the file cannot be read, the conversion goes on with the
        // buffer's codes alone.
        if (read_text_journal(text_path, &from_file, nullptr))
            codes += from_file;
        JournalDocument doc = JournalDocument::fresh(batch_number, JournalDocument::now());
        for (const QString &code : codes)
            doc.add_code(code);
        _save_aggregation_state(aggregation_manager, doc);
        const QString target = _new_journal_path();
        if (_store.replace(target, std::move(doc), &error)) {
            Console::print(QStringLiteral("Бекап старого формата %1 продолжен в файле %2")
                               .arg(file_name(text_path), file_name(target)));
            // Moves to the new file only once the store has accepted it; until then the path still
            // names the text journal.
            backup_file_path = target;
            // Taken from the finished document so that the buffer and the journal hold the same
            // codes in the same order.
            _set_buffer(_store.document().codes());
            aggregation_state = _store.document().aggregation_state_json();
            return {true, QStringLiteral("Продолжена работа с существующим бекапом: %1 кодов, агрегация сохранена")
                              .arg(codes_buffer.size())};
        }
    } catch (const std::exception &ex) {
        error = QString::fromUtf8(ex.what());
    }
    const QString text = QStringLiteral("Ошибка продолжения бекапа: %1").arg(error);
    Console::print(text);
    return {false, text};
}

// Adds a code and the aggregation state to the current journal. True means that the store accepted
// the change; a flush that fails later arrives in _on_flush_failed. Any failure here falls back to
// a journal rebuilt from the buffer, and false is returned only if that fails too or no journal
// path is set.
bool BackupManager::write_to_backup(const QString &code, AggregationManager *aggregation_manager)
{
    if (!backup_file_path)
        return false;
    QString error;
    try {
        bool ok = true;
        if (_is_text_journal(*backup_file_path)) {
            // No manager is passed because the state is saved further down, together with the
            // code.
            const Result converted = _convert_text_journal(current_batch_number, nullptr);
            ok = converted.first;
            error = converted.second;
        }
        ok = ok && _ensure_current(&error);
        if (ok) {
            JournalDocument &doc = _store.document();
            Json ops = Json::array();
            // The operation is added only if add_code reports a change, which keeps the committed
            // list in step with the document.
            if (doc.add_code(code))
                ops.push_back(JournalDocument::add_op(code));
            Json change = _save_aggregation_state(aggregation_manager, doc);
            // A null result means there is no state change to log; pushing it would put an empty
            // entry among the operations.
            if (!change.is_null())
                ops.push_back(std::move(change));
            if (_store.commit(ops, WrittenCode, &error)) {
                // A code scanned again is not added a second time. The buffer has to gain each
                // accepted code, because rebuilds after a failed flush start from it.
                if (!_buffer_contains(code))
                    _buffer_append(code);
                return true;
            }
        }
    } catch (const std::exception &ex) {
        error = QString::fromUtf8(ex.what());
    }
    Console::print(QStringLiteral("Ошибка записи в бекап: %1").arg(error));
    return _create_fresh_backup(code, aggregation_manager);
}

// Last resort of write_to_backup: replaces the journal with a whole new document instead of adding
// to it. The new code goes in after the buffered ones, and the buffer gains it only once the store
// has accepted the document.
bool BackupManager::_create_fresh_backup(const QString &code, AggregationManager *aggregation_manager)
{
    QString error;
    try {
        // Rebuilt from the codes this run has journalled, not from the new
        // code alone: the file may be lost, the codes are not.
        JournalDocument doc = JournalDocument::fresh(current_batch_number, JournalDocument::now());
        for (const QString &journalled : std::as_const(codes_buffer))
            doc.add_code(journalled);
        doc.add_code(code);
        _save_aggregation_state(aggregation_manager, doc);
        // Never JSON into a journal of the older text form: it gets a name of its own.
        if (backup_file_path && _is_text_journal(*backup_file_path))
            backup_file_path = _new_journal_path();
        if (backup_file_path && _store.replace(*backup_file_path, std::move(doc), &error)) {
            if (!_buffer_contains(code))
                _buffer_append(code);
            return true;
        }
        if (!backup_file_path)
            error = QStringLiteral("путь бекапа не задан");
    } catch (const std::exception &ex) {
        error = QString::fromUtf8(ex.what());
    }
    Console::print(QStringLiteral("Ошибка создания нового бекапа: %1").arg(error));
    return false;
}

// Journals the aggregation state without a code. Unlike write_to_backup it starts no fresh journal
// on failure, since no code is at stake; it prints the error and returns false.
bool BackupManager::update_aggregation_state(AggregationManager *aggregation_manager)
{
    if (!backup_file_path)
        return false;
    QString error;
    try {
        if (_ensure_current(&error)) {
            Json ops = Json::array();
            Json change = _save_aggregation_state(aggregation_manager, _store.document());
            if (!change.is_null())
                ops.push_back(std::move(change));
            if (_store.commit(ops, UpdatedState, &error))
                return true;
        }
    } catch (const std::exception &ex) {
        error = QString::fromUtf8(ex.what());
    }
    Console::print(QStringLiteral("Ошибка обновления состояния агрегации: %1").arg(error));
    return false;
}

// Takes a code out of the buffer and the journal. The result tells whether the journal accepted
// the removal: without a path or a file it is false although the buffer has already dropped the
// code.
bool BackupManager::remove_code_from_backup(const QString &code, AggregationManager *aggregation_manager)
{
    if (!_buffer_contains(code))
        return false;
    // Done before the journal is touched, because a rebuild from the buffer would otherwise bring
    // the removed code back.
    _buffer_remove(code);
    if (!backup_file_path || !QFileInfo::exists(*backup_file_path))
        return false;
    QString error;
    try {
        if (_ensure_current(&error)) {
            JournalDocument &doc = _store.document();
            Json ops = Json::array();
            if (doc.remove_code(code))
                ops.push_back(JournalDocument::remove_op(code));
            // Saved in the same commit as the removal, so that the codes and the aggregation state
            // change together.
            Json change = _save_aggregation_state(aggregation_manager, doc);
            if (!change.is_null())
                ops.push_back(std::move(change));
            if (_store.commit(ops, RemovedCode, &error))
                return true;
        }
    } catch (const std::exception &ex) {
        error = QString::fromUtf8(ex.what());
    }
    Console::print(QStringLiteral("Ошибка удаления кода из бекапа: %1").arg(error));
    return false;
}

// Puts the manager's state into the document and returns the operation that records it, or null
// when there is nothing to log. Callers that write the whole document may ignore the result; those
// that commit operations must pass it on, or the log would lack the change.
BackupManager::Json BackupManager::_save_aggregation_state(AggregationManager *aggregation_manager,
                                                           JournalDocument &document)
{
    // Without a manager or a savable state the document keeps the state it had.
    if (!aggregation_manager || !AggregationSnapshot::is_savable(*aggregation_manager))
        return Json();
    try {
        return document.save_snapshot(*aggregation_manager, JournalDocument::now());
    } catch (const std::exception &ex) {
        Console::print(QStringLiteral("Ошибка сохранения состояния агрегации: %1")
                           .arg(QString::fromUtf8(ex.what())));
        // A snapshot that failed midway must not stay behind. The state is cleared in the document
        // and the returned operation clears it in the log, so both agree and the code itself can
        // still be journalled.
        document.set_aggregation_state(Json());
        // Json::array is spelled out because a brace list of a text and one value would be taken
        // for an object.
        return Json::array({"state", nullptr});
    }
}

// Ends work on the open journal, if there is one. A failed final write is printed and not passed
// on: the result is true either way.
bool BackupManager::close_backup()
{
    // The journal is already durable; folding the side log into the document
    // leaves one plain file behind for whoever reads it next.
    if (_store.is_open()) {
        // Waits first, so that the check for the file below sees the outcome of pending writes.
        _store.wait_until_durable();
        const QString path = _store.path();
        // Both conditions count: a missing file with codes still in the buffer goes to finish,
        // while one without codes is dropped so that it does not reappear.
        if (!QFileInfo::exists(path) && codes_buffer.isEmpty()) {
            // Stop removes the journal of a batch without codes.
            _store.discard();
        } else {
            // A document changed by someone else is written again from
            // memory here too (reported through the store).
            QString error;
            if (!_store.finish(&error))
                Console::print(QStringLiteral("Ошибка сохранения бекапа: %1").arg(error));
        }
        _store.close();
    }
    return true;
}

// Deletes a journal with its side files. The journal goes first: if it cannot be removed, the side
// files stay with it, as they may hold changes it lacks. A journal that is already gone is no
// error, and its leftovers are still cleared.
bool BackupManager::remove_journal_files(const QString &path, QString *error)
{
    QFile file(path);
    if (file.exists() && !file.remove()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QString side_log = JournalStore::side_log_path(path);
    const QString next_log = JournalStore::next_side_log_path(path);
    // The results are ignored because usually only some of these files exist, and removing an
    // absent one simply returns false.
    for (const QString &side : {side_log, path + QStringLiteral(".tmp"), side_log + QStringLiteral(".tmp"), next_log,
                                next_log + QStringLiteral(".tmp")})
        QFile::remove(side);
    return true;
}

// Expects a bare file name, as a path would fail the prefix test. backup_101500.json.wal matches;
// backup_101500.json and backup_101500.txt.tmp do not. The endings should cover the side files
// that remove_journal_files deletes.
bool BackupManager::is_journal_side_file(const QString &file_name)
{
    return file_name.startsWith(QLatin1String("backup_"))
        && (file_name.endsWith(QLatin1String(".json.wal")) || file_name.endsWith(QLatin1String(".json.tmp"))
            || file_name.endsWith(QLatin1String(".json.wal.tmp")) || file_name.endsWith(QLatin1String(".json.wal.next"))
            || file_name.endsWith(QLatin1String(".json.wal.next.tmp")));
}

// Makes sure the store holds the journal named by backup_file_path, which must be set before the
// call.
bool BackupManager::_ensure_current(QString *error)
{
    const QString &path = *backup_file_path;
    // A file that someone else wrote, replaced or removed while this run held
    // it (an editor's save, say) is noticed by the flusher before its next
    // write, and written again from this run's memory, which has every code.
    if (_store.is_open() && _store.path() == path)
        return true;
    // Strict, unlike the salvaging load elsewhere: a damaged file fails here, and write_to_backup
    // then rebuilds it from the buffer instead of going on with a partial document.
    return _store.load(path, JournalJson::Mode::Strict, error);
}

// Reached from the store's callback and from continue_existing_backup. The console gets the line
// in any case, report_event only if one has been set.
void BackupManager::_report_rewrite_from_memory(const QString &path)
{
    const QString text = QStringLiteral("Бекап изменен извне, перезаписан из памяти: %1").arg(file_name(path));
    Console::print(text);
    if (report_event)
        report_event(text);
}

// Decided by the name alone, with case: whatever does not end in ".json" is treated as the text
// form and is converted before codes are added.
bool BackupManager::_is_text_journal(const QString &path) const
{
    return !path.endsWith(QLatin1String(".json"));
}

// At 14:05:09 this gives backup_140509.json in today's folder. find_backup_file depends on the
// prefix and suffix, and on the digits when creation times are equal.
QString BackupManager::_new_journal_path()
{
    return QDir(get_current_date_folder())
        .filePath(QStringLiteral("backup_%1.json").arg(QTime::currentTime().toString(QStringLiteral("HHmmss"))));
}

bool BackupManager::_buffer_contains(const QString &code)
{
    // Catches a codes_buffer that was changed without its index, but only by length. Code that
    // swaps in another list of equal length has to use _set_buffer.
    if (_buffer_index_size != codes_buffer.size())
        _set_buffer(codes_buffer);
    return _buffer_index.contains(code);
}

void BackupManager::_buffer_append(const QString &code)
{
    codes_buffer.append(code);
    // A count rather than a flag, because loaded lists may contain the same code more than once.
    ++_buffer_index[code];
    IndexGrowth::ahead(_buffer_index, IndexGrowth::BufferedCodes);
    _buffer_index_size = codes_buffer.size();
}

// Removes one occurrence. With A, B, A the index holds 2 for A; after the call the list is B, A,
// the count is 1 and _buffer_contains still finds A. The entry goes only when the count reaches 0.
void BackupManager::_buffer_remove(const QString &code)
{
    if (!codes_buffer.removeOne(code))
        return;
    const auto it = _buffer_index.find(code);
    if (it != _buffer_index.end() && --it.value() == 0)
        _buffer_index.erase(it);
    _buffer_index_size = codes_buffer.size();
}

// Replaces the list and rebuilds the index from nothing, which makes the two agree whatever came
// before.
void BackupManager::_set_buffer(const QStringList &codes)
{
    // `codes` may be codes_buffer itself, as in _buffer_contains. The self-assignment changes
    // nothing, so the buffer must not be cleared before this line.
    codes_buffer = codes;
    _buffer_index.clear();
    _buffer_index.reserve(codes.size());
    for (const QString &code : codes)
        ++_buffer_index[code];
    _buffer_index_size = codes_buffer.size();
}
