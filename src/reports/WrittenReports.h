// SPDX-License-Identifier: MIT
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

#include "aggregation/AggregationMapping.h"
#include "settings/SettingsMap.h"

// Tells whether the reports a Stop cut short by a crash left on the disk are
// the batch's complete reports: every format asked for is there, and every
// report file under the batch's names holds exactly the batch (no code more,
// none less, every box as the journal has it). Then the batch is reported, and
// writing it again under the same names would hand a collector that already
// took the files a second, different batch of the same number.
class WrittenReports
{
public:
    struct Batch
    {
        qint64 batch_number = 0;
        QDate written_on;
        QDate number_date;
        QStringList codes;
        // Boxes as the reports write them: no empty box, no empty code.
        AggregationMapping boxes;
    };

    // `formats`: the report map (txt, csv, json, xlsx flags).
    static bool complete(const QString &reports_base_folder, const SettingsMap &formats, bool xlsx_available,
                         const Batch &batch);

    // The codes of one serialization report in file order, checked against
    // its format byte for byte where the format allows; false when the file
    // is missing, unreadable or not of the format.
    static bool serialization_codes(const QString &path, qint64 batch_number, QStringList *codes);
    static bool aggregation_boxes(const QString &path, qint64 batch_number, AggregationMapping *boxes);
};
