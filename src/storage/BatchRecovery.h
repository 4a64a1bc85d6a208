// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <utility>

class MainWindow;

// The main window's side of the backup journal: bringing back an interrupted
// batch at start-up, opening the journal at Start and deleting the day's
// journals once the reports are written. Holds no state of its own.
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

    MainWindow &main_window;
};
