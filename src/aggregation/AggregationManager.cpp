// SPDX-License-Identifier: MIT
#include "aggregation/AggregationManager.h"

AggregationManager::AggregationManager(MainWindow &main_window) : main_window(main_window) {}

bool AggregationManager::add_marking_code(const QString &code)
{
    if (!code.trimmed().isEmpty() && !all_serialization_codes.contains(code))
        all_serialization_codes.append(code);
    return true;
}

void AggregationManager::_switch_to_next_aggregation() {}
