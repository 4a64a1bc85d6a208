// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <utility>

#include "journal/JournalDocument.h"
#include "journal/JournalReader.h"

class MainWindow;

// The main window's side of the backup journal: bringing back an interrupted
// batch at start-up (from whichever of the recent days' folders its journal
// is in), finishing the batches a crash left reported or with complete
// reports, opening the journal at Start and deleting the batch's journal and
// the day's journals once the reports are written. Holds no state of its own.
class BatchRecovery
{
public:
    using Json = nlohmann::ordered_json;

    explicit BatchRecovery(MainWindow &main_window);

    void _check_and_load_backup();
    void _restore_aggregation_state(const Json &aggregation_state);
    std::pair<bool, QString> _initialize_backup(qint64 batch_number);
    void _cleanup_backup_files();

private:
    void _ensure_backup_manager();
    void _event(const QString &text);
    // The end of a Stop that a crash cut short after the reports: the counter
    // past the reported number, the journal deleted.
    void _finish_reported_journal(const QString &path);
    // The same for a journal other than the one recovered, read without
    // taking it up.
    void _finish_if_reported(const QString &path);
    // A reported journal of a batch the EPCIS feed never began is handed to
    // the feed first; false when it must stay for the next start.
    bool _feed_has(const QString &path, const JournalReader::Result &journal, const JournalDocument::ReportMark &mark);
    // The loaded journal was being reported, and its reports are complete
    // and hold exactly its codes and boxes.
    bool _stop_wrote_every_report();
    // Notes that in the journal and finishes it as reported.
    bool _note_reported(const QString &path);
    void _delete_reported_journal(const QString &path, const JournalDocument::ReportMark &mark);
    // Reported journals of the EPCIS feed's batches: their rest goes to the
    // feed, and those it has taken whole are finished; the others stay.
    QStringList _finish_journals_of_the_feed();
    std::pair<bool, QString> _advance_past(const JournalDocument::ReportMark &mark);

    MainWindow &main_window;
};
