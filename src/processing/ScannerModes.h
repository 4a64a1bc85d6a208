// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class AggregationManager;
class AutoCheck;
class CodeChecker;
class MainWindow;
class RelayActuators;

// The hand scanner's three modes: every scanner line of a running batch is
// classified, looked up and handed to the mode the operator has selected
// (query, add by hand, remove).
class ScannerModes
{
public:
    // The box that holds a code and that box's codes at the moment of the
    // lookup; box absent and no codes when no box holds it.
    struct BoxInfo
    {
        std::optional<QString> box;
        QStringList codes;
    };

    ScannerModes(MainWindow &main_window, CodeChecker &checker, AutoCheck &auto_check,
                 RelayActuators &relay, AggregationManager &aggregation);

    void _on_scanner_data(const QString &data);

    // "aggregation" for a box code of the loaded task file, else "serialization".
    QString _determine_code_type(const QString &data) const;
    bool _is_aggregation_active() const;
    BoxInfo _get_aggregation_info_for_code(const QString &code) const;
    std::optional<QString> _find_next_aggregation_code(const QString &box_code) const;

    void _handle_scanner_info_mode(const QString &data, const QString &code_type,
                                   bool aggregation_active, bool already_scanned,
                                   const std::optional<QString> &owning_box);
    void _handle_scanner_add_mode(const QString &data, const QString &code_type,
                                  bool aggregation_active, bool already_scanned);
    void _handle_scanner_remove_mode(const QString &data, const QString &code_type,
                                     bool aggregation_active, bool already_scanned,
                                     const std::optional<QString> &owning_box,
                                     const QStringList &box_codes);
    void _handle_scanner_add_mode_existing(const QString &data);
    void _handle_scanner_remove_mode_existing(const QString &data);

    // How a box reads in texts when there is none current.
    static const QString kNoBoxText;

private:
    void _record_added_code(const QString &data, const QString &source);
    void _add_marking_into_box(const QString &data);
    void _replace_current_box(const QString &data);
    // Takes the box and its codes out of the run; returns how many codes left.
    int _remove_whole_box(const QString &box, bool clear_current);
    // The task file row of a box code, or -1.
    int _row_of_box(const QString &box_code) const;
    QString _current_box_text() const;
    void _refuse(const QString &event_line);
    void _event(const QString &text);

    MainWindow &main_window;
    CodeChecker &checker;
    AutoCheck &auto_check;
    RelayActuators &relay;
    AggregationManager &aggregation;
};
