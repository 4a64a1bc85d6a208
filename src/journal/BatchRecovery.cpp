// SPDX-License-Identifier: MIT
#include "journal/BatchRecovery.h"

#include <QDir>
#include <QFileInfo>
#include <QTime>
#include <cmath>

#include <QLabel>
#include <QSet>

#include "aggregation/AggregationManager.h"
#include "app/Capabilities.h"
#include "app/MainWindow.h"
#include "base/Console.h"
#include "epcis/EpcisFeed.h"
#include "base/DurableFile.h"
#include "journal/BackupManager.h"
#include "journal/JournalReader.h"
#include "reports/WrittenReports.h"
#include "settings/BatchCounter.h"

namespace {

using Json = BatchRecovery::Json;

// A value counts as empty when it is null, the empty text or the text "None"
// (the last is what older journals wrote for an absent value).
bool is_empty_value(const Json &value)
{
    if (value.is_null())
        return true;
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        return text.empty() || text == "None";
    }
    return false;
}

bool is_empty_state(const Json &state)
{
    if (state.is_null())
        return true;
    if (state.is_object() || state.is_array() || state.is_string())
        return state.empty() || (state.is_string() && state.get_ref<const std::string &>().empty());
    if (state.is_boolean())
        return !state.get<bool>();
    if (state.is_number())
        return state.get<double>() == 0.0;
    return false;
}

QString as_text(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    if (value.is_null())
        return QString();
    return QString::fromStdString(value.dump());
}

bool as_int(const Json &value, int *result)
{
    if (value.is_number_integer()) {
        *result = static_cast<int>(value.get<qint64>());
        return true;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number))
            return false;
        *result = static_cast<int>(std::trunc(number));
        return true;
    }
    if (value.is_boolean()) {
        *result = value.get<bool>() ? 1 : 0;
        return true;
    }
    if (value.is_string()) {
        bool ok = false;
        const int number = QString::fromStdString(value.get<std::string>()).trimmed().toInt(&ok);
        if (ok)
            *result = number;
        return ok;
    }
    return false;
}

const Json *member(const Json &object, const char *name)
{
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The journal's boxes as the reports have them: no empty box code, no empty
// marking code, no box without codes. Throws on a state of the wrong shape.
AggregationMapping boxes_of(const Json &state)
{
    AggregationMapping restored;
    if (!state.is_object())
        return restored;
    const Json *mapping = member(state, "aggregation_mapping");
    if (!mapping || is_empty_value(*mapping) || mapping->empty())
        return restored;
    if (!mapping->is_object())
        throw std::runtime_error("aggregation_mapping не является объектом");
    for (auto it = mapping->begin(); it != mapping->end(); ++it) {
        const QString box = QString::fromStdString(it.key());
        if (box.isEmpty() || box == QLatin1String("None"))
            continue;
        QStringList codes;
        if (it.value().is_array()) {
            for (const Json &code : it.value())
                if (!is_empty_value(code))
                    codes.append(as_text(code));
        } else if (!is_empty_value(it.value())) {
            throw std::runtime_error("список кодов агрегата не является списком");
        }
        // A box that held no code yet is not brought back; it returns
        // with its first code.
        if (!codes.isEmpty())
            restored.set(box, codes);
    }
    return restored;
}

} // namespace

BatchRecovery::BatchRecovery(MainWindow &main_window) : main_window(main_window) {}

void BatchRecovery::_ensure_backup_manager()
{
    if (!main_window.backup_manager) {
        main_window.backup_manager = std::make_unique<BackupManager>(main_window._get_reports_folder());
        BackupManager &backup = *main_window.backup_manager;
        MainWindow *window = &main_window;
        backup.report_event = [window](const QString &text) {
            window->_add_event_to_table(text);
            // Also while the window waits for the disk and draws nothing.
            window->_show_events_now();
        };
        backup.journal_unsaved = [window](const QString &reason) { window->_on_journal_unsaved(reason); };
        backup.journal_saved = [window] { window->_on_journal_saved(); };
        backup.journal_opened = [window] { window->_on_journal_opened(); };
    }
}

void BatchRecovery::_event(const QString &text)
{
    main_window._add_event_to_table(text);
}

void BatchRecovery::_check_and_load_backup()
{
    try {
        _ensure_backup_manager();
        BackupManager &backup = *main_window.backup_manager;
        // Journals kept for the EPCIS feed are never taken up again.
        const QStringList passed_over = _finish_journals_of_the_feed();
        std::optional<QString> path;
        std::pair<bool, QString> loaded;
        bool unloadable = false;
        for (const QString &found : backup.find_backup_files(passed_over)) {
            if (path) {
                // Every journal's notes count, not only the newest's: a batch
                // reported before a counter that could not be saved, with a
                // later batch's journal beside it, moves the counter on here.
                _finish_if_reported(found);
                continue;
            }
            const std::pair<bool, QString> result = backup.load_backup_file(found);
            if (!result.first) {
                // An older journal may still be whole; this one stays for a
                // person to look at.
                _event(result.second);
                unloadable = true;
                continue;
            }
            // A batch whose reports were all written before the station went
            // down: its Stop is finished here, and the journal is never
            // taken up again.
            if (backup.journal_reported()) {
                _finish_reported_journal(found);
                continue;
            }
            // The same when the crash came after the last report but before
            // the journal said so: reports that hold exactly the batch are
            // its reports, and are not written again with more codes.
            if (_stop_wrote_every_report() && _note_reported(found))
                continue;
            path = found;
            loaded = result;
        }
        if (!path) {
            if (!unloadable)
                _event(QStringLiteral("Бекап предыдущей сессии не найден"));
            return;
        }
        const QString &message = loaded.second;
        if (!backup.codes_buffer.isEmpty()) {
            // The time of the recovery: the journal does not keep reading times.
            const QTime now = QTime::currentTime();
            for (const QString &code : std::as_const(backup.codes_buffer)) {
                main_window.scanned_codes.insert(code);
                main_window.scanned_codes_with_time.insert(code, now);
            }
            main_window.correct_count = static_cast<int>(backup.codes_buffer.size());
            main_window._update_counters_display();
            _event(QStringLiteral("Загружено %1 кодов из бекапа").arg(backup.codes_buffer.size()));
        }
        if (backup.aggregation_state && !is_empty_state(*backup.aggregation_state))
            _restore_aggregation_state(*backup.aggregation_state);
        _event(message);
        _event(QStringLiteral("Найден бекап предыдущей сессии: %1").arg(QFileInfo(*path).fileName()));
    } catch (const std::exception &ex) {
        const QString text = QStringLiteral("Ошибка при проверке бекапа: %1").arg(QString::fromUtf8(ex.what()));
        Console::print(text);
        _event(text);
    }
}

QStringList BatchRecovery::_finish_journals_of_the_feed()
{
    QStringList kept;
    main_window.journals_kept_for_feed.clear();
    for (const MainWindow::EpcisHandOver &handed : main_window._hand_reported_journals_to_epcis()) {
        if (handed.complete) {
            _delete_reported_journal(handed.path, handed.mark);
        } else {
            main_window.journals_kept_for_feed.insert(handed.path);
            kept << handed.path;
        }
    }
    return kept;
}

bool BatchRecovery::_stop_wrote_every_report()
{
    BackupManager &backup = *main_window.backup_manager;
    const std::optional<JournalDocument::ReportMark> mark = backup.report_mark();
    if (!mark || mark->done)
        return false;
    WrittenReports::Batch batch;
    batch.batch_number = mark->batch_number;
    batch.written_on = QDate::fromString(mark->written_on, QStringLiteral("yyyyMMdd"));
    batch.number_date = QDate::fromString(mark->number_date, QStringLiteral("yyyyMMdd"));
    batch.codes = backup.codes_buffer;
    try {
        if (backup.aggregation_state)
            batch.boxes = boxes_of(*backup.aggregation_state);
    } catch (const std::exception &) {
        return false;
    }
    return WrittenReports::complete(main_window._get_reports_folder(), main_window._load_report_settings(),
                                    XLSX_AVAILABLE, batch);
}

bool BatchRecovery::_note_reported(const QString &path)
{
    BackupManager &backup = *main_window.backup_manager;
    JournalDocument::ReportMark mark = *backup.report_mark();
    mark.done = true;
    const auto [noted, reason] = backup.mark_report(mark);
    if (!noted) {
        // Taken up again, as before: its next Stop reports it anew.
        _event(QStringLiteral("Ошибка записи в бекап: %1").arg(reason));
        return false;
    }
    _finish_reported_journal(path);
    return true;
}

void BatchRecovery::_finish_if_reported(const QString &path)
{
    if (!path.endsWith(QLatin1String(".json")))
        return;
    JournalReader::Result journal;
    if (!JournalReader::read(path, JournalJson::Mode::Salvage, &journal, nullptr))
        return;
    const std::optional<JournalDocument::ReportMark> mark = journal.document.report_mark();
    if (mark && mark->done && _feed_has(path, journal, *mark))
        _delete_reported_journal(path, *mark);
}

void BatchRecovery::_finish_reported_journal(const QString &path)
{
    BackupManager &backup = *main_window.backup_manager;
    const JournalDocument::ReportMark mark = *backup.report_mark();
    backup.release_journal();
    backup.backup_file_path.reset();
    backup.codes_buffer.clear();
    backup.aggregation_state.reset();
    if (main_window.epcis_feed && main_window.epcis_feed->is_running()) {
        // (A journal that cannot be read again goes as before: the feed
        // could not be handed anything from it.)
        JournalReader::Result journal;
        if (JournalReader::read(path, JournalJson::Mode::Salvage, &journal, nullptr) && !_feed_has(path, journal, mark))
            return;
    }
    _delete_reported_journal(path, mark);
}

bool BatchRecovery::_feed_has(const QString &path, const JournalReader::Result &journal,
                              const JournalDocument::ReportMark &mark)
{
    if (main_window._hand_reported_journal_to_epcis(path, journal, mark))
        return true;
    // Kept for the feed's next try; the number is past all the same.
    main_window.journals_kept_for_feed.insert(QFileInfo(path).absoluteFilePath());
    const BackupManager::Result advanced = _advance_past(mark);
    if (!advanced.first)
        _event(QStringLiteral("Ошибка сохранения счетчика: %1").arg(advanced.second));
    return false;
}

void BatchRecovery::_delete_reported_journal(const QString &path, const JournalDocument::ReportMark &mark)
{
    BackupManager::Result advanced = _advance_past(mark);
    const QString name = QFileInfo(path).fileName();
    _event(QStringLiteral("Бекап партии %1 уже включен в отчеты: %2")
               .arg(BatchCounter::format_number(mark.batch_number), name));
    if (!advanced.first) {
        // Kept until the counter is past its number: the next start tries again.
        _event(QStringLiteral("Ошибка сохранения счетчика: %1").arg(advanced.second));
        return;
    }
    QString error;
    if (BackupManager::remove_journal_files(path, &error))
        _event(QStringLiteral("Удалено бекап файлов: 1"));
    else
        _event(QStringLiteral("Ошибка удаления бекапа %1: %2").arg(QDir::toNativeSeparators(path), error));
}

std::pair<bool, QString> BatchRecovery::_advance_past(const JournalDocument::ReportMark &mark)
{
    // The counter is saved before a reported journal is deleted; a crash in
    // between leaves the counter at the reported number, and the next batch
    // must not get it again.
    BatchCounter &counter = *main_window.batch_counter;
    if (counter.last_date != mark.number_date || counter.batch_number > mark.batch_number)
        return {true, QString()};
    counter.batch_number = mark.batch_number;
    const std::pair<bool, QString> saved = counter.increment_batch();
    const QString number = counter.format_batch_number();
    if (main_window.lbl_batch)
        main_window.lbl_batch->setText(QStringLiteral("Партия: %1").arg(number));
    _event(QStringLiteral("Номер партии увеличен до %1").arg(number));
    return saved;
}

void BatchRecovery::_restore_aggregation_state(const Json &state)
{
    AggregationManager &aggregation = *main_window.aggregation_manager;
    try {
        if (!state.is_object())
            throw std::runtime_error("состояние агрегации не является объектом");
        aggregation.aggregation_mapping.clear();

        const AggregationMapping restored = boxes_of(state);
        if (!restored.isEmpty()) {
            aggregation.aggregation_mapping = restored;
            _event(QStringLiteral("Восстановлен mapping агрегации: %1 агрегатов").arg(restored.size()));
        }

        const Json *current = member(state, "current_aggregation_code");
        if (current && !is_empty_value(*current)) {
            aggregation.current_aggregation_code = as_text(*current);
            _event(QStringLiteral("Восстановлен текущий код агрегации: %1").arg(*aggregation.current_aggregation_code));
        }

        const Json *scanned = member(state, "scanned_in_current_aggregation");
        if (scanned && !is_empty_value(*scanned)) {
            int count = 0;
            if (as_int(*scanned, &count)) {
                aggregation.scanned_in_current_aggregation = count;
                _event(QStringLiteral("Восстановлен счетчик отсканированных: %1").arg(count));
            } else {
                aggregation.scanned_in_current_aggregation = 0;
            }
        }

        const Json *per_box = member(state, "codes_per_aggregation");
        if (per_box && !is_empty_value(*per_box)) {
            int count = 0;
            aggregation.codes_per_aggregation = as_int(*per_box, &count) ? count : 10;
        }

        const Json *file = member(state, "aggregation_file_path");
        if (file) {
            const QString path = as_text(*file);
            if (!path.isEmpty() && QFileInfo::exists(path)) {
                if (aggregation.load_aggregation_file(path)) {
                    const Json *used = member(state, "used_codes_count");
                    int count = 0;
                    if (used && !is_empty_value(*used) && as_int(*used, &count))
                        aggregation.used_codes_count = count;
                    aggregation._update_button_text();
                    aggregation.restore_aggregation_display();
                    _event(QStringLiteral("Восстановлена структура агрегации: %1")
                               .arg(aggregation.current_aggregation_code.value_or(QString())));
                } else {
                    _event(QStringLiteral("Ошибка загрузки файла агрегации из бекапа"));
                }
            } else {
                _event(QStringLiteral("Файл агрегации не найден: %1").arg(QDir::toNativeSeparators(path)));
            }
        } else if (aggregation.has_current_box()) {
            aggregation.restore_aggregation_display();
            _event(QStringLiteral("Восстановлен код агрегации без файла: %1").arg(*aggregation.current_aggregation_code));
        }
    } catch (const std::exception &ex) {
        const QString error = QString::fromUtf8(ex.what());
        _event(QStringLiteral("Ошибка восстановления агрегации из бекапа: %1").arg(error));
        Console::print(QStringLiteral("Ошибка восстановления агрегации из бекапа: %1; состояние: %2")
                           .arg(error, QString::fromStdString(state.dump())));
    }
}

std::pair<bool, QString> BatchRecovery::_initialize_backup(qint64 batch_number)
{
    try {
        _ensure_backup_manager();
        BackupManager &backup = *main_window.backup_manager;
        AggregationManager *aggregation = main_window.aggregation_manager.get();
        if (backup.backup_file_path) {
            const QString path = *backup.backup_file_path;
            const QFileInfo info(path);
            // A journal whose batch has been reported is never continued,
            // also when it could not be deleted (a reader holding it open).
            if (info.exists() && info.size() > 0 && !backup.journal_reported()) {
                _event(QStringLiteral("Продолжение работы с существующим бекапом: %1").arg(info.fileName()));
                return backup.continue_existing_backup(path, batch_number, aggregation);
            }
            _event(QStringLiteral("Существующий бекап поврежден или пуст, создаем новый"));
            return backup.create_new_backup(batch_number, aggregation);
        }
        _event(QStringLiteral("Создание нового бекапа"));
        return backup.create_new_backup(batch_number, aggregation);
    } catch (const std::exception &ex) {
        const QString text = QStringLiteral("Ошибка инициализации бекапа: %1").arg(QString::fromUtf8(ex.what()));
        Console::print(text);
        return {false, text};
    }
}

void BatchRecovery::_cleanup_backup_files()
{
    if (!main_window.backup_manager)
        return;
    try {
        BackupManager &backup = *main_window.backup_manager;
        // The journal's threads let go of the batch's journal first: a write
        // still queued for it would otherwise put back the file deleted here.
        backup.release_journal();
        int deleted = 0;
        // A journal kept for the EPCIS feed stays, with its side log.
        const QSet<QString> &kept = main_window.journals_kept_for_feed;
        const auto is_kept = [&](const QString &path) { return kept.contains(QFileInfo(path).absoluteFilePath()); };
        const auto remove = [&](const QString &path) {
            if (is_kept(path))
                return;
            QString error;
            if (BackupManager::remove_journal_files(path, &error))
                ++deleted;
            else
                _event(QStringLiteral("Ошибка удаления бекапа %1: %2").arg(QDir::toNativeSeparators(path), error));
        };
        // The batch's own journal, wherever it is: a batch started before
        // midnight keeps its journal in the previous day's folder.
        QSet<QString> done;
        if (backup.backup_file_path && QFileInfo::exists(*backup.backup_file_path)) {
            remove(*backup.backup_file_path);
            done.insert(QFileInfo(*backup.backup_file_path).absoluteFilePath());
        }
        const QString folder = backup.get_current_date_folder();
        QDir dir(folder);
        if (dir.exists()) {
            const QStringList names = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
            for (const char *suffix : {".json", ".txt"}) {
                for (const QString &name : names) {
                    if (!name.startsWith(QLatin1String("backup_")) || !name.endsWith(QLatin1String(suffix)))
                        continue;
                    const QString path = dir.filePath(name);
                    if (!done.contains(QFileInfo(path).absoluteFilePath()))
                        remove(path);
                }
            }
            // Side logs and temporary files whose journal is gone.
            bool removed = false;
            for (const QString &name : names) {
                if (!BackupManager::is_journal_side_file(name))
                    continue;
                const QString journal = dir.filePath(name.left(name.lastIndexOf(QLatin1String(".json.")) + 5));
                if (!is_kept(journal))
                    removed = QFile::remove(dir.filePath(name)) || removed;
            }
            if (removed)
                DurableFile::sync_folder(folder);
        }
        if (deleted > 0)
            _event(QStringLiteral("Удалено бекап файлов: %1").arg(deleted));
    } catch (const std::exception &ex) {
        const QString text = QStringLiteral("Ошибка очистки бекап файлов: %1").arg(QString::fromUtf8(ex.what()));
        Console::print(text);
        _event(text);
    }
}
