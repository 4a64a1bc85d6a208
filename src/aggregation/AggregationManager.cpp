// SPDX-License-Identifier: MIT
#include "aggregation/AggregationManager.h"

#include <algorithm>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <exception>

#include "app/MainWindow.h"
#include "base/Console.h"
#include "journal/BackupManager.h"
#include "reports/AggregationReports.h"
#include "settings/BatchCounter.h"
#include "settings/SettingsFile.h"
#include "ui/Prompter.h"
#include "xlsx/XlsxEditor.h"
#include "xlsx/XlsxReader.h"
#include "xlsx/XlsxWriter.h"
#include "xlsx/XlsxXml.h"

// Holds the table of box codes read from an xlsx task file, gathers scanned marking codes under
// the current box and stamps the box's row once it is full. Loading fills aggregation_data and its
// counters but picks no box; get_next_aggregation_code does that and also sets the box size. From
// then on add_marking_code drives the cycle: it appends to aggregation_mapping, and a full box
// leads through _switch_to_next_aggregation to mark_code_as_used, which saves the file, and then
// to the next free row. Failures end as log entries and return values, since the methods that do
// this work catch std::exception themselves.
const QString AggregationManager::kLabelColumn = QStringLiteral("Надпись на этикетке");
const QString AggregationManager::kBoxCodeColumn = QStringLiteral("Код агрегата");
// Optional in the file: the load appends this column when it is absent.
const QString AggregationManager::kUsedColumn = QStringLiteral("Использован");

namespace {

const QString kUsedHeaderFill = QStringLiteral("C6EFCE");
const QString kNoBoxText = QStringLiteral("Нет активного кода агрегации");
const QString kRequiredColumnsText =
    QStringLiteral("Файл должен содержать столбцы 'Надпись на этикетке' и 'Код агрегата'");

// Whole-cell texts that stand for a missing value, as spreadsheet exports
// write them.
bool is_missing_word(QStringView text)
{
    // The match is exact and case-sensitive, so "NAN" or " nan " is ordinary text here.
    // is_row_used trims before asking, _build_columns does not.
    return text == QLatin1String("nan") || text == QLatin1String("NaN") || text == QLatin1String("None");
}

QString error_text(const std::exception &error)
{
    return QString::fromLocal8Bit(error.what());
}

} // namespace

AggregationManager::AggregationManager(MainWindow &main_window)
    : main_window(main_window), all_serialization_codes(main_window.batch_codes)
{
}

void AggregationManager::_log(const QString &text)
{
    main_window._add_event_to_table(text);
}

int AggregationManager::_fill_size() const
{
    // Ten codes per box when the setting is absent. get_next_aggregation_code copies the result
    // into codes_per_aggregation, so a changed setting takes effect with the next box drawn from
    // the table and not in the box being filled.
    return main_window.relay_settings.value(QStringLiteral("sorter_count"), 10).toInt();
}

QString AggregationManager::box_code_of(const AggregationRow &row)
{
    // A row without a code gives an empty string, so callers that need to tell a real code from
    // none ask has_box_code first.
    const QString *cell = row.cell(kBoxCodeColumn);
    return cell ? cell->trimmed() : QString();
}

bool AggregationManager::is_box_code(const AggregationRow &row, const QString &code)
{
    // Gives the same answer as comparing box_code_of(row) with the code, but through a view,
    // without building a trimmed string for each row scanned. Only the cell is trimmed; the code
    // is compared as passed. A row with no cell matches only an empty code.
    const QString *cell = row.cell(kBoxCodeColumn);
    return cell ? QStringView(*cell).trimmed() == code : code.isEmpty();
}

bool AggregationManager::has_box_code(const AggregationRow &row)
{
    const QString *cell = row.cell(kBoxCodeColumn);
    return cell && !QStringView(*cell).trimmed().isEmpty();
}

bool AggregationManager::is_row_used(const AggregationRow &row)
{
    // Any text other than blanks and the missing-value words means used, not just a timestamp: "0"
    // or "no" in this column also takes the row out of circulation, while " nan " leaves it
    // available.
    const QString *cell = row.cell(kUsedColumn);
    if (!cell)
        return false;
    const QStringView text = QStringView(*cell).trimmed();
    return !text.isEmpty() && !is_missing_word(text);
}

QString AggregationManager::_get_tasks_folder() const
{
    return SettingsFile::folder(main_window._get_settings_file_path(), QStringLiteral("tasks"),
                                QStringLiteral("Задания"));
}

QString AggregationManager::_get_archive_folder() const
{
    return SettingsFile::folder(main_window._get_settings_file_path(), QStringLiteral("archive"),
                                QStringLiteral("Архив"));
}

QString AggregationManager::_get_reports_folder() const
{
    return SettingsFile::folder(main_window._get_settings_file_path(), QStringLiteral("reports"),
                                QStringLiteral("Отчеты"));
}

// ---------------------------------------------------------------- task file

bool AggregationManager::select_aggregation_file()
{
    try {
        const QString path = main_window.prompter().open_file_name(
            &main_window, QStringLiteral("Выберите XLSX файл с кодами агрегации 1-го уровня"), _get_tasks_folder(),
            QStringLiteral("Excel Files (*.xlsx *.xls)"));
        // An empty path means no file was chosen, which ends quietly, without a log entry or an
        // error box.
        if (path.isEmpty())
            return false;
        _log(QStringLiteral("Выбран файл: %1").arg(QFileInfo(path).fileName()));
        return load_aggregation_file(path);
    } catch (const std::exception &error) {
        _log(QStringLiteral("Ошибка выбора файла агрегации: %1").arg(error_text(error)));
        return false;
    }
}

void AggregationManager::_build_columns(const XlsxTable &table, QStringList *columns, QList<AggregationRow> *rows)
{
    // The widest row sets the width, so cells to the right of the header are kept. With a header
    // of two cells and a data row of four, the table gets four columns, the last two with
    // generated names.
    qsizetype width = table.header.size();
    for (const QStringList &row : table.rows)
        width = std::max(width, row.size());

    // A column without a header text is named after its letter, and a
    // repeated name gets a number, so every column keeps a name of its own
    // when the table is written back.
    QStringList names;
    QSet<QString> taken;
    for (qsizetype i = 0; i < width; ++i) {
        QString name = i < table.header.size() ? table.header.at(i) : QString();
        if (name.isEmpty())
            name = QStringLiteral("Столбец %1").arg(XlsxXml::column_name(static_cast<int>(i)));
        // Numbers are added to the original name, not to the previous attempt: three columns "X"
        // become "X", "X (2)" and "X (3)". A header "X", "X (2)", "X" also ends in "X (3)",
        // because "X (2)" is already taken.
        const QString base = name;
        for (int n = 2; taken.contains(name); ++n)
            name = QStringLiteral("%1 (%2)").arg(base, QString::number(n));
        taken.insert(name);
        names.append(name);
    }

    QList<AggregationRow> out;
    out.reserve(table.rows.size());
    for (const QStringList &cells : table.rows) {
        AggregationRow row;
        // Room for the used column that the load adds when the file lacks it.
        row.reserve(width + 1);
        for (qsizetype i = 0; i < width; ++i) {
            // Short rows are padded, so every row ends up with an entry for every column name.
            const QString text = i < cells.size() ? cells.at(i) : QString();
            // Empty text and missing-value words are both stored as no value. _table_rows turns
            // that into an empty cell, so a "nan" read from the file is gone after the load has
            // written it back.
            if (text.isEmpty() || is_missing_word(text))
                row.insert(names.at(i), std::nullopt);
            else
                row.insert(names.at(i), text);
        }
        out.append(row);
    }
    *columns = names;
    *rows = out;
}

QList<QStringList> AggregationManager::_table_rows(const QStringList &columns, const QList<AggregationRow> &rows)
{
    // The reverse of _build_columns: the column names become the first row and cells without a
    // value become empty strings. The order comes from the columns list, so each output row has
    // exactly that many cells, in file order.
    QList<QStringList> table;
    table.reserve(rows.size() + 1);
    table.append(columns);
    for (const AggregationRow &row : rows) {
        QStringList cells;
        cells.reserve(columns.size());
        for (const QString &column : columns) {
            const QString *cell = row.cell(column);
            cells.append(cell ? *cell : QString());
        }
        table.append(cells);
    }
    return table;
}

bool AggregationManager::load_aggregation_file(const QString &file_path)
{
    // Logs the error, shows it in a dialog and returns false, so each step below can give up with
    // a single return.
    auto fail = [this](const QString &error) {
        _log(QStringLiteral("Ошибка загрузки файла агрегации: %1").arg(error));
        main_window.prompter().critical(&main_window, QStringLiteral("Ошибка"), error);
        return false;
    };

    // Everything is built in locals first. A failure at any step up to the file write leaves the
    // previously loaded table, path and counters as they were.
    QStringList columns;
    QList<AggregationRow> rows;
    try {
        if (!QFileInfo::exists(file_path))
            return fail(QStringLiteral("Файл не найден: %1").arg(QDir::toNativeSeparators(file_path)));

        // The same package object is read, edited and written back further down, so it has to stay
        // alive for the whole load.
        ZipPackage package;
        const XlsxReader::Limits limits;
        auto done = XlsxReader::open_package(file_path, &package, limits);
        if (!done.first)
            return fail(done.second);
        XlsxTable table;
        done = XlsxReader::read_first_sheet(package, &table, limits);
        if (!done.first)
            return fail(done.second);
        // Row 1 names the columns. When it is empty the file has no names at
        // all, and naming columns by position would take the real header,
        // further down, for a box.
        if (table.header.isEmpty())
            return fail(kRequiredColumnsText);
        _build_columns(table, &columns, &rows);

        // Required columns take their names by position.
        if (!columns.contains(kLabelColumn) || !columns.contains(kBoxCodeColumn)) {
            // Changes the name in the column list and moves each row's value to the new key. Both
            // are needed, because cells are looked up by name. The column keeps its position.
            auto rename = [&columns, &rows](qsizetype index, const QString &name) {
                const QString old = columns.at(index);
                columns[index] = name;
                for (AggregationRow &row : rows)
                    row.insert(name, row.take(old));
            };
            if (!columns.contains(kLabelColumn) && !columns.isEmpty())
                rename(0, kLabelColumn);
            if (!columns.contains(kBoxCodeColumn) && columns.size() >= 2)
                rename(1, kBoxCodeColumn);
            // A file with a single column ends here: it can supply the label column, but there is
            // no second column to take as the box code.
            if (!columns.contains(kLabelColumn) || !columns.contains(kBoxCodeColumn))
                return fail(kRequiredColumnsText);
        }

        if (!columns.contains(kUsedColumn))
            columns.append(kUsedColumn);
        // Rows without a value get an empty string. is_row_used treats both alike, so this does
        // not change which rows are available.
        for (AggregationRow &row : rows)
            row.insert(kUsedColumn, row.value(kUsedColumn).value_or(QString()));

        // The normalised table goes into "Sheet1" and the used column's header
        // is marked, in one write that replaces the file only when complete.
        done = XlsxEditor::put_sheet(&package, XlsxSheet{QStringLiteral("Sheet1"), _table_rows(columns, rows), {}, true});
        if (!done.first)
            return fail(done.second);
        // Has to come after put_sheet: when the file had no used column, its header cell first
        // exists in the sheet that was just put into the package.
        done = XlsxEditor::highlight_header_cell(&package, kUsedColumn, kUsedHeaderFill);
        if (!done.first)
            return fail(done.second);
        // Up to this point only the package in memory has changed; this is the step that touches
        // the file on disk.
        done = XlsxXml::replace_file(file_path, package);
        if (!done.first)
            return fail(done.second);
    } catch (const std::exception &error) {
        return fail(error_text(error));
    }

    // Reached only when the file was written, so the members change together and match what is on
    // disk. The current box and aggregation_mapping are not touched here.
    aggregation_file_path = file_path;
    aggregation_columns = columns;
    aggregation_data = rows;
    total_codes_count = 0;
    used_codes_count = 0;
    // Rows without a box code count neither as total nor as used. Of five rows, one without a code
    // and two stamped, the total is 4, used is 2 and 2 are available.
    for (const AggregationRow &row : std::as_const(aggregation_data)) {
        if (!has_box_code(row))
            continue;
        ++total_codes_count;
        if (is_row_used(row))
            ++used_codes_count;
    }

    const QString file_name = QFileInfo(file_path).fileName();
    const QDir archive(_get_archive_folder());
    if (archive.exists() && QFileInfo(archive.filePath(file_name)).isFile())
        _log(QStringLiteral("Найден бекап файла агрегации: %1").arg(file_name));

    _update_button_text();
    if (aggregation_label)
        aggregation_label->show();
    _log(QStringLiteral("Загружены данные: Всего кодов: %1, Использовано: %2, Доступно: %3")
             .arg(total_codes_count)
             .arg(used_codes_count)
             .arg(total_codes_count - used_codes_count));
    return true;
}

std::optional<QString> AggregationManager::get_next_aggregation_code()
{
    try {
        // Unlike the case of no free row below, this leaves current_aggregation_code as it is;
        // _switch_to_next_aggregation clears it itself.
        if (aggregation_data.isEmpty()) {
            _log(QStringLiteral("ОШИБКА: Файл агрегации не загружен или пуст"));
            aggregation_exhausted = true;
            return std::nullopt;
        }
        // The first free row in file order wins. The loop still runs to the end, because the
        // number of free rows is needed for the log entry.
        int first_available = -1;
        int available = 0;
        for (int i = 0; i < aggregation_data.size(); ++i) {
            if (!has_box_code(aggregation_data.at(i)) || is_row_used(aggregation_data.at(i)))
                continue;
            if (first_available < 0)
                first_available = i;
            ++available;
        }
        if (first_available < 0) {
            _log(QStringLiteral("ВНИМАНИЕ: В файле агрегации больше нет доступных кодов"));
            _log(QStringLiteral("Программа продолжит работу в режиме сериализации (без агрегации)"));
            aggregation_exhausted = true;
            // Without a current box, add_marking_code goes on recording marking codes but no
            // longer puts them into a box.
            current_aggregation_code.reset();
            _update_aggregation_display();
            return std::nullopt;
        }
        // The row is not reserved or stamped here. Until mark_code_as_used stamps it, another call
        // returns the same code again.
        const QString code = box_code_of(aggregation_data.at(first_available));
        current_aggregation_code = code;
        // Zero is only a starting value: when there is a label, _update_aggregation_display
        // replaces it with the number of codes the mapping already holds for this box.
        scanned_in_current_aggregation = 0;
        codes_per_aggregation = _fill_size();
        aggregation_exhausted = false;
        // mark_code_as_used refuses a code the mapping does not contain, so the box is registered
        // before any marking code arrives.
        aggregation_mapping.ensure(code);
        _update_aggregation_display();
        _log(QStringLiteral("Найден доступный код агрегации: %1. Доступно кодов: %2").arg(code, QString::number(available)));
        return code;
    } catch (const std::exception &error) {
        _log(QStringLiteral("Ошибка получения следующего кода агрегации: %1").arg(error_text(error)));
        aggregation_exhausted = true;
        return std::nullopt;
    }
}

bool AggregationManager::_save_aggregation_file()
{
    if (!aggregation_file_path)
        return false;
    // Saved after every full box, so the parts go uncompressed: the file is a
    // few times larger and the save several times cheaper.
    const auto [ok, error] = _task_file_writer.rewrite_workbook(
        *aggregation_file_path,
        {XlsxSheet{QStringLiteral("Sheet1"), _table_rows(aggregation_columns, aggregation_data), {}, true}},
        false);
    // A failed save does not undo the stamp in aggregation_data. Each save writes the whole table,
    // so the next one that succeeds also carries the earlier stamps to disk.
    if (!ok) {
        _log(QStringLiteral("Ошибка сохранения файла агрегации: %1").arg(error));
        return false;
    }
    return true;
}

bool AggregationManager::move_to_archive()
{
    // The path is kept after a successful move, so a second call finds no file and returns false
    // without a log entry.
    if (!aggregation_file_path || !QFileInfo::exists(*aggregation_file_path))
        return false;
    auto fail = [this](const QString &error) {
        _log(QStringLiteral("Ошибка перемещения файла в архив: %1").arg(error));
        return false;
    };
    const QString source = *aggregation_file_path;
    const QString folder = _get_archive_folder();
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("не удалось создать папку %1").arg(QDir::toNativeSeparators(folder)));
    // completeBaseName drops only the last suffix, so "task.v2.xlsx" is archived as "task.v2"
    // followed by the time stamp.
    const QString archive_name = QStringLiteral("%1_%2.xlsx")
                                     .arg(QFileInfo(source).completeBaseName(),
                                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")));
    const QString target = QDir(folder).filePath(archive_name);

    // Copy beside the target first: an archive of the same name from the
    // same second is replaced only by a complete copy.
    const QString partial = target + QStringLiteral(".part");
    // QFile::copy does not overwrite, so a partial file left by an interrupted run would make the
    // copy below fail.
    QFile::remove(partial);
    QFile input(source);
    if (!input.copy(partial))
        return fail(input.errorString());
    {
        const QFileInfo info(source);
        QFile copy(partial);
        // setFileTime needs an open file, and ReadWrite opens it without truncating the copy.
        // Keeping the original times is best effort: a failure here does not stop the move. The
        // inner scope closes the file before it is renamed.
        if (copy.open(QIODevice::ReadWrite)) {
            copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
            copy.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
        }
    }
    // QFile::rename does not replace an existing file, so the old target has to go first. If it
    // cannot be removed, the partial copy is deleted and the source stays in place.
    if (QFileInfo::exists(target) && !QFile::remove(target)) {
        QFile::remove(partial);
        return fail(QStringLiteral("не удалось заменить %1").arg(QDir::toNativeSeparators(target)));
    }
    QFile renamed(partial);
    if (!renamed.rename(target)) {
        const QString error = renamed.errorString();
        QFile::remove(partial);
        return fail(error);
    }
    // The source is deleted last, once the copy has its final name. If only this step fails, the
    // result is false although the archive copy exists, and both files remain.
    QFile original(source);
    if (!original.remove())
        return fail(original.errorString());
    _log(QStringLiteral("Файл агрегации перемещен в архив: %1").arg(archive_name));
    return true;
}

void AggregationManager::_update_button_text()
{
    if (main_window.btn_aggregation)
        main_window.btn_aggregation->setText(QStringLiteral("%1/%2").arg(used_codes_count).arg(total_codes_count));
}

void AggregationManager::_update_aggregation_display()
{
    if (!aggregation_label)
        return;
    // Besides drawing the label, this refreshes scanned_in_current_aggregation from the mapping.
    // Without a label the method has already returned, so callers cannot rely on it for the count
    // and set it themselves.
    if (has_current_box()) {
        scanned_in_current_aggregation = static_cast<int>(aggregation_mapping.codes(*current_aggregation_code).size());
        // The arg overload with several strings fills all places in one pass, so a "%2" inside a
        // box code is shown as text and not taken for a placeholder.
        aggregation_label->setText(QStringLiteral("%1: %2/%3")
                                       .arg(*current_aggregation_code, QString::number(scanned_in_current_aggregation),
                                            QString::number(codes_per_aggregation)));
    } else {
        aggregation_label->setText(kNoBoxText);
    }
}

void AggregationManager::restore_aggregation_display()
{
    if (!aggregation_label)
        return;
    // Shows the stored count as it is, without recounting from the mapping as
    // _update_aggregation_display does.
    if (has_current_box())
        aggregation_label->setText(QStringLiteral("%1: %2/%3")
                                       .arg(*current_aggregation_code, QString::number(scanned_in_current_aggregation),
                                            QString::number(codes_per_aggregation)));
    else
        aggregation_label->setText(kNoBoxText);
}

// ------------------------------------------------------------- box assembly

bool AggregationManager::add_marking_code(const QString &code)
{
    try {
        // Trimming is only for the test: a code that is not blank is stored exactly as it came.
        if (!code.trimmed().isEmpty())
            all_serialization_codes.append(code);
        if (active && has_current_box()) {
            const QString box = *current_aggregation_code;
            aggregation_mapping.append(box, code);
            scanned_in_current_aggregation = static_cast<int>(aggregation_mapping.codes(box).size());
            _update_aggregation_display();
            // With a box size of 10, the ninth code leaves the count at 9 and nothing happens; the
            // tenth makes it equal and starts the switch, which stamps this box and sets the count
            // back to 0.
            if (scanned_in_current_aggregation == codes_per_aggregation)
                _switch_to_next_aggregation();
        }
        // After the switch, so the journal entry of the code that filled a
        // box already shows the next box as current.
        if (main_window.backup_manager)
            main_window.backup_manager->write_to_backup(code, this);
        // True means the code was processed without an exception. A failed save of the task file
        // or the result of the journal write does not show here.
        return true;
    } catch (const std::exception &error) {
        _log(QStringLiteral("Ошибка добавления кода маркировки: %1").arg(error_text(error)));
        return false;
    }
}

bool AggregationManager::mark_code_as_used(const QString &code)
{
    try {
        if (!aggregation_mapping.contains(code)) {
            _log(QStringLiteral("ОШИБКА: Код агрегации %1 не найден в mapping").arg(code));
            return false;
        }
        const int count = static_cast<int>(aggregation_mapping.codes(code).size());
        if (count == 0) {
            _log(QStringLiteral("ПРЕДУПРЕЖДЕНИЕ: Код агрегации %1 пуст, не помечаем как использованный").arg(code));
            return false;
        }
        // The size compared with is the one now in codes_per_aggregation, so this has to run
        // before the next box is drawn, which may change it.
        if (count < codes_per_aggregation) {
            _log(QStringLiteral("ПРЕДУПРЕЖДЕНИЕ: Код агрегации %1 заполнен только %2/%3, не помечаем как использованный")
                     .arg(code, QString::number(count), QString::number(codes_per_aggregation)));
            return false;
        }
        // The first available row with the code; a row already stamped is
        // stamped again only when no available one is left, and is not
        // counted twice.
        int row_index = -1;
        // If rows 0 and 3 both hold the code and row 0 is stamped, row 0 is remembered, the scan
        // goes on and row 3 is chosen. If both are stamped, row 0 stays the choice.
        for (int i = 0; i < aggregation_data.size(); ++i) {
            if (!is_box_code(aggregation_data.at(i), code))
                continue;
            if (!is_row_used(aggregation_data.at(i))) {
                row_index = i;
                break;
            }
            if (row_index < 0)
                row_index = i;
        }
        if (row_index < 0)
            return false;
        // Must be read before the insert: the time stamp makes the row used, and the counter below
        // would then never go up.
        const bool was_used = is_row_used(aggregation_data.at(row_index));
        aggregation_data[row_index].insert(
            kUsedColumn, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        if (!was_used)
            ++used_codes_count;
        // The save result is not passed on. When writing fails, the row still counts as used in
        // memory, the failure is in the log and the method returns true.
        _save_aggregation_file();
        _update_button_text();
        _log(QStringLiteral("Код агрегации %1 помечен как использованный (%2 кодов маркировки)").arg(code, QString::number(count)));
        return true;
    } catch (const std::exception &error) {
        _log(QStringLiteral("Ошибка отметки кода как использованного: %1").arg(error_text(error)));
        return false;
    }
}

void AggregationManager::_switch_to_next_aggregation()
{
    try {
        // The full box is stamped before a new one is looked up. get_next_aggregation_code takes
        // the first row without a stamp, so in the other order it would return the box just
        // filled.
        if (has_current_box()) {
            const QString box = *current_aggregation_code;
            const int count = static_cast<int>(aggregation_mapping.codes(box).size());
            if (count >= codes_per_aggregation)
                mark_code_as_used(box);
            else
                _log(QStringLiteral("Код агрегации %1 не полностью заполнен (%2/%3), не помечаем как использованный")
                         .arg(box, QString::number(count), QString::number(codes_per_aggregation)));
        }
        scanned_in_current_aggregation = 0;

        // A replacement box set beforehand goes ahead of the table and is used once. It keeps the
        // present codes_per_aggregation, as only get_next_aggregation_code reads the setting
        // again.
        if (next_aggregation_code) {
            // Copied before the reset, which destroys the stored value.
            const QString box = *next_aggregation_code;
            next_aggregation_code.reset();
            current_aggregation_code = box;
            if (!box.isEmpty())
                aggregation_mapping.ensure(box);
            _update_aggregation_display();
            _log(QStringLiteral("Переключение на следующий код агрегации (из замены): %1").arg(box));
            return;
        }

        const std::optional<QString> next = get_next_aggregation_code();
        if (next && !next->isEmpty()) {
            _log(QStringLiteral("Переключение на следующий код агрегации: %1").arg(*next));
            // The display was already updated inside get_next_aggregation_code; this draws it once
            // more 100 ms later. With main_window as context the call is dropped if the window is
            // gone, but the lambda uses this object, which must still exist when the timer fires.
            QTimer::singleShot(100, &main_window, [this] { _update_aggregation_display(); });
        } else {
            _log(QStringLiteral("Нет доступных кодов агрегации"));
            // Needed for the paths on which get_next_aggregation_code returns nothing but leaves
            // the old box current, such as an empty table or an exception. Otherwise new codes
            // would go on filling the finished box.
            current_aggregation_code.reset();
            scanned_in_current_aggregation = 0;
            _update_aggregation_display();
        }
    } catch (const std::exception &error) {
        // The exception stops here, so add_marking_code still writes its journal entry after a
        // failed switch.
        _log(QStringLiteral("Ошибка переключения агрегации: %1").arg(error_text(error)));
    }
}

std::pair<bool, QString> AggregationManager::create_reports(const SettingsMap &report_map, qint64 batch_number)
{
    AggregationReports reports(aggregation_mapping, _get_reports_folder(),
                               [this](const QString &event) { main_window._add_event_to_table(event); });
    // Without a last date the text is empty and fromString gives an invalid QDate, which is passed
    // on as such.
    reports.number_date = QDate::fromString(main_window.batch_counter->last_date.value_or(QString()),
                                            QStringLiteral("yyyyMMdd"));
    // A given report moment overrides the date from the batch counter and also fixes the clock, so
    // each time the reports ask for it is the same. The lambda holds its own copy of the value and
    // does not depend on main_window.report_moment later.
    if (const auto &moment = main_window.report_moment) {
        reports.number_date = moment->number_date;
        reports.clock = [at = moment->microseconds] { return at; };
    }
    return reports.create_reports(report_map, batch_number);
}
