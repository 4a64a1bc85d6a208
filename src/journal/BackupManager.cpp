// SPDX-License-Identifier: MIT
#include "journal/BackupManager.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTime>
#include <algorithm>

#include "aggregation/AggregationManager.h"
#include "base/Console.h"
#include "base/DailyFolder.h"
#include "base/DurableFile.h"

namespace {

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
    const QString text = decoder(file.readAll());
    if (decoder.hasError()) {
        if (error)
            *error = QStringLiteral("файл не в кодировке UTF-8");
        return false;
    }
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString code = line.trimmed();
        if (!code.isEmpty())
            codes->append(code);
    }
    return true;
}

QString file_name(const QString &path) { return QFileInfo(path).fileName(); }

// What a queued change was, for the error line of a failed flush.
enum ChangeKind { WrittenCode, UpdatedState, RemovedCode, ReportMarked };

QDateTime creation_time(const QFileInfo &info)
{
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.metadataChangeTime();
}

} // namespace

BackupManager::BackupManager(const QString &reports_base_folder)
    : reports_base_folder(reports_base_folder)
{
    _store.replaced_outside_change = [this] { _report_rewrite_from_memory(_store.path()); };
    _store.flush_failed = [this](const std::vector<int> &kinds, const QString &error) {
        _on_flush_failed(kinds, error);
    };
    _store.unsaved = [this](const QString &reason) {
        if (journal_unsaved)
            journal_unsaved(reason);
    };
    _store.saved_again = [this] {
        if (journal_saved)
            journal_saved();
    };
    _store.opened = [this] {
        if (journal_opened)
            journal_opened();
    };
    _store.slow_wait = [this](int seconds) {
        const QString text = QStringLiteral("Ожидание записи бекапа на диск: %1 с").arg(seconds);
        Console::print(text);
        if (report_event)
            report_event(text);
    };
}

void BackupManager::_on_flush_failed(const std::vector<int> &kinds, const QString &error)
{
    // One line per change that the failed write left unsaved, in the order
    // the operations were called, each in its operation's words. The write
    // is tried again; nothing is dropped.
    for (const int kind : kinds) {
        switch (kind) {
        case WrittenCode:
        case ReportMarked:
            Console::print(QStringLiteral("Ошибка записи в бекап: %1").arg(error));
            break;
        case UpdatedState:
            Console::print(QStringLiteral("Ошибка обновления состояния агрегации: %1").arg(error));
            break;
        case RemovedCode:
            Console::print(QStringLiteral("Ошибка удаления кода из бекапа: %1").arg(error));
            break;
        }
    }
}

void BackupManager::_remember_mark()
{
    _report_mark = _store.is_open() ? _store.document().report_mark() : std::nullopt;
}

void BackupManager::after_journalled(std::function<void()> step)
{
    _store.after_durable(std::move(step));
}

void BackupManager::wait_until_journalled()
{
    _store.wait_until_durable();
}

QString BackupManager::get_current_date_folder()
{
    return date_folder(QDate::currentDate());
}

QString BackupManager::date_folder(const QDate &date)
{
    const QString path = DailyFolder::path_for(reports_base_folder, date);
    // A folder made here is made durable in its parent: the journal and the
    // reports put into it are flushed, and must not vanish with the folder.
    QString error;
    if (!DurableFile::make_path(path, &error)) {
        Console::print(QStringLiteral("Ошибка создания структуры папок: %1").arg(error));
        return reports_base_folder;
    }
    return path;
}

std::optional<QString> BackupManager::find_backup_file(const QStringList &passed_over)
{
    const QStringList found = find_backup_files(passed_over);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

QStringList BackupManager::find_backup_files(const QStringList &passed_over)
{
    // A journal stays in the folder of the day it was made: a batch started
    // before midnight and cut off after it, or a station switched off over a
    // weekend, left it in an earlier day's folder, and its codes are in no
    // report yet.
    struct Found
    {
        QString path;
        QString name;
        int days_back = 0;
        QDateTime created;
    };
    QList<Found> json;
    QList<Found> text;
    const QDate today = QDate::currentDate();
    for (int days_back = 0; days_back <= kRecoveryDays; ++days_back) {
        const QString folder = days_back == 0 ? get_current_date_folder()
                                              : DailyFolder::path_for(reports_base_folder, today.addDays(-days_back));
        const QDir dir(folder);
        if (!dir.exists())
            continue;
        if (!QFileInfo(folder).isReadable()) {
            Console::print(QStringLiteral("Ошибка поиска бекапа: нет доступа к папке %1")
                               .arg(QDir::toNativeSeparators(folder)));
            continue;
        }
        const QFileInfoList files = dir.entryInfoList({QStringLiteral("backup_*")}, QDir::Files | QDir::Hidden,
                                                      QDir::NoSort);
        for (const QFileInfo &info : files) {
            const QString name = info.fileName();
            const bool is_json = name.endsWith(QLatin1String(".json"));
            if ((!is_json && !name.endsWith(QLatin1String(".txt"))) || passed_over.contains(info.absoluteFilePath()))
                continue;
            (is_json ? json : text).append(Found{info.absoluteFilePath(), name, days_back, creation_time(info)});
        }
    }
    // The newest first: the latest day, then the latest made within it.
    const auto newer = [](const Found &a, const Found &b) {
        if (a.days_back != b.days_back)
            return a.days_back < b.days_back;
        if (a.created != b.created)
            return a.created > b.created;
        return a.name > b.name;
    };
    std::sort(json.begin(), json.end(), newer);
    std::sort(text.begin(), text.end(), newer);
    QStringList result;
    for (const Found &found : std::as_const(json))
        result.append(found.path);
    for (const Found &found : std::as_const(text))
        result.append(found.path);
    return result;
}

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
            if (codes.isEmpty())
                return {false, QStringLiteral("Найден пустой файл бекапа (старый формат)")};
            _store.close();
            _report_mark.reset();
            _set_buffer(codes);
            backup_file_path = path;
            return {true, QStringLiteral("Загружен бекап в старом формате: %1 кодов").arg(codes.size())};
        }

        QString error;
        bool salvaged = false;
        if (!_store.load(path, JournalJson::Mode::Salvage, &error, &salvaged)
            || (salvaged && _store.document().code_count() == 0)) {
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
        if (doc.had_codes())
            _set_buffer(doc.codes());
        if (const auto number = doc.batch_number())
            current_batch_number = *number;
        if (doc.had_aggregation_state())
            aggregation_state = doc.aggregation_state_json();
        backup_file_path = path;
        _remember_mark();
        return {true, QStringLiteral("Загружен бекап: %1 кодов, агрегация восстановлена")
                          .arg(codes_buffer.size())};
    } catch (const std::exception &ex) {
        const QString text = QStringLiteral("Ошибка загрузки бекапа: %1").arg(QString::fromUtf8(ex.what()));
        Console::print(text);
        return {false, text};
    }
}

BackupManager::Result BackupManager::create_new_backup(qint64 batch_number,
                                                       AggregationManager *aggregation_manager,
                                                       const std::optional<QString> &path)
{
    QString error;
    try {
        const QString target = path ? *path : _new_journal_path();
        JournalDocument doc = JournalDocument::fresh(batch_number, JournalDocument::now());
        _save_aggregation_state(aggregation_manager, doc);
        if (_store.replace(target, std::move(doc), &error)) {
            backup_file_path = target;
            current_batch_number = batch_number;
            _report_mark.reset();
            _set_buffer({});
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

BackupManager::Result BackupManager::continue_existing_backup(const QString &path, qint64 batch_number,
                                                              AggregationManager *aggregation_manager)
{
    // The code buffer mirrors the journal it was last filled from; a file
    // that lacks some of them (a write that never reached it, a document
    // older than the codes in memory) does not take them away.
    const bool same_journal = backup_file_path == path;
    backup_file_path = path;
    current_batch_number = batch_number;
    if (!QFileInfo::exists(path))
        return {false, QStringLiteral("Файл бекапа не найден")};
    if (_is_text_journal(path))
        return _convert_text_journal(batch_number, aggregation_manager);

    QString error;
    try {
        const bool held = _holds(path);
        // Changed or spoilt while this run held it: the journal in memory has
        // everything, so the compaction below writes it out again whole.
        const bool from_memory = held && !_store.unchanged_on_disk();
        bool ready = held;
        if (!ready) {
            bool salvaged = false;
            if (_store.load(path, JournalJson::Mode::Salvage, &error, &salvaged)) {
                ready = true;
                JournalDocument &doc = _store.document();
                if (salvaged) {
                    // A torn file gives back only the codes written before the
                    // tear; this run still holds the ones after it, and the
                    // whole write below puts them back into the file.
                    Console::print(QStringLiteral("Бекап поврежден, восстановлено кодов: %1 (%2)")
                                       .arg(doc.code_count())
                                       .arg(error));
                }
                if (salvaged || same_journal) {
                    for (const QString &code : std::as_const(codes_buffer))
                        doc.add_code(code);
                }
            }
        }
        if (ready) {
            JournalDocument &doc = _store.document();
            const bool filled = !_save_aggregation_state(aggregation_manager, doc).is_null();
            if (_store.compact(&error)) {
                if (from_memory)
                    _report_rewrite_from_memory(path);
                if (doc.had_codes())
                    _set_buffer(doc.codes());
                if (doc.had_aggregation_state() || filled)
                    aggregation_state = doc.aggregation_state_json();
                _remember_mark();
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
        QStringList codes = codes_buffer;
        QStringList from_file;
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
            backup_file_path = target;
            _report_mark.reset();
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

bool BackupManager::write_to_backup(const QString &code, AggregationManager *aggregation_manager)
{
    if (!backup_file_path)
        return false;
    QString error;
    try {
        bool ok = true;
        if (_is_text_journal(*backup_file_path)) {
            const Result converted = _convert_text_journal(current_batch_number, nullptr);
            ok = converted.first;
            error = converted.second;
        }
        ok = ok && _ensure_current(&error);
        if (ok) {
            JournalDocument &doc = _store.document();
            Json ops = Json::array();
            if (doc.add_code(code))
                ops.push_back(JournalDocument::add_op(code));
            Json change = _save_aggregation_state(aggregation_manager, doc);
            if (!change.is_null())
                ops.push_back(std::move(change));
            if (_store.commit(ops, WrittenCode, &error)) {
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

bool BackupManager::remove_code_from_backup(const QString &code, AggregationManager *aggregation_manager)
{
    if (!_buffer_contains(code))
        return false;
    _buffer_remove(code);
    // A document that someone removed while this run holds the journal is
    // written again from memory: the removal must be in that memory too.
    if (!backup_file_path || (!_holds(*backup_file_path) && !QFileInfo::exists(*backup_file_path)))
        return false;
    QString error;
    try {
        if (_ensure_current(&error)) {
            JournalDocument &doc = _store.document();
            Json ops = Json::array();
            if (doc.remove_code(code))
                ops.push_back(JournalDocument::remove_op(code));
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

BackupManager::Json BackupManager::_save_aggregation_state(AggregationManager *aggregation_manager,
                                                           JournalDocument &document)
{
    if (!aggregation_manager || !AggregationSnapshot::is_savable(*aggregation_manager))
        return Json();
    try {
        return document.save_snapshot(*aggregation_manager, JournalDocument::now());
    } catch (const std::exception &ex) {
        Console::print(QStringLiteral("Ошибка сохранения состояния агрегации: %1")
                           .arg(QString::fromUtf8(ex.what())));
        document.set_aggregation_state(Json());
        return Json::array({"state", nullptr});
    }
}

bool BackupManager::close_backup()
{
    // The journal is already durable; folding the side log into the document
    // leaves one plain file behind for whoever reads it next.
    if (_store.is_open()) {
        _store.wait_until_durable();
        const QString path = _store.path();
        if (!QFileInfo::exists(path) && codes_buffer.isEmpty()) {
            // Stop removes the journal of a batch without codes.
            _store.discard();
        } else {
            // A document changed by someone else is written again from
            // memory here too (reported through the store). One that cannot
            // be written stays open: its side log has every change, and the
            // next Start goes on from memory.
            QString error;
            if (!_store.finish(&error))
                Console::print(QStringLiteral("Ошибка сохранения бекапа: %1").arg(error));
        }
    }
    return true;
}

void BackupManager::release_journal()
{
    _store.close();
}

BackupManager::Result BackupManager::mark_report(const JournalDocument::ReportMark &mark, int timeout_ms)
{
    if (!backup_file_path || _is_text_journal(*backup_file_path))
        return {false, QStringLiteral("бекап не открыт")};
    QString error;
    try {
        if (!_ensure_current(&error))
            return {false, error};
        const Json op = JournalDocument::reporting_op(mark);
        if (!_store.document().apply(op, &error) || !_store.commit(Json::array({op}), ReportMarked, &error))
            return {false, error};
        if (!_store.wait_until_durable_for(timeout_ms))
            return {false, QStringLiteral("запись на диск не завершена")};
        _remember_mark();
        return {true, QString()};
    } catch (const std::exception &ex) {
        return {false, QString::fromUtf8(ex.what())};
    }
}

bool BackupManager::remove_journal_files(const QString &path, QString *error)
{
    QFile file(path);
    if (file.exists() && !file.remove()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    for (const QString &side : JournalStore::side_files(path))
        QFile::remove(side);
    QString sync_error;
    if (!DurableFile::sync_folder(QFileInfo(path).absolutePath(), &sync_error))
        Console::print(QStringLiteral("Ошибка удаления бекапа %1: %2").arg(QDir::toNativeSeparators(path), sync_error));
    return true;
}

bool BackupManager::is_journal_side_file(const QString &file_name)
{
    if (!file_name.startsWith(QLatin1String("backup_")))
        return false;
    const qsizetype json = file_name.lastIndexOf(QLatin1String(".json."));
    if (json < 0)
        return false;
    // The side files of the journal whose name ends there.
    const QString document = QStringLiteral("x.json");
    const QString suffix = file_name.mid(json + 5);
    for (const QString &side : JournalStore::side_files(document))
        if (side.mid(document.size()) == suffix)
            return true;
    return false;
}

bool BackupManager::_ensure_current(QString *error)
{
    const QString &path = *backup_file_path;
    // A file that someone else wrote, replaced or removed while this run held
    // it (an editor's save, say) is noticed before the next write, and written
    // again from this run's memory, which has every code.
    if (_holds(path))
        return true;
    return _store.load(path, JournalJson::Mode::Strict, error);
}

void BackupManager::_report_rewrite_from_memory(const QString &path)
{
    const QString text = QStringLiteral("Бекап изменен извне, перезаписан из памяти: %1").arg(file_name(path));
    Console::print(text);
    if (report_event)
        report_event(text);
}

bool BackupManager::_is_text_journal(const QString &path) const
{
    return !path.endsWith(QLatin1String(".json"));
}

QString BackupManager::_new_journal_path()
{
    // A journal that stays past its batch (kept for the EPCIS feed, or one
    // that could not be deleted) is never written over by a batch started
    // within the same second: the new one takes the next free second.
    const QDir folder(get_current_date_folder());
    const QTime now = QTime::currentTime();
    const auto path_at = [&](int seconds) {
        return folder.filePath(
            QStringLiteral("backup_%1.json").arg(now.addSecs(seconds).toString(QStringLiteral("HHmmss"))));
    };
    for (int seconds = 0; seconds < 60; ++seconds) {
        if (!QFileInfo::exists(path_at(seconds)))
            return path_at(seconds);
    }
    return path_at(0);
}

bool BackupManager::_buffer_contains(const QString &code)
{
    if (_buffer_index_size != codes_buffer.size())
        _set_buffer(codes_buffer);
    return _buffer_index.contains(code);
}

void BackupManager::_buffer_append(const QString &code)
{
    codes_buffer.append(code);
    _buffer_index.add(code);
    _buffer_index_size = codes_buffer.size();
}

void BackupManager::_buffer_remove(const QString &code)
{
    if (!codes_buffer.removeOne(code))
        return;
    _buffer_index.remove(code);
    _buffer_index_size = codes_buffer.size();
}

void BackupManager::_set_buffer(const QStringList &codes)
{
    codes_buffer = codes;
    _buffer_index.clear();
    for (const QString &code : codes)
        _buffer_index.add(code);
    _buffer_index_size = codes_buffer.size();
}
