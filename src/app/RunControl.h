// SPDX-License-Identifier: MIT
#pragma once

#include <QDate>
#include <QStringList>
#include <optional>

#include "devices/RelayActuators.h"
#include "journal/JournalDocument.h"

class MainWindow;

// The life of a batch: ТЕСТ, СТАРТ, ПАУЗА and СТОП. Every step runs on the UI
// thread and works on the main window's state.
class RunControl
{
public:
    explicit RunControl(MainWindow &main_window);

    void _on_test_clicked();
    void _on_start_clicked();
    void _on_pause_clicked();
    void _on_stop_clicked();

    // Every code of the batch from all the places that hold one, each once.
    QStringList _collect_serialization_codes() const;

private:
    // False when the start is refused for the aggregation preconditions.
    bool _prepare_aggregation();
    // The four coils written at the start and at the end of a batch.
    RelayActuators::CoilGroup _queue_coils();
    // `waits_for_feed`: the EPCIS feed followed the batch but never began it.
    void _write_reports_and_finish_batch(bool waits_for_feed);
    // The number and days the batch is reported under.
    JournalDocument::ReportMark _report_mark(const QDate &written_on,
                                             const std::optional<JournalDocument::ReportMark> &earlier);
    void _remove_earlier_reports(const JournalDocument::ReportMark &earlier);
    void _reset_batch(bool use_xlsx);

    MainWindow &main_window;
};
