// SPDX-License-Identifier: MIT
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "codes/CodeCounts.h"
#include "journal/JournalStore.h"

class AggregationManager;

// The daily folder and the backup journal of the running batch.
//
// The journal file is always a complete document. The writing operations
// change the journal in memory and queue the change for the journal's threads
// (see JournalStore), so the window never waits for the disk; a change counts
// as saved once it is on the disk, and after_journalled() holds back whatever
// tells the outside world that a code is saved until then. A failed write
// prints the operation's error line and is tried again until it succeeds;
// meanwhile nothing counts as saved, and `journal_unsaved` tells the owner
// (and `journal_saved` when everything is saved again). The work per code
// does not grow with the batch: the document stays in memory and each change
// is a small entry in the journal's side log, which is folded into the
// document (FoldPolicy) and when the journal is closed.
//
// While this run holds the journal its memory has the whole batch; a journal
// changed on disk by someone else in that time is written again from memory.
//
// Stop marks the journal before it writes the reports ("reporting") and once
// they are all on the disk ("reported"); a reported journal is never continued
// nor reported again.
class BackupManager
{
public:
    using Result = std::pair<bool, QString>;
    using Json = nlohmann::ordered_json;

    explicit BackupManager(const QString &reports_base_folder);

    QString get_current_date_folder();
    // The daily folder of that date, created if needed.
    QString date_folder(const QDate &date);
    // The newest journal of today or of the kRecoveryDays days before it;
    // journals named in `passed_over` are left out.
    std::optional<QString> find_backup_file(const QStringList &passed_over = {});
    // Every such journal, the newest first (JSON before the older text form).
    QStringList find_backup_files(const QStringList &passed_over = {});
    // How far back start-up looks for journals of interrupted batches.
    static constexpr int kRecoveryDays = 31;
    Result load_backup_file(const QString &path);
    Result create_new_backup(qint64 batch_number, AggregationManager *aggregation_manager = nullptr,
                             const std::optional<QString> &path = std::nullopt);
    Result continue_existing_backup(const QString &path, qint64 batch_number,
                                    AggregationManager *aggregation_manager = nullptr);
    bool write_to_backup(const QString &code, AggregationManager *aggregation_manager = nullptr);
    bool _create_fresh_backup(const QString &code, AggregationManager *aggregation_manager);
    bool update_aggregation_state(AggregationManager *aggregation_manager);
    bool remove_code_from_backup(const QString &code, AggregationManager *aggregation_manager = nullptr);
    // Fills the document's box state from the manager; returns the change for
    // the side log (null when nothing was filled in).
    Json _save_aggregation_state(AggregationManager *aggregation_manager, JournalDocument &document);
    // Folds the side log into the document and removes it: Stop, and the end
    // of the process. Waits for every queued change first. Always true; when
    // the document cannot be written, the journal stays open with everything
    // in memory (and on the disk in its side log) for the next Start.
    bool close_backup();

    // Lets go of the journal without writing anything more (before its files
    // are removed).
    void release_journal();
    // Durably notes in the journal the number and dates the batch is being
    // reported under (`done` false), or that its reports are all written
    // (`done` true). Gives up waiting for the disk after `timeout_ms` (-1:
    // never); false with the reason when the mark is not on the disk.
    Result mark_report(const JournalDocument::ReportMark &mark, int timeout_ms = -1);
    // The mark of the journal in use or last used, if it has one.
    std::optional<JournalDocument::ReportMark> report_mark() const { return _report_mark; }
    // True when the journal at backup_file_path has been reported.
    bool journal_reported() const { return _report_mark && _report_mark->done; }

    // Runs the step once every change queued so far is on stable storage (at
    // once when none is waiting), in the order the steps were given.
    void after_journalled(std::function<void()> step);
    // Waits until every change queued so far is on stable storage, running
    // the steps that were waiting for it.
    void wait_until_journalled();

    // Removes a journal with its side files (side log, leftovers of an
    // interrupted write). False with the error when the journal itself stays.
    static bool remove_journal_files(const QString &path, QString *error);
    // Names in a folder that belong to journals but are not journals: side
    // logs and temporary files.
    static bool is_journal_side_file(const QString &file_name);

    QString reports_base_folder;
    std::optional<QString> backup_file_path;
    qint64 current_batch_number = 1;
    QStringList codes_buffer;
    std::optional<Json> aggregation_state;
    // Where the operator's event lines of the journal go (the main window's
    // event log); they are printed on the console as well.
    std::function<void(const QString &)> report_event;
    // Codes are not being saved (a write failed, or the disk does not
    // answer), with the reason; and everything held is saved again.
    std::function<void(const QString &reason)> journal_unsaved;
    std::function<void()> journal_saved;
    // A journal has been made or loaded (also again, during Stop): the
    // moment for a feed to follow its records (JournalStore::set_consumer).
    std::function<void()> journal_opened;

    // The journal in use (for tests and benchmarks).
    JournalStore &journal_store() { return _store; }

private:
    // Makes the journal at backup_file_path and the one in memory agree: read
    // from the file when this run does not hold it yet, written from memory
    // when someone else changed the file while this run held it.
    bool _ensure_current(QString *error);
    bool _holds(const QString &path) const { return _store.is_open() && _store.path() == path; }
    void _on_flush_failed(const std::vector<int> &kinds, const QString &error);
    void _remember_mark();
    void _report_rewrite_from_memory(const QString &path);
    bool _is_text_journal(const QString &path) const;
    Result _convert_text_journal(qint64 batch_number, AggregationManager *aggregation_manager);
    QString _new_journal_path();
    bool _buffer_contains(const QString &code);
    void _buffer_append(const QString &code);
    void _buffer_remove(const QString &code);
    void _set_buffer(const QStringList &codes);

    JournalStore _store;
    std::optional<JournalDocument::ReportMark> _report_mark;
    CodeCounts _buffer_index;
    qsizetype _buffer_index_size = 0;
};
