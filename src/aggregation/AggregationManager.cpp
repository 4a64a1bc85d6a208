// SPDX-License-Identifier: MIT
#include "aggregation/AggregationManager.h"

#include <QDate>

#include "app/MainWindow.h"
#include "reports/AggregationReports.h"
#include "storage/BatchCounter.h"

AggregationManager::AggregationManager(MainWindow &main_window) : main_window(main_window) {}

bool AggregationManager::add_marking_code(const QString &code)
{
    if (!code.trimmed().isEmpty() && !all_serialization_codes.contains(code))
        all_serialization_codes.append(code);
    return true;
}

void AggregationManager::_switch_to_next_aggregation() {}

std::pair<bool, QString> AggregationManager::create_reports(const SettingsMap &report_map, int batch_number)
{
    // The reports folder is the main window's: the same setting, the same default.
    AggregationReports reports(aggregation_mapping, main_window._get_reports_folder(),
                               [this](const QString &event) { main_window._add_event_to_table(event); });
    reports.number_date = QDate::fromString(main_window.batch_counter->last_date.value_or(QString()),
                                            QStringLiteral("yyyyMMdd"));
    return reports.create_reports(report_map, batch_number);
}
