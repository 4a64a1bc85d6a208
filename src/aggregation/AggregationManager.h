// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "aggregation/AggregationMapping.h"
#include "aggregation/AggregationRow.h"
#include "codes/CodeList.h"
#include "settings/SettingsMap.h"
#include "xlsx/XlsxWriter.h"

class MainWindow;
class QLabel;
struct XlsxTable;

// aggregation_data holds one AggregationRow per data row of the task file;
// "Использован" is always present as text.

// The aggregation task file and the filling of boxes with marking codes.
class AggregationManager
{
public:
    explicit AggregationManager(MainWindow &main_window);

    // Task file
    bool select_aggregation_file();
    bool load_aggregation_file(const QString &file_path);
    std::optional<QString> get_next_aggregation_code();
    bool _save_aggregation_file();
    bool move_to_archive();
    void _update_button_text();
    void _update_aggregation_display();
    void restore_aggregation_display();

    // Box assembly
    bool add_marking_code(const QString &code);
    bool mark_code_as_used(const QString &code);
    void _switch_to_next_aggregation();

    // The box reports of the batch, from aggregation_mapping.
    std::pair<bool, QString> create_reports(const SettingsMap &report_map, qint64 batch_number);

    // Folders from settings.ini, read anew at every call.
    QString _get_tasks_folder() const;
    QString _get_archive_folder() const;
    QString _get_reports_folder() const;

    // A box is current only with a non-empty box code.
    bool has_current_box() const
    {
        return current_aggregation_code.has_value() && !current_aggregation_code->isEmpty();
    }

    // The box code of a row: its "Код агрегата" text without surrounding
    // white space; empty when the cell is missing.
    static QString box_code_of(const AggregationRow &row);
    // Whether the row's box code, trimmed, is `code`; copies nothing.
    static bool is_box_code(const AggregationRow &row, const QString &code);
    // Whether the row has a box code at all. A row without one (an empty
    // row, or one whose box code cell is empty) is no box: it is carried
    // along in the file but neither counted nor handed out, so an empty row
    // in the middle of a task file does not stop the boxes after it.
    static bool has_box_code(const AggregationRow &row);
    // The one rule that tells a used row from an available one.
    static bool is_row_used(const AggregationRow &row);

    static const QString kLabelColumn;
    static const QString kBoxCodeColumn;
    static const QString kUsedColumn;

    MainWindow &main_window;
    std::optional<QString> aggregation_file_path;
    // Column names in file order; every row has a value or an absence for each.
    QStringList aggregation_columns;
    QList<AggregationRow> aggregation_data;
    // Rows with a box code, and those of them that are used.
    int total_codes_count = 0;
    int used_codes_count = 0;
    std::optional<QString> current_aggregation_code;
    int codes_per_aggregation = 0;
    int scanned_in_current_aggregation = 0;
    AggregationMapping aggregation_mapping;
    std::optional<QString> next_aggregation_code;
    // Refers to the window's pool of the batch's codes.
    CodeList all_serialization_codes;
    bool aggregation_exhausted = false;
    bool active = false;
    QLabel *aggregation_label = nullptr;

private:
    void _log(const QString &text);
    int _fill_size() const;
    static void _build_columns(const XlsxTable &table, QStringList *columns, QList<AggregationRow> *rows);
    static QList<QStringList> _table_rows(const QStringList &columns, const QList<AggregationRow> &rows);

    XlsxWriter _task_file_writer;
};
