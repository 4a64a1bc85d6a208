// SPDX-License-Identifier: MIT
#pragma once

#include <QMap>
#include <QPair>
#include <QStringList>

#include "CodeGenerator.h"

// What the line did during the run, printed when the simulator stops as
// "key: value" lines that scripts can pick out with grep.
class SimulatorSummary
{
public:
    void record_message(const CameraMessage &message);
    void record_write(int function, int address);
    void record_scanner_line() { ++_scanner_lines; }

    QStringList lines() const;

private:
    qint64 _messages = 0;
    qint64 _codes = 0;
    QMap<DefectKind, qint64> _defects;
    QMap<QPair<int, int>, qint64> _writes; // (address, function) -> count
    qint64 _scanner_lines = 0;
};
