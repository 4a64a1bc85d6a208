// SPDX-License-Identifier: MIT
#include "aggregation/AggregationManager.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

#include "app/MainWindow.h"

AggregationManager::AggregationManager(MainWindow &main_window) : main_window(main_window) {}

bool AggregationManager::add_marking_code(const QString &code)
{
    if (!code.trimmed().isEmpty() && !all_serialization_codes.contains(code))
        all_serialization_codes.append(code);
    return true;
}

void AggregationManager::_switch_to_next_aggregation() {}

// Stand-ins until the task file reader lands: enough for recovery to call.
bool AggregationManager::load_aggregation_file(const QString &file_path)
{
    if (!QFileInfo(file_path).isFile())
        return false;
    aggregation_file_path = file_path;
    return true;
}

void AggregationManager::_update_button_text()
{
    if (main_window.btn_aggregation)
        main_window.btn_aggregation->setText(QStringLiteral("%1/%2").arg(used_codes_count).arg(total_codes_count));
}

void AggregationManager::restore_aggregation_display()
{
    if (!aggregation_label)
        return;
    if (has_current_box())
        aggregation_label->setText(QStringLiteral("%1: %2/%3")
                                       .arg(*current_aggregation_code)
                                       .arg(scanned_in_current_aggregation)
                                       .arg(codes_per_aggregation));
    else
        aggregation_label->setText(QStringLiteral("Нет активного кода агрегации"));
}
