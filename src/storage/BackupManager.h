// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "storage/JournalStore.h"

class AggregationManager;

// The daily folder and the backup journal of the running batch.
//
// The journal file is always a complete document. The writing operations
// change the journal in memory and queue the change for the journal's flusher
// thread (see JournalStore), so the window never waits for the disk; a change
// counts as saved once the flusher has flushed it, and after_journalled()
// holds back whatever tells the outside world that a code is saved until then.
// A failed flush prints the operation's error line and starts the journal
// afresh from memory, as a failed write always has. The work per code does not
// grow with the batch: the document stays in memory and each change is a
// small record in the journal's side log, which is folded into the document
// soon after the codes stop, at least about once a second while they keep
// coming, and when the journal is closed.
//
// While this run holds the journal its memory has the whole batch; a journal
// changed on disk by someone else in that time is written again from memory.
class BackupManager
{
public:
    using Result = std::pair<bool, QString>;
    using Json = nlohmann::ordered_json;

    explicit BackupManager(const QString &reports_base_folder);

    QString get_current_date_folder();
    std::optional<QString> find_backup_file();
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
    // of the process. Waits for every queued change first. Always true.
    bool close_backup();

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

    // The journal in use (for tests and benchmarks).
    JournalStore &journal_store() { return _store; }

private:
    // Makes the journal at backup_file_path and the one in memory agree: read
    // from the file when this run does not hold it yet, written from memory
    // when someone else changed the file while this run held it.
    bool _ensure_current(QString *error);
    void _on_flush_failed(const std::vector<int> &kinds, const QString &error);
    void _report_rewrite_from_memory(const QString &path);
    bool _is_text_journal(const QString &path) const;
    Result _convert_text_journal(qint64 batch_number, AggregationManager *aggregation_manager);
    QString _new_journal_path();
    bool _buffer_contains(const QString &code);
    void _buffer_append(const QString &code);
    void _buffer_remove(const QString &code);
    void _set_buffer(const QStringList &codes);

    JournalStore _store;
    QHash<QString, int> _buffer_index;
    qsizetype _buffer_index_size = 0;
};
