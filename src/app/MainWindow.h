// SPDX-License-Identifier: MIT
#pragma once

#include <QDate>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "codes/CodeList.h"
#include "codes/CodePool.h"
#include "codes/CodeSet.h"
#include "codes/CodeTimes.h"
#include "journal/JournalDocument.h"
#include "journal/JournalReader.h"
#include "settings/SettingsMap.h"

class AggregationManager;
class AutoCheck;
class CameraMessageProcessor;
class ScannerModes;
class CodeChecker;
class RelayActuators;
class BackupManager;
class BatchCounter;
class DataSignals;
class DeviceConnectionChecker;
class DeviceManager;
class EpcisFeed;
class EpcisJournalLink;
class Prompter;
class RunControl;
class QButtonGroup;
class QFrame;
class QLabel;
class QPushButton;
class QTableWidget;
class MarkingTable;
class PaintThrottle;
class TouchButton;

// The station's only window and the owner of all run-time state. Collaborators
// are plain classes it owns; they read and change this state on the UI thread.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // The prompter answers every modal box and file dialog; the window uses a
    // real one when none is given.
    explicit MainWindow(Prompter *prompter = nullptr, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Operator display
    void _add_event_to_table(const QString &event_text);
    void _add_marking_to_table(const QString &code, const QString &source, bool is_valid = true,
                               const QString &reason = QString());
    void _update_counters_display();
    // Runs the step once the codes journalled so far are on stable storage
    // (at once without a journal): whatever tells the line or the console
    // that a code is saved goes through here, in order.
    void _after_journalled(std::function<void()> step);
    // The journal cannot save codes (a failed write, a disk that does not
    // answer): the event log says so, the light-and-sound column sounds and
    // the line stops, where they are enabled. And the journal has saved
    // everything again.
    void _on_journal_unsaved(const QString &reason);
    void _on_journal_saved();
    // Draws the event log at once, also while the window waits for the disk.
    void _show_events_now();
    void _reset_counters();
    void _update_button_styles();
    void _add_visual_feedback(QPushButton *button, const std::function<void()> &callback);
    void load_initial_settings();
    void _connect_signals();
    void _center_on_screen();
    void _update_aggregation_button_state();

    // Settings file
    QString _get_settings_file_path() const;
    void _load_checks_settings();
    void _load_relay_settings();
    SettingsMap _load_current_settings();
    SettingsMap _load_report_settings();
    QString _get_reports_folder();
    void _save_checks_settings();

    // Reports
    std::pair<bool, QString> _create_serialization_reports(const SettingsMap &report_map,
                                                           qint64 batch_number,
                                                           const QStringList &codes);
    // While Stop writes the reports: its one reading of the clock (for every
    // report's names and created_at) and the day the batch number belongs to.
    struct ReportMoment
    {
        qint64 microseconds = 0;
        QDate number_date;
    };
    std::optional<ReportMoment> report_moment;

    // Batch recovery
    void _check_and_load_backup();
    std::pair<bool, QString> _initialize_backup(qint64 batch_number);
    void _cleanup_backup_files();

    // Handlers of data from the reader threads
    // `received`: when the camera reader took the message in (now, when not
    // given).
    void _on_camera_data(const QString &data, std::chrono::steady_clock::time_point received = {});
    void _on_scanner_data(const QString &data);

    // Connection tests of the enabled devices; true when all passed
    bool _test_device_connections(const SettingsMap &devices, bool show_messages = true);

    // Run control
    void _on_test_clicked();
    void _on_start_clicked();
    void _on_pause_clicked();
    void _on_stop_clicked();
    void _show_settings_dialog();
    void _on_aggregation_clicked();
    void _cleanup_aggregation_mapping();

    // EPCIS feed: started, restarted or stopped as [EPCIS] says.
    void _apply_epcis_settings();
    // The feed's lines, in the event log and on the console: a line PC's log
    // of the station's output then shows what reached the site and when.
    void _add_epcis_event(const QString &text);
    // A journal has been made or loaded: the feed follows its records.
    void _on_journal_opened();
    // Start-up: reported journals of batches whose records the feed has not
    // all taken get their rest to the feed. `complete` tells whether the
    // journal may go now; otherwise it stays (journals_kept_for_feed).
    struct EpcisHandOver
    {
        QString path;
        JournalDocument::ReportMark mark;
        bool complete = false;
    };
    QList<EpcisHandOver> _hand_reported_journals_to_epcis();
    // Stop, once the batch is reported: the feed's end of the batch and its
    // reconciliation line. `kept` when the journal must stay until the feed
    // has taken its records; otherwise the feed forgets `identity` once the
    // journal is deleted.
    struct EpcisBatchEnd
    {
        QString identity;
        bool kept = false;
    };
    // `waits_for_feed`: the batch is one the feed never began (see
    // _epcis_batch_waits_for_feed); its journal is kept for the feed.
    EpcisBatchEnd _end_epcis_batch(qint64 batch_number, bool waits_for_feed = false);
    // Stop, before the batch is marked reported: whether the feed followed
    // the batch but could not begin it, even when asked once more now.
    bool _epcis_batch_waits_for_feed();
    // Start-up, for a reported journal about to go: the feed gets the rest of
    // a batch it follows, or the whole of one it never began (the mark's
    // feed_pending). True when the journal may go (the feed has it all, never
    // followed it, or is off); false when it stays for the next start.
    bool _hand_reported_journal_to_epcis(const QString &path, const JournalReader::Result &journal,
                                         const JournalDocument::ReportMark &mark);

    Prompter &prompter() { return *_prompter; }

    // Collaborators
    std::unique_ptr<DataSignals> data_signals;
    std::unique_ptr<DeviceManager> device_manager;
    std::unique_ptr<DeviceConnectionChecker> connection_checker;
    std::unique_ptr<BackupManager> backup_manager;
    std::unique_ptr<BatchCounter> batch_counter;
    std::unique_ptr<AggregationManager> aggregation_manager;
    std::unique_ptr<CodeChecker> code_checker;
    std::unique_ptr<AutoCheck> auto_checker;
    // Holds `relay_client`, the relay connection of the running batch.
    std::unique_ptr<RelayActuators> relay_actuators;
    std::unique_ptr<CameraMessageProcessor> camera_processor;
    std::unique_ptr<ScannerModes> scanner_modes;
    std::unique_ptr<RunControl> run_control;
    // Runs on a thread of its own; the window only starts and stops it and
    // shows its lines.
    std::unique_ptr<EpcisFeed> epcis_feed;
    // The feed as the consumer of the batch's journal.
    std::unique_ptr<EpcisJournalLink> epcis_link;
    // Reported journals (absolute paths) that stay until the feed has taken
    // their records: never continued, never reported again, not deleted.
    QSet<QString> journals_kept_for_feed;

    // Relay and line state
    SettingsMap relay_settings;
    int sorter_counter = 0;
    int sorter_state = 0;
    int bad_codes_counter = 0;
    bool paused_by_stopline = false;

    // Run state
    bool is_running = false;
    bool is_paused = false;

    // Checks
    SettingsMap checks_settings;
    bool auto_check_pending = false;

    // Codes of the current batch: each kept once in the pool, which the sets
    // and lists below refer to (emptied together at Stop).
    CodePool batch_codes;
    CodeSet scanned_codes{batch_codes};
    CodeTimes scanned_codes_with_time{batch_codes};
    CodeList all_serialization_codes{batch_codes};

    // Counters
    int correct_count = 0;
    int incorrect_count = 0;
    int duplicates_count = 0;
    int added_count = 0;
    int removed_count = 0;

    // Widgets
    QList<QFrame *> frames;
    QLabel *lbl_correct = nullptr;
    QLabel *lbl_incorrect = nullptr;
    QLabel *lbl_duplicates = nullptr;
    QLabel *lbl_added = nullptr;
    QLabel *lbl_removed = nullptr;
    MarkingTable *marking_table = nullptr;
    QTableWidget *events_table = nullptr;
    // Draw the tables and the counters as they change (children of theirs).
    PaintThrottle *marking_throttle = nullptr;
    PaintThrottle *events_throttle = nullptr;
    PaintThrottle *counters_throttle = nullptr;
    QButtonGroup *button_group = nullptr;
    QPushButton *btn_info = nullptr;
    QPushButton *btn_add = nullptr;
    QPushButton *btn_remove = nullptr;
    QLabel *lbl_batch = nullptr;
    QLabel *aggregation_label = nullptr;
    // A WrappingButton: its caption wraps.
    QPushButton *btn_aggregation = nullptr;
    TouchButton *btn_test = nullptr;
    TouchButton *btn_start = nullptr;
    TouchButton *btn_pause = nullptr;
    TouchButton *btn_stop = nullptr;
    TouchButton *btn_settings = nullptr;

private:
    void _setup_ui();
    void _setup_first_frame(QFrame *frame);
    void _setup_second_frame(QFrame *frame);
    void _setup_third_frame(QFrame *frame);
    void _setup_fourth_frame(QFrame *frame);
    void _setup_fifth_frame(QFrame *frame);
    void _setup_sixth_frame(QFrame *frame);
    void _on_test_clicked_with_feedback();
    void _on_start_clicked_with_feedback();
    void _on_pause_clicked_with_feedback();
    void _on_stop_clicked_with_feedback();
    void _on_settings_clicked_with_feedback();
    void _on_aggregation_clicked_with_feedback();
    void _on_info_toggled(bool checked);
    void _on_add_toggled(bool checked);
    void _on_remove_toggled(bool checked);

    std::unique_ptr<Prompter> _own_prompter;
    Prompter *_prompter = nullptr;
};
