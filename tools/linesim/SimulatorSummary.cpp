// SPDX-License-Identifier: MIT
#include "SimulatorSummary.h"

void SimulatorSummary::record_message(const CameraMessage &message)
{
    ++_messages;
    _codes += message.codes.size();
    // A message carries at most one defect kind, so the sum over this map is also the number of
    // defective messages.
    if (message.defect != DefectKind::None)
        ++_defects[message.defect];
}

void SimulatorSummary::record_write(int function, int address)
{
    // The first write to a pair creates its entry at zero before counting. With the address first
    // in the key, the map orders the summary by address, then by function.
    ++_writes[qMakePair(address, function)];
}

QStringList SimulatorSummary::lines() const
{
    QStringList out;
    out << QStringLiteral("messages_sent: %1").arg(_messages);
    out << QStringLiteral("codes_sent: %1").arg(_codes);
    qint64 defects = 0;
    for (qint64 count : _defects)
        defects += count;
    out << QStringLiteral("defects_sent: %1").arg(defects);
    // Every kind is listed, also at zero, so a script need not guess.
    for (DefectKind kind : all_defect_kinds())
        out << QStringLiteral("defects_%1: %2").arg(defect_kind_name(kind)).arg(_defects.value(kind));
    out << QStringLiteral("scanner_lines_sent: %1").arg(_scanner_lines);
    qint64 writes = 0;
    for (qint64 count : _writes)
        writes += count;
    out << QStringLiteral("relay_writes: %1").arg(writes);
    // Unlike the defect kinds, only pairs that were written appear: two writes with function 5 to
    // address 3 give "writes_3_fc5: 2".
    for (auto it = _writes.cbegin(); it != _writes.cend(); ++it)
        out << QStringLiteral("writes_%1_fc%2: %3").arg(it.key().first).arg(it.key().second).arg(it.value());
    return out;
}
