// SPDX-License-Identifier: MIT
#include "app/MainWindow.h"

#include "aggregation/AggregationManager.h"
#include "app/Prompter.h"
#include "app/TouchButton.h"
#include "devices/DataSignals.h"
#include "devices/DeviceManager.h"
#include "storage/BackupManager.h"
#include "storage/BatchCounter.h"

MainWindow::MainWindow(Prompter *prompter, QWidget *parent) : QMainWindow(parent)
{
    if (!prompter) {
        _own_prompter = std::make_unique<Prompter>();
        prompter = _own_prompter.get();
    }
    _prompter = prompter;
    data_signals = std::make_unique<DataSignals>();
    device_manager = std::make_unique<DeviceManager>(data_signals.get());
    aggregation_manager = std::make_unique<AggregationManager>(*this);
}

MainWindow::~MainWindow() = default;

void MainWindow::_add_event_to_table(const QString &) {}
void MainWindow::_add_marking_to_table(const QString &, const QString &, bool, const QString &) {}
void MainWindow::_update_counters_display() {}
void MainWindow::_reset_counters() {}
void MainWindow::_update_button_styles() {}
void MainWindow::_add_visual_feedback(QPushButton *, const std::function<void()> &callback) { callback(); }
void MainWindow::load_initial_settings() {}
void MainWindow::_connect_signals() {}
void MainWindow::_center_on_screen() {}
void MainWindow::_update_aggregation_button_state() {}
QString MainWindow::_get_settings_file_path() const { return {}; }
void MainWindow::_load_checks_settings() {}
void MainWindow::_load_relay_settings() {}
SettingsMap MainWindow::_load_current_settings() { return {}; }
SettingsMap MainWindow::_load_report_settings() { return {}; }
QString MainWindow::_get_reports_folder() { return {}; }
void MainWindow::_save_checks_settings() {}
void MainWindow::_setup_ui() {}
void MainWindow::_setup_first_frame(QFrame *) {}
void MainWindow::_setup_second_frame(QFrame *) {}
void MainWindow::_setup_third_frame(QFrame *) {}
void MainWindow::_setup_fourth_frame(QFrame *) {}
void MainWindow::_setup_fifth_frame(QFrame *) {}
void MainWindow::_setup_sixth_frame(QFrame *) {}
void MainWindow::_on_info_toggled(bool) {}
void MainWindow::_on_add_toggled(bool) {}
void MainWindow::_on_remove_toggled(bool) {}

void MainWindow::_check_and_load_backup() {}

void MainWindow::_on_camera_data(const QString &) {}

void MainWindow::_on_scanner_data(const QString &) {}

void MainWindow::_on_test_clicked() {}

void MainWindow::_on_start_clicked() {}

void MainWindow::_on_pause_clicked() {}

void MainWindow::_on_stop_clicked() {}

void MainWindow::_show_settings_dialog() {}

void MainWindow::_on_aggregation_clicked() {}
