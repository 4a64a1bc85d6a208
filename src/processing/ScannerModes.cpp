// SPDX-License-Identifier: MIT
#include "processing/ScannerModes.h"

#include <QPushButton>
#include <QTime>

#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "base/Console.h"
#include "devices/RelayActuators.h"
#include "journal/BackupManager.h"
#include "processing/AutoCheck.h"
#include "processing/CodeChecker.h"
#include "processing/SettingsValues.h"
#include "ui/Prompter.h"

namespace {
// Handles one line from the scanner according to the mode buttons: add, remove or, with neither
// checked, information. A line is first classed as a box code or a marking code by looking it up
// in the loaded aggregation rows, and the handlers then branch on that and on whether aggregation
// is active. Marking codes live in scanned_codes, in its time map and, when boxed, in the
// aggregation mapping, so adding and removing must keep these, the counters and the journal in
// step. Box contents are read again after a question to the operator, as they may have changed by
// then.
const QString scanner_source = QStringLiteral("Сканер");
const QString box_type = QStringLiteral("aggregation");
const QString marking_type = QStringLiteral("serialization");
const QString remove_title = QStringLiteral("Удаление агрегата");

} // namespace

const QString ScannerModes::kNoBoxText = QStringLiteral("(нет)");

ScannerModes::ScannerModes(MainWindow &main_window, CodeChecker &checker, AutoCheck &auto_check,
                           RelayActuators &relay, AggregationManager &aggregation)
    : main_window(main_window), checker(checker), auto_check(auto_check), relay(relay),
      aggregation(aggregation)
{
}

void ScannerModes::_on_scanner_data(const QString &data)
{
    if (!main_window.is_running || main_window.is_paused)
        return;

    // The type comes from the loaded rows alone, so a box code is recognised even while
    // aggregation is inactive; the handlers then answer that it does not pass.
    const QString code_type = _determine_code_type(data);
    // Runs in all three modes and before the checks, which then use the learned values. The
    // outcome is not needed, as learning from the scanner never rejects a line.
    auto_check._learn_from_scanner(data, code_type == box_type);

    const bool aggregation_active = _is_aggregation_active();
    const bool already_scanned = main_window.scanned_codes.contains(data);
    const BoxInfo info = _get_aggregation_info_for_code(data);

    // Each line read while running and not paused joins this list, box codes and information reads
    // included.
    main_window.all_serialization_codes.append(data);

    if (main_window.btn_add && main_window.btn_add->isChecked())
        _handle_scanner_add_mode(data, code_type, aggregation_active, already_scanned);
    else if (main_window.btn_remove && main_window.btn_remove->isChecked())
        _handle_scanner_remove_mode(data, code_type, aggregation_active, already_scanned, info.box,
                                    info.codes);
    else
        _handle_scanner_info_mode(data, code_type, aggregation_active, already_scanned, info.box);
}

// ---------------------------------------------------------------------------
// Lookups

QString ScannerModes::_determine_code_type(const QString &data) const
{
    return _row_of_box(data) >= 0 ? box_type : marking_type;
}

bool ScannerModes::_is_aggregation_active() const
{
    // Loaded rows are not enough: the setting must be on and a file path known.
    return SettingsValues::to_bool(main_window.relay_settings, "sorter_use_xlsx", false)
        && aggregation.aggregation_file_path.has_value();
}

ScannerModes::BoxInfo ScannerModes::_get_aggregation_info_for_code(const QString &code) const
{
    // Stops at the first box that holds the code. A code in no box gives an empty result, which
    // the handlers see as no owning box.
    for (const auto &[box, codes] : aggregation.aggregation_mapping.entries()) {
        if (codes.contains(code))
            return {box, codes};
    }
    return {};
}

std::optional<QString> ScannerModes::_find_next_aggregation_code(const QString &box_code) const
{
    const QList<AggregationRow> &rows = aggregation.aggregation_data;
    const int row = _row_of_box(box_code);
    // Nothing follows an unknown box or the last row. The search does not wrap round: from index 3
    // of ten rows it looks at indexes 4 to 9 and ignores unused rows before them.
    if (row < 0 || row == rows.size() - 1)
        return std::nullopt;
    // Rows without a box code are no boxes, as when handing out codes.
    for (int i = row + 1; i < rows.size(); ++i) {
        if (AggregationManager::has_box_code(rows.at(i)) && !AggregationManager::is_row_used(rows.at(i)))
            return AggregationManager::box_code_of(rows.at(i));
    }
    return std::nullopt;
}

int ScannerModes::_row_of_box(const QString &box_code) const
{
    const QList<AggregationRow> &rows = aggregation.aggregation_data;
    // If two rows carry the same box code, the first one counts; -1 also covers an empty table.
    for (int i = 0; i < rows.size(); ++i) {
        if (AggregationManager::is_box_code(rows.at(i), box_code))
            return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Инфо

void ScannerModes::_handle_scanner_info_mode(const QString &data, const QString &code_type,
                                             bool aggregation_active, bool already_scanned,
                                             const std::optional<QString> &owning_box)
{
    // This handler only reports: it changes neither the scanned codes nor the boxes.
    const QString time = main_window.scanned_codes_with_time.value(data, QStringLiteral("неизвестно"));
    if (code_type == box_type) {
        if (!aggregation_active) {
            _event(QStringLiteral("Код не отсканирован и НЕ проходит проверки"));
        } else {
            // The row tells whether the box is in use, the mapping how full it is: 12 codes in a
            // box for 20 show as 12/20.
            const int row = _row_of_box(data);
            if (row >= 0 && AggregationManager::is_row_used(aggregation.aggregation_data.at(row)))
                _event(QStringLiteral("Код используется, наполнение %1/%2")
                           .arg(aggregation.aggregation_mapping.codes(data).size())
                           .arg(aggregation.codes_per_aggregation));
            else
                _event(QStringLiteral("Код еще не используется"));
        }
    } else if (already_scanned && aggregation_active) {
        if (owning_box)
            _event(QStringLiteral("Код отсканирован, находится в агрегате %1").arg(*owning_box));
        else
            _event(QStringLiteral("Код отсканирован в %1, но не найден в агрегации").arg(time));
    } else if (already_scanned) {
        _event(QStringLiteral("Код уже отсканирован в %1").arg(time));
    } else {
        // The scanner source and the false flag both keep this query out of the duplicates count.
        const auto [passed, errors] = checker._perform_checks(data, scanner_source, false);
        if (passed)
            _event(QStringLiteral("Код не отсканирован, но проходит проверки"));
        else
            _event(QStringLiteral("Код не отсканирован и НЕ проходит проверки: %1")
                       .arg(errors.join(QStringLiteral(", "))));
    }
    Console::print(QStringLiteral("Данные от сканера в режиме ИНФО: %1").arg(data));
}

// ---------------------------------------------------------------------------
// Добавить

void ScannerModes::_handle_scanner_add_mode(const QString &data, const QString &code_type,
                                            bool aggregation_active, bool already_scanned)
{
    if (code_type == box_type) {
        if (!aggregation_active) {
            _refuse(QStringLiteral("Код не отсканирован и НЕ проходит проверки"));
            return;
        }
        const int row = _row_of_box(data);
        // A used box must not become current again, because _replace_current_box would put the
        // moved codes under its entry.
        if (row >= 0 && AggregationManager::is_row_used(aggregation.aggregation_data.at(row))) {
            _refuse(QStringLiteral("Код агрегации уже используется"));
            return;
        }
        const bool replace = main_window.prompter().question(
            &main_window, QStringLiteral("Замена кода агрегации"),
            QStringLiteral("Заменить текущий код агрегации %1 на %2?").arg(_current_box_text(), data));
        if (!replace) {
            _event(QStringLiteral("Замена отменена"));
            return;
        }
        _replace_current_box(data);
        return;
    }

    if (!aggregation_active) {
        _handle_scanner_add_mode_existing(data);
        return;
    }

    const auto [passed, errors] = checker._perform_checks(data, scanner_source, false);
    // already_scanned refuses a repeat even when the duplicates check is switched off. When that
    // check is on, the second branch still names the repeat in plain words instead of the
    // checker's reason.
    if (passed && !already_scanned) {
        _add_marking_into_box(data);
    } else if (already_scanned) {
        _refuse(QStringLiteral("Код уже отсканирован"));
    } else {
        const QString reasons =
            errors.isEmpty() ? QStringLiteral("неизвестная ошибка") : errors.join(QStringLiteral(", "));
        _refuse(QStringLiteral("Код не добавлен: %1").arg(reasons));
    }
}

// Tests nothing itself, so it may run only once the code is accepted. On the box path the
// aggregation has already taken the code when it is passed to the journal here.
void ScannerModes::_record_added_code(const QString &data, const QString &source)
{
    // An added code counts, shows and is journalled the same way whether it
    // went into a box or was added by hand.
    main_window.scanned_codes_with_time.insert(data, QTime::currentTime());
    main_window.scanned_codes.insert(data);
    ++main_window.correct_count;
    ++main_window.added_count;
    main_window._update_counters_display();
    main_window._add_marking_to_table(data, source, true);
    if (main_window.backup_manager)
        main_window.backup_manager->write_to_backup(data, &aggregation);
}

void ScannerModes::_add_marking_into_box(const QString &data)
{
    // Comes before recording: if the box does not take the code, this method leaves scanned_codes,
    // the counters and the table as they were.
    if (!aggregation.add_marking_code(data)) {
        _refuse(QStringLiteral("Ошибка добавления кода в агрегацию"));
        return;
    }
    _record_added_code(data, QStringLiteral("Сканер (в агрегацию)"));
    // When this code completed a box, the assembly has already moved on: the
    // line names the box the next code goes into.
    _event(QStringLiteral("Код добавлен в агрегацию %1").arg(_current_box_text()));
    // Without a current box there is nothing to complete; a switch would only
    // hand out (or fail to hand out) a box on every scanned code.
    if (aggregation.has_current_box()
        && aggregation.scanned_in_current_aggregation >= aggregation.codes_per_aggregation)
        aggregation._switch_to_next_aggregation();
}

void ScannerModes::_replace_current_box(const QString &data)
{
    // Everything here is read at the answer: the camera may have filled or
    // switched boxes while the question was open.
    AggregationMapping &mapping = aggregation.aggregation_mapping;
    const std::optional<QString> previous =
        aggregation.has_current_box() ? aggregation.current_aggregation_code : std::nullopt;
    // A copy, needed because the mapping is changed below before the size is read.
    const QStringList previous_codes = previous ? mapping.codes(*previous) : QStringList();
    const std::optional<QString> following = _find_next_aggregation_code(data);

    aggregation.current_aggregation_code = data;
    aggregation.scanned_in_current_aggregation = 0;
    // With seven codes in box A and B scanned, B takes over the seven, A leaves the mapping and
    // the count becomes 7, so filling goes on with the eighth code. Without codes to move, the
    // count stays 0 and the mapping is left alone.
    if (!previous_codes.isEmpty()) {
        // If the scanned box is already the current one, the removal would delete its own codes.
        if (*previous != data) {
            mapping.set(data, previous_codes);
            mapping.remove(*previous);
        }
        aggregation.scanned_in_current_aggregation = static_cast<int>(previous_codes.size());
    }
    // With no unused box after this one, the earlier next code stays.
    if (following)
        aggregation.next_aggregation_code = following;

    aggregation._update_aggregation_display();
    if (main_window.backup_manager)
        main_window.backup_manager->update_aggregation_state(&aggregation);
    _event(QStringLiteral("Код агрегации изменен на %1").arg(data));
}

// Adds a marking code without putting it into a box. The final event runs from a callback that
// holds this, so the object must still exist when the journal lets it run.
void ScannerModes::_handle_scanner_add_mode_existing(const QString &data)
{
    const auto [passed, errors] = checker._perform_checks(data, scanner_source, false);
    if (!passed) {
        _refuse(QStringLiteral("Код не добавлен: %1").arg(errors.join(QStringLiteral(", "))));
        return;
    }
    _record_added_code(data, QStringLiteral("Сканер (ручное добавление)"));
    // The operator takes this line as "saved": it waits for the journal.
    main_window._after_journalled([this, line = QStringLiteral("Ручное добавление %1").arg(data)] { _event(line); });
}

// ---------------------------------------------------------------------------
// Удалить

void ScannerModes::_handle_scanner_remove_mode(const QString &data, const QString &code_type,
                                               bool aggregation_active, bool already_scanned,
                                               const std::optional<QString> &owning_box,
                                               const QStringList &box_codes)
{
    if (code_type == box_type) {
        if (!aggregation_active) {
            _refuse(QStringLiteral("Код не обнаружен и НЕ проходит проверки"));
            return;
        }
        // A box can be removed only if the mapping holds it; being in the loaded rows is not
        // enough.
        if (!aggregation.aggregation_mapping.contains(data)) {
            _refuse(QStringLiteral("Код агрегации не найден"));
            return;
        }
        const bool remove = main_window.prompter().question(
            &main_window, remove_title,
            QStringLiteral("Удалить код агрегации %1 и все вложенные коды (%2 кодов)?")
                .arg(data, QString::number(aggregation.aggregation_mapping.codes(data).size())));
        if (!remove) {
            _event(QStringLiteral("Удаление отменено"));
            return;
        }
        const int removed = _remove_whole_box(data, true);
        _event(QStringLiteral("Удален агрегат %1 и %2 вложенных кодов").arg(data, QString::number(removed)));
        return;
    }

    // A code is removed on its own if aggregation is off or no box holds it. One that was never
    // scanned also goes this way and is refused there.
    if (!aggregation_active || !already_scanned || !owning_box) {
        _handle_scanner_remove_mode_existing(data);
        return;
    }

    // A marking code in a box takes the whole box with it. The number in the question dates from
    // the scan, while the event afterwards reports the number found at removal.
    const bool remove = main_window.prompter().question(
        &main_window, remove_title,
        QStringLiteral("Удалить код агрегации %1 и все вложенные коды (%2 кодов)?")
            .arg(*owning_box, QString::number(box_codes.size())));
    if (!remove) {
        _event(QStringLiteral("Удаление отменено"));
        return;
    }
    const int removed = _remove_whole_box(*owning_box, false);
    _event(QStringLiteral("Удален агрегат %1 и %2 вложенных кодов").arg(*owning_box, QString::number(removed)));
}

int ScannerModes::_remove_whole_box(const QString &box, bool clear_current)
{
    // The box's codes at the answer, not at the question: the camera may have
    // added to it meanwhile.
    const QStringList codes = aggregation.aggregation_mapping.codes(box);
    BackupManager *backup = main_window.backup_manager.get();
    for (const QString &code : codes) {
        main_window.scanned_codes.remove(code);
        main_window.scanned_codes_with_time.remove(code);
        if (backup)
            backup->remove_code_from_backup(code, &aggregation);
    }
    // The box stays in the mapping while its codes are taken out of the journal, and goes only
    // after the loop.
    aggregation.aggregation_mapping.remove(box);

    if (aggregation.current_aggregation_code == box) {
        // Scanning the box code ends the box; scanning one of its marking codes
        // keeps it current to fill again from its next code, and then its count
        // and label must not go on showing the codes just taken out.
        if (clear_current)
            aggregation.current_aggregation_code.reset();
        aggregation.scanned_in_current_aggregation = 0;
        aggregation._update_aggregation_display();
    }

    // Taken from the set rather than reduced by the box size: 30 scanned codes less a box of 10
    // leave 20, and box codes that were not in the set are not subtracted.
    main_window.correct_count = static_cast<int>(main_window.scanned_codes.size());
    // One removal, whatever the number of codes in the box.
    ++main_window.removed_count;
    main_window._update_counters_display();
    if (backup)
        backup->update_aggregation_state(&aggregation);
    return static_cast<int>(codes.size());
}

void ScannerModes::_handle_scanner_remove_mode_existing(const QString &data)
{
    // Also reached for codes that were never scanned; leaving here keeps the counters from
    // changing for them.
    if (!main_window.scanned_codes.contains(data)) {
        _refuse(QStringLiteral("Код не найден для удаления"));
        return;
    }
    main_window.scanned_codes.remove(data);
    main_window.scanned_codes_with_time.remove(data);
    QStringList lines;
    if (BackupManager *backup = main_window.backup_manager.get()) {
        // A failed journal removal is reported but does not undo the removal from the sets above.
        if (backup->remove_code_from_backup(data, &aggregation))
            lines << QStringLiteral("Код удален из бекапа: %1").arg(data);
        else
            lines << QStringLiteral("Ошибка удаления кода из бекапа: %1").arg(data);
    }
    --main_window.correct_count;
    ++main_window.removed_count;
    main_window._update_counters_display();
    lines << QStringLiteral("Код удален: %1").arg(data);
    // "Removed from the backup" is a promise about the disk: the lines wait
    // for the journal, in their order.
    main_window._after_journalled([this, lines] {
        for (const QString &line : lines)
            _event(line);
    });
}

// ---------------------------------------------------------------------------

QString ScannerModes::_current_box_text() const
{
    // The dereference relies on has_current_box() being true only while a current code is set.
    return aggregation.has_current_box() ? *aggregation.current_aggregation_code : kNoBoxText;
}

void ScannerModes::_refuse(const QString &event_line)
{
    _event(event_line);
    // No siren_enabled test is made at this point, and no receipt time is passed, since scanner
    // lines arrive here without one.
    relay._activate_siren();
}

void ScannerModes::_event(const QString &text)
{
    main_window._add_event_to_table(text);
}
