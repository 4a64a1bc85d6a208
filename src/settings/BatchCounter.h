// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <optional>
#include <utility>

// The batch number of the day, kept in batch_counter.ini so it survives
// restarts within the day and restarts at 1 on a new day.
class BatchCounter
{
public:
    BatchCounter();

    QString _get_counter_file_path() const;
    void load_counter();
    // Durable once it returns true: the file is flushed and moved into place,
    // and the move is flushed too. (success, error)
    std::pair<bool, QString> save_counter();
    qint64 get_batch_number() const { return batch_number; }
    // After the largest number the file can hold, the count starts again at 1.
    std::pair<bool, QString> increment_batch();
    QString format_batch_number() const { return format_number(batch_number); }
    static QString format_number(qint64 number);

    // Any whole number that fits 64 bits; the file is not ours alone and may
    // be edited by hand.
    qint64 batch_number = 1;
    std::optional<QString> last_date;
    QString counter_file;
};
