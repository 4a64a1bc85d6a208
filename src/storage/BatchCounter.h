// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <optional>

// The batch number of the day, kept in batch_counter.ini so it survives
// restarts within the day and restarts at 1 on a new day.
class BatchCounter
{
public:
    BatchCounter();

    QString _get_counter_file_path() const;
    void load_counter();
    void save_counter();
    int get_batch_number() const { return batch_number; }
    void increment_batch();
    QString format_batch_number() const;

    int batch_number = 1;
    std::optional<QString> last_date;
    QString counter_file;
};
