// SPDX-License-Identifier: MIT
#include "processing/CameraMessageProcessor.h"

#include <QTime>

#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "base/ConsoleSequencer.h"
#include "devices/DataSignals.h"
#include "devices/RelayActuators.h"
#include "journal/BackupManager.h"
#include "processing/AutoCheck.h"
#include "processing/CodeChecker.h"
#include "processing/SettingsValues.h"

namespace {
// Turns a camera message into table rows, counters, stored codes and relay actions. A message is
// first tested as a whole, for the no-read marker, for agreement while learning and for the number
// of codes; a failure there ends in _reject_message. Otherwise each code goes through
// _handle_code, which records it before the next one is checked. The receipt time and its trust
// flag are set at the start of a message and read by the later steps, so these rely on
// _on_camera_data having run first. The source name must match the literal CodeChecker compares
// when it counts duplicates.
const QString camera_source = QStringLiteral("Камера");
}

CameraMessageProcessor::CameraMessageProcessor(MainWindow &main_window, CodeChecker &checker,
                                               AutoCheck &auto_check, RelayActuators &relay)
    : main_window(main_window), checker(checker), auto_check(auto_check), relay(relay)
{
}

QStringList CameraMessageProcessor::_split_message(const QString &data, const QString &separator)
{
    QStringList codes;
    // With an empty separator the loop below would find a match at start each time and never
    // advance.
    if (separator.isEmpty()) {
        const QString code = data.trimmed();
        if (!code.isEmpty())
            codes.append(code);
        return codes;
    }
    // For "A; B;;C" and ";" the pieces are "A", " B", "" and "C"; trimming and the empty test
    // leave A, B and C. A trailing separator brings start to data.size(), which is still a valid
    // place for an empty slice.
    qsizetype start = 0;
    while (start <= data.size()) {
        qsizetype end = data.indexOf(separator, start);
        if (end < 0)
            end = data.size();
        const QString code = data.sliced(start, end - start).trimmed();
        if (!code.isEmpty())
            codes.append(code);
        start = end + separator.size();
    }
    return codes;
}

void CameraMessageProcessor::_on_camera_data(const QString &data, Clock::time_point received)
{
    if (!main_window.is_running || main_window.is_paused)
        return;
    _stamp_trusted = received != DataSignals::untrusted_receipt();
    // Without a usable receipt the siren, sorter and stop line count from now; only the rejector
    // is held back for an untrusted stamp, in _reject.
    _received = received == Clock::time_point{} || !_stamp_trusted ? Clock::now() : received;

    const SettingsMap &checks = main_window.checks_settings;
    const QStringList codes = _split_message(
        data, SettingsValues::to_text(checks, "tcp_separator", QStringLiteral(";")));

    // Tested before learning, so that the no-read marker is not taken as a sample of the batch's
    // length.
    if (SettingsValues::to_bool(checks, "noread_enabled", false)) {
        const QString noread =
            SettingsValues::to_text(checks, "noread_value", QStringLiteral("NoRead"));
        if (codes.contains(noread)) {
            const QString reason = QStringLiteral("Обнаружен несчитанный ШК: %1").arg(noread);
            _reject_message(noread, reason, QStringLiteral("Ошибка: %1").arg(reason));
            return;
        }
    }

    if (auto_check._learn_from_camera(codes) == AutoCheck::Outcome::Inconsistent) {
        const QString reason = AutoCheck::inconsistent_reason();
        _reject_message(data, reason, QStringLiteral("Ошибка: %1").arg(reason));
        return;
    }

    if (SettingsValues::to_bool(checks, "barcode_count_enabled", false)) {
        const int expected = SettingsValues::to_int(checks, "barcode_count_value", 1);
        if (codes.size() != expected) {
            const QString reason =
                QStringLiteral("Неверное количество ШК: %1 вместо %2").arg(codes.size()).arg(expected);
            _reject_message(data, reason, QStringLiteral("Ошибка количества ШК: %1").arg(reason));
            return;
        }
    }

    bool all_passed = true;
    for (const QString &code : codes)
        _handle_code(code, &all_passed);

    // One bad code among four is enough to skip this: the stop line has then been told false once
    // and is not told true, and the bad-code counter is not reset.
    if (all_passed) {
        main_window.bad_codes_counter = 0;
        relay._handle_stopline(true, _received);
    }
    main_window._update_counters_display();

    AggregationManager *aggregation = main_window.aggregation_manager.get();
    if (main_window.backup_manager && aggregation && aggregation->has_current_box())
        main_window.backup_manager->update_aggregation_state(aggregation);
}

void CameraMessageProcessor::_handle_code(const QString &code, bool *all_passed)
{
    main_window.all_serialization_codes.append(code);

    // Codes of one message are checked in turn against scanned_codes, which the passed ones join
    // below: with the duplicates check on, the second X of "X;X" fails.
    const auto [passed, errors] = checker._perform_checks(code, camera_source, true);
    main_window._add_marking_to_table(code, camera_source, passed, errors.join(QStringLiteral(", ")));

    const SettingsMap &relay_settings = main_window.relay_settings;
    if (passed) {
        main_window.scanned_codes.insert(code);
        main_window.scanned_codes_with_time.insert(code, QTime::currentTime());
        ++main_window.correct_count;
        AggregationManager *aggregation = main_window.aggregation_manager.get();
        // An active aggregation is handed the code itself; otherwise the code is written to the
        // journal, if there is one.
        if (aggregation && aggregation->active)
            aggregation->add_marking_code(code);
        else if (main_window.backup_manager)
            main_window.backup_manager->write_to_backup(code, aggregation);
        relay._note_passed(code, _received);
        relay._handle_sorter(_received);
    } else {
        *all_passed = false;
        ++main_window.incorrect_count;
        if (SettingsValues::to_bool(relay_settings, "rejector_enabled", false))
            _reject(code);
        if (SettingsValues::to_bool(relay_settings, "siren_enabled", false))
            relay._activate_siren(_received);
        relay._handle_stopline(false, _received);
    }

    // The line acknowledges a good code as saved, so it waits for the
    // journal's flush; a bad code's line waits behind it to keep the order.
    _print_when_journalled(QStringLiteral("Обработан код: %1, валидность: %2, ошибки: %3")
                               .arg(code, passed ? QStringLiteral("да") : QStringLiteral("нет"),
                                    errors.isEmpty() ? QStringLiteral("нет") : errors.join(QStringLiteral(", "))));
}

void CameraMessageProcessor::_reject(const QString &code)
{
    // A pulse timed from a receipt that is not known would push another pack.
    if (_stamp_trusted)
        relay._activate_rejector(code, _received);
    else
        relay._name_unfired_rejection(code);
}

void CameraMessageProcessor::_print_when_journalled(const QString &line)
{
    // The place is reserved while the lambda is built, that is now, and filled when the callback
    // runs, so lines printed meanwhile cannot take its position.
    main_window._after_journalled([place = ConsoleSequencer::reserve(), line] { place->fill(line); });
}

void CameraMessageProcessor::_reject_message(const QString &row_code, const QString &reason,
                                             const QString &event_line)
{
    main_window._add_marking_to_table(row_code, camera_source, false, reason);
    // A rejected message counts as one bad read however many codes it held, and none of them
    // enters scanned_codes.
    ++main_window.incorrect_count;
    main_window._update_counters_display();
    const SettingsMap &relay_settings = main_window.relay_settings;
    if (SettingsValues::to_bool(relay_settings, "rejector_enabled", false))
        _reject(row_code);
    if (SettingsValues::to_bool(relay_settings, "siren_enabled", false))
        relay._activate_siren(_received);
    relay._handle_stopline(false, _received);
    main_window._add_event_to_table(event_line);
    _print_when_journalled(QStringLiteral("ОШИБКА: %1").arg(reason));
}
