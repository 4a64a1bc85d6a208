// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class AggregationManager;

// The daily folder and the backup journal of the running batch.
class BackupManager
{
public:
    explicit BackupManager(const QString &reports_base_folder);

    QString get_current_date_folder();
    bool write_to_backup(const QString &code, AggregationManager *aggregation_manager = nullptr);
    bool update_aggregation_state(AggregationManager *aggregation_manager);
    bool remove_code_from_backup(const QString &code, AggregationManager *aggregation_manager = nullptr);
    bool close_backup();

    QString reports_base_folder;
    std::optional<QString> backup_file_path;
    int current_batch_number = 1;
    QStringList codes_buffer;
};
