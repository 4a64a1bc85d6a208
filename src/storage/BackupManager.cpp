// SPDX-License-Identifier: MIT
#include "storage/BackupManager.h"

BackupManager::BackupManager(const QString &reports_base_folder)
    : reports_base_folder(reports_base_folder)
{
}

QString BackupManager::get_current_date_folder()
{
    return reports_base_folder;
}

bool BackupManager::write_to_backup(const QString &, AggregationManager *)
{
    return true;
}

bool BackupManager::update_aggregation_state(AggregationManager *)
{
    return true;
}

bool BackupManager::remove_code_from_backup(const QString &, AggregationManager *)
{
    return true;
}

bool BackupManager::close_backup()
{
    return true;
}
