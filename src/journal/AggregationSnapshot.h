// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

#include "aggregation/AggregationMapping.h"

class AggregationManager;

// The box state as the journal keeps it: the fields of the aggregation manager
// at the time of saving. Bringing it up to date yields only what changed, so a
// journalled code costs the same in the first box and in the ten-thousandth.
class AggregationSnapshot
{
public:
    using Json = nlohmann::ordered_json;

    QString aggregation_file_path;
    AggregationMapping aggregation_mapping;
    std::optional<QString> current_aggregation_code;
    qint64 scanned_in_current_aggregation = 0;
    qint64 used_codes_count = 0;
    qint64 total_codes_count = 0;
    qint64 codes_per_aggregation = 0;
    QString saved_at;

    // Only a manager with a task file and at least one box is saved.
    static bool is_savable(const AggregationManager &manager);

    // Makes this snapshot equal to the manager's state with the given time and
    // returns the change, which apply_change() repeats on an older copy.
    // Unchanged boxes are recognised by their shared data: the snapshot keeps
    // the manager's lists (implicitly shared), so they cost a pointer compare.
    Json update_from(const AggregationManager &manager, const QString &saved_at);
    // A fresh snapshot of the manager.
    static AggregationSnapshot capture(const AggregationManager &manager, const QString &saved_at);

    bool apply_change(const Json &change, QString *error);

    // The JSON object as the journal writes it, at the given nesting level.
    void append_to(QByteArray &out, int level) const;
    Json to_json() const;
    // A value that has exactly the journal's shape; anything else is kept raw
    // by the caller.
    static std::optional<AggregationSnapshot> from_json(const Json &value);

    bool operator==(const AggregationSnapshot &other) const;
};
