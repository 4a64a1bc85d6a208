// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "aggregation/AggregationMapping.h"

class MainWindow;
class QLabel;

// The aggregation task file and the filling of boxes with marking codes.
class AggregationManager
{
public:
    explicit AggregationManager(MainWindow &main_window);

    bool add_marking_code(const QString &code);
    void _switch_to_next_aggregation();
    bool load_aggregation_file(const QString &file_path);
    void _update_button_text();
    void restore_aggregation_display();

    // A box is current only with a non-empty box code.
    bool has_current_box() const
    {
        return current_aggregation_code.has_value() && !current_aggregation_code->isEmpty();
    }

    MainWindow &main_window;
    std::optional<QString> aggregation_file_path;
    int total_codes_count = 0;
    int used_codes_count = 0;
    std::optional<QString> current_aggregation_code;
    int codes_per_aggregation = 0;
    int scanned_in_current_aggregation = 0;
    AggregationMapping aggregation_mapping;
    std::optional<QString> next_aggregation_code;
    QStringList all_serialization_codes;
    bool aggregation_exhausted = false;
    bool active = false;
    QLabel *aggregation_label = nullptr;
};
