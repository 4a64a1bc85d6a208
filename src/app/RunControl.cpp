// SPDX-License-Identifier: MIT
#include "app/RunControl.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QDir>
#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>

#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "base/Console.h"
#include "base/DailyFolder.h"
#include "base/DurableFile.h"
#include "devices/DeviceManager.h"
#include "devices/RelayActuators.h"
#include "epcis/EpcisFeed.h"
#include "epcis/EpcisJournalLink.h"
#include "journal/BackupManager.h"
#include "processing/CameraMessageProcessor.h"
#include "reports/JsonText.h"
#include "reports/ReportNames.h"
#include "settings/BatchCounter.h"
#include "ui/MarkingTable.h"
#include "ui/PaintThrottle.h"
#include "ui/Prompter.h"

namespace {

const QString kDateFormat = QStringLiteral("yyyyMMdd");
// How long Stop waits for the note in the journal before it writes the
// reports; a disk that takes longer is not written to (the alarm says why).
constexpr int kReportMarkWaitMs = 10000;

// The four coils written at the start and at the end of a batch, in order.
constexpr int batch_coils[] = {1018, 1034, 1050, 1066};
constexpr int pause_coil = 1066;
// How long Stop waits for the relay to acknowledge its coils: each coil is
// tried once within it even against a relay that answers nothing.
constexpr int stop_coils_wait_ms = 1500;

const QString error_title = QStringLiteral("Ошибка");

} // namespace

RunControl::RunControl(MainWindow &main_window) : main_window(main_window) {}

void RunControl::_on_test_clicked()
{
    Console::print(QStringLiteral("Кнопка ТЕСТ нажата"));
    main_window._add_event_to_table(QStringLiteral("Нажата кнопка ТЕСТ"));
    main_window._add_event_to_table(QStringLiteral("Запуск проверки подключений..."));
    main_window._test_device_connections(main_window._load_current_settings(), true);
}

bool RunControl::_prepare_aggregation()
{
    AggregationManager &aggregation = *main_window.aggregation_manager;
    if (!aggregation.aggregation_file_path || aggregation.aggregation_file_path->isEmpty()) {
        main_window._add_event_to_table(QStringLiteral("ОШИБКА: Не выбран файл агрегации 1-го уровня!"));
        main_window.prompter().warning(&main_window, error_title,
                                       QStringLiteral("Пожалуйста, выберите файл с кодами агрегации 1-го уровня"));
        return false;
    }
    if (aggregation.aggregation_data.isEmpty()) {
        main_window._add_event_to_table(QStringLiteral("ОШИБКА: Файл агрегации пуст или не загружен!"));
        main_window.prompter().warning(&main_window, error_title,
                                       QStringLiteral("Файл агрегации пуст или не загружен. Выберите файл снова."));
        return false;
    }
    if (aggregation.aggregation_label)
        aggregation.aggregation_label->show();
    aggregation._update_aggregation_display();

    std::optional<QString> next;
    if (!aggregation.has_current_box()) {
        next = aggregation.get_next_aggregation_code();
        const bool none = !next || next->isEmpty();
        if (none && !aggregation.aggregation_exhausted) {
            const int total = aggregation.total_codes_count;
            const int used = aggregation.used_codes_count;
            QString reason;
            if (total == 0)
                reason = QStringLiteral("Файл агрегации пуст");
            else if (used == total)
                reason = QStringLiteral("Все коды в файле уже использованы");
            else
                reason = QStringLiteral("Не удалось найти доступные коды (возможно, проблема с форматом данных)");
            main_window._add_event_to_table(QStringLiteral("ОШИБКА: Нет доступных кодов агрегации!"));
            main_window.prompter().warning(
                &main_window, error_title,
                QStringLiteral("В файле агрегации нет доступных кодов.\nПричина: %1\n\nВсего кодов: %2\nИспользовано: %3")
                    .arg(reason)
                    .arg(total)
                    .arg(used));
            return false;
        }
        if (aggregation.aggregation_exhausted)
            main_window._add_event_to_table(
                QStringLiteral("Коды агрегации исчерпаны, работаем только с сериализацией"));
    } else {
        next = aggregation.current_aggregation_code;
        main_window._add_event_to_table(
            QStringLiteral("Продолжение работы с кодом агрегации: %1").arg(next.value_or(QString())));
        main_window._add_event_to_table(QStringLiteral("Уже отсканировано: %1/%2")
                                            .arg(aggregation.scanned_in_current_aggregation)
                                            .arg(aggregation.codes_per_aggregation));
    }
    if (next && !next->isEmpty()) {
        main_window._add_event_to_table(QStringLiteral("Используется код агрегации: %1").arg(*next));
        aggregation._update_aggregation_display();
    }
    return true;
}

RelayActuators::CoilGroup RunControl::_queue_coils()
{
    // Each is kept until the relay acknowledges it, tried whatever the
    // others did.
    return main_window.relay_actuators->_queue_coil_group({std::begin(batch_coils), std::end(batch_coils)});
}

void RunControl::_on_start_clicked()
{
    Console::print(QStringLiteral("Кнопка СТАРТ нажата"));
    main_window._add_event_to_table(QStringLiteral("Нажата кнопка СТАРТ"));
    if (main_window.is_running) {
        main_window._add_event_to_table(QStringLiteral("Программа уже запущена"));
        return;
    }

    const bool use_xlsx = main_window.relay_settings.value(QStringLiteral("sorter_use_xlsx"), false).toBool();
    main_window.aggregation_manager->active = use_xlsx;
    if (use_xlsx && !_prepare_aggregation())
        return;

    const SettingsMap devices = main_window._load_current_settings();
    main_window._add_event_to_table(QStringLiteral("Проверка подключений перед запуском..."));
    if (!main_window._test_device_connections(devices, false)) {
        main_window._add_event_to_table(QStringLiteral("Ошибка подключений, запуск отменен"));
        main_window.prompter().warning(
            &main_window, error_title,
            QStringLiteral("Не удалось подключиться к устройствам. Проверьте настройки и подключение."));
        main_window._update_button_styles();
        return;
    }

    main_window._add_event_to_table(QStringLiteral("Все подключения успешны, запуск приема данных..."));
    // Whatever was scheduled before this batch stays out of it.
    main_window.relay_actuators->_open_schedule();
    if (main_window.relay_settings.value(QStringLiteral("enabled"), false).toBool()) {
        main_window.relay_actuators->_connect_relay_on_start();
        if (main_window.relay_actuators->relay_client) {
            _queue_coils();
            main_window._add_event_to_table(QStringLiteral("Отправлены команды при старте"));
        }
    }
    const auto [ok, message] = main_window._initialize_backup(main_window.batch_counter->get_batch_number());
    if (ok) {
        main_window._add_event_to_table(message);
        if (main_window.checks_settings.value(QStringLiteral("auto_check"), false).toBool()) {
            main_window.auto_check_pending = true;
            main_window._add_event_to_table(
                QStringLiteral("Ожидание первого кода для автопроверки (от любого сканера)..."));
        }
        main_window.sorter_counter = 0;
        main_window.sorter_state = 0;
        main_window.bad_codes_counter = 0;
        main_window.paused_by_stopline = false;
        main_window.device_manager->start_devices(devices);
        main_window.is_running = true;
        main_window.is_paused = false;
        main_window._add_event_to_table(QStringLiteral("Прием данных запущен"));
    } else {
        main_window._add_event_to_table(QStringLiteral("Ошибка инициализации бекапа: %1").arg(message));
        main_window.prompter().warning(&main_window, error_title,
                                       QStringLiteral("Не удалось инициализировать бекап: %1").arg(message));
    }
    main_window._update_button_styles();
}

void RunControl::_on_pause_clicked()
{
    Console::print(QStringLiteral("Кнопка ПАУЗА нажата"));
    if (!main_window.is_running) {
        main_window._add_event_to_table(QStringLiteral("Программа не запущена"));
        return;
    }
    if (main_window.is_paused) {
        main_window.is_paused = false;
        if (main_window.paused_by_stopline) {
            main_window.relay_actuators->_queue_relay_command(pause_coil, 1, QStringLiteral("coil"));
            main_window._add_event_to_table(QStringLiteral("Пауза снята, отправлена команда 1066"));
            main_window.paused_by_stopline = false;
        } else {
            main_window._add_event_to_table(QStringLiteral("Прием данных возобновлен"));
        }
    } else {
        main_window.is_paused = true;
        main_window._add_event_to_table(QStringLiteral("Прием данных приостановлен"));
        main_window.relay_actuators->_queue_relay_command(pause_coil, 1, QStringLiteral("coil"));
    }
    main_window._update_button_styles();
}

QStringList RunControl::_collect_serialization_codes() const
{
    // A bit per code of the batch's pool: most of these codes are in it
    // already, and a hash set of a million codes would rehash them all on
    // the window's thread as it doubled.
    CodeSet seen(main_window.batch_codes);
    QStringList codes;
    auto add = [&](const QString &code) {
        if (seen.insert_id(main_window.batch_codes.intern(code)))
            codes.append(code);
    };
    for (const QString &code : main_window.scanned_codes)
        add(code);
    for (const QString &code : std::as_const(main_window.all_serialization_codes))
        add(code);
    for (const QString &code : std::as_const(main_window.aggregation_manager->all_serialization_codes))
        add(code);
    if (main_window.backup_manager) {
        for (const QString &code : std::as_const(main_window.backup_manager->codes_buffer))
            add(code);
    }
    const MarkingTableModel &rows = main_window.marking_table->rows();
    for (int row = 0; row < rows.row_count(); ++row) {
        if (rows.is_valid(row))
            add(rows.code(row));
    }
    return codes;
}

void RunControl::_on_stop_clicked()
{
    // The press ends the batch on the line at once, before anything here
    // waits (the journal, the readers, the reports): nothing of the batch
    // scheduled for the relay goes out after it, only Stop's own coils, which
    // go out now.
    const bool relay_enabled = main_window.relay_settings.value(QStringLiteral("enabled"), false).toBool();
    const bool stop_coils = main_window.is_running && relay_enabled && main_window.relay_actuators->relay_client;
    if (main_window.is_running)
        main_window.relay_actuators->_close_schedule();
    RelayActuators::CoilGroup coils;
    if (stop_coils)
        coils = _queue_coils();
    // The codes still on their way to the disk are saved first, with their
    // console lines, before Stop says or writes anything of its own.
    if (main_window.backup_manager)
        main_window.backup_manager->wait_until_journalled();
    Console::print(QStringLiteral("Кнопка СТОП нажата"));
    if (!main_window.is_running) {
        main_window._add_event_to_table(QStringLiteral("Программа не запущена"));
        return;
    }

    BackupManager *backup = main_window.backup_manager.get();
    if (backup && backup->codes_buffer.isEmpty() && backup->backup_file_path
        && QFileInfo::exists(*backup->backup_file_path)) {
        QFile file(*backup->backup_file_path);
        if (file.remove())
            main_window._add_event_to_table(QStringLiteral("Бекап удален (не содержит данных)"));
        else
            main_window._add_event_to_table(
                QStringLiteral("Ошибка удаления пустого бекапа: %1").arg(file.errorString()));
    }

    if (stop_coils) {
        // What the relay did with the coils, waited for within a bound: a
        // relay that is gone must not hold the window for long.
        const QList<int> missing = main_window.relay_actuators->_wait_for_coils(coils, stop_coils_wait_ms);
        if (missing.isEmpty()) {
            main_window._add_event_to_table(QStringLiteral("Отправлены команды при остановке"));
        } else {
            QStringList addresses;
            for (const int address : missing)
                addresses << QString::number(address);
            const QString line = QStringLiteral("Реле не подтвердило команды при остановке (%1): выходы могут "
                                                "оставаться включенными")
                                     .arg(addresses.join(QStringLiteral(", ")));
            main_window._add_event_to_table(line);
            Console::print(line);
        }
    }

    main_window.device_manager->stop_devices();
    // The readers notice the stop on their next turn; this short wait lets
    // them let go of the port and the socket before the reports are written.
    QThread::msleep(100);
    // Asked while the journal is still open: a feed that could not begin the
    // batch gets one more try with the journal as it ends.
    const bool waits_for_feed = main_window._epcis_batch_waits_for_feed();
    if (backup)
        backup->close_backup();

    main_window.is_running = false;
    main_window.is_paused = false;
    main_window._add_event_to_table(QStringLiteral("Прием данных остановлен"));
    if (relay_enabled)
        main_window.relay_actuators->_disconnect_relay_on_stop();

    _write_reports_and_finish_batch(waits_for_feed);
    main_window._update_button_styles();
}

void RunControl::_write_reports_and_finish_batch(bool waits_for_feed)
{
    const SettingsMap report_settings = main_window._load_report_settings();
    const bool use_xlsx = main_window.relay_settings.value(QStringLiteral("sorter_use_xlsx"), false).toBool();
    AggregationManager &aggregation = *main_window.aggregation_manager;
    BatchCounter &counter = *main_window.batch_counter;
    BackupManager *backup = main_window.backup_manager.get();
    bool reports_written = false;
    bool reports_failed = false;

    // One reading of the clock names every report of the batch and dates it.
    const qint64 now = JsonText::now_microseconds();
    const QDate written_on = JsonText::local_time(now).date();
    const std::optional<JournalDocument::ReportMark> earlier =
        backup && !backup->journal_reported() ? backup->report_mark() : std::nullopt;
    JournalDocument::ReportMark mark = _report_mark(written_on, earlier);
    const qint64 batch = mark.batch_number;

    const QStringList codes = _collect_serialization_codes();
    main_window._add_event_to_table(QStringLiteral("Найдено кодов для отчетов о сериализации: %1").arg(codes.size()));
    if (use_xlsx)
        main_window._cleanup_aggregation_mapping();
    const bool any_report = !codes.isEmpty() || (use_xlsx && !aggregation.aggregation_mapping.isEmpty());

    // The journal notes the number before any report is written: a Stop that
    // a crash cuts short is done again under the same number, over its own
    // files. Without that note on the disk no report is written.
    const bool journalled = backup && backup->backup_file_path && QFileInfo::exists(*backup->backup_file_path);
    bool may_report = true;
    if (any_report && journalled) {
        const auto [noted, reason] = backup->mark_report(mark, kReportMarkWaitMs);
        if (!noted) {
            main_window._add_event_to_table(QStringLiteral("Отчеты не созданы: ошибка записи в бекап: %1").arg(reason));
            may_report = false;
        } else if (earlier) {
            _remove_earlier_reports(*earlier);
        }
    }

    main_window.report_moment = MainWindow::ReportMoment{now, QDate::fromString(mark.number_date, kDateFormat)};
    if (!may_report) {
        // Nothing is written.
    } else if (!codes.isEmpty()) {
        try {
            const auto [ok, message] = main_window._create_serialization_reports(report_settings, batch, codes);
            if (ok) {
                main_window._add_event_to_table(message);
                reports_written = true;
            } else {
                reports_failed = true;
                main_window._add_event_to_table(QStringLiteral("Ошибка создания отчетов о сериализации: %1").arg(message));
            }
        } catch (const std::exception &error) {
            reports_failed = true;
            const QString text = QString::fromLocal8Bit(error.what());
            Console::print(QStringLiteral("Ошибка создания отчетов о сериализации: %1").arg(text));
            main_window._add_event_to_table(QStringLiteral("Ошибка создания отчетов о сериализации: %1").arg(text));
        }
    } else {
        main_window._add_event_to_table(QStringLiteral("Нет данных для создания отчетов о сериализации"));
    }

    if (use_xlsx && may_report) {
        if (!aggregation.aggregation_mapping.isEmpty()) {
            try {
                const auto [ok, message] = aggregation.create_reports(report_settings, batch);
                if (ok) {
                    main_window._add_event_to_table(message);
                    reports_written = true;
                } else {
                    // Boxes without a code have nothing to report; any other
                    // refusal is a report missing.
                    for (const auto &entry : aggregation.aggregation_mapping.entries())
                        if (std::any_of(entry.second.cbegin(), entry.second.cend(),
                                        [](const QString &code) { return !code.isEmpty(); }))
                            reports_failed = true;
                    main_window._add_event_to_table(QStringLiteral("Ошибка создания отчетов агрегации: %1").arg(message));
                }
            } catch (const std::exception &error) {
                reports_failed = true;
                const QString text = QString::fromLocal8Bit(error.what());
                Console::print(QStringLiteral("Ошибка создания отчетов агрегации: %1").arg(text));
                main_window._add_event_to_table(QStringLiteral("Ошибка создания отчетов агрегации: %1").arg(text));
            }
        } else {
            main_window._add_event_to_table(QStringLiteral("Нет данных для создания отчетов агрегации"));
        }
    }
    main_window.report_moment.reset();
    // A report that could not be written (a format whose flush failed, say)
    // leaves the batch unreported: its codes would be missing from what a
    // collector takes, and the journal holding them would be deleted.
    if (reports_failed)
        reports_written = false;

    // Then, in this order, each step on the disk before the next: the
    // journal says "reported", the counter moves past the number, the
    // journals go. A crash anywhere in between leaves the batch either not
    // yet reported (it is reported again, under the same number) or
    // reported (start-up finishes the counter and the deletion); never a
    // number used twice nor a batch reported twice.
    bool counted = false;
    if (reports_written) {
        bool marked = true;
        if (journalled) {
            mark.done = true;
            mark.feed_pending = waits_for_feed;
            const auto [noted, reason] = backup->mark_report(mark);
            if (!noted) {
                main_window._add_event_to_table(QStringLiteral("Ошибка записи в бекап: %1").arg(reason));
                marked = false;
            }
        }
        if (marked) {
            if (mark.number_date == counter.last_date)
                counter.batch_number = std::max(counter.batch_number, mark.batch_number);
            counted = counter.increment_batch().first;
        }
    }

    if (counted && backup) {
        // The EPCIS feed ends the batch before its journal goes: what the
        // feed cannot yet keep itself stays in the journal.
        const MainWindow::EpcisBatchEnd feed = main_window._end_epcis_batch(batch, mark.feed_pending);
        main_window._cleanup_backup_files();
        if (feed.kept) {
            main_window._add_event_to_table(
                QStringLiteral("Бекап файлы удалены после успешного создания отчетов, кроме бекапа для выгрузки EPCIS"));
        } else {
            main_window._add_event_to_table(QStringLiteral("Бекап файлы удалены после успешного создания отчетов"));
            if (!feed.identity.isEmpty())
                main_window.epcis_feed->forget_batch(feed.identity);
        }
        main_window.epcis_link->detach();
    } else {
        main_window._add_event_to_table(QStringLiteral("Бекап файлы сохранены для возможного восстановления"));
    }

    if (reports_written && (counted || counter.get_batch_number() != batch)) {
        const QString number = counter.format_batch_number();
        main_window.lbl_batch->setText(QStringLiteral("Партия: %1").arg(number));
        main_window._add_event_to_table(QStringLiteral("Номер партии увеличен до %1").arg(number));
    } else {
        main_window._add_event_to_table(QStringLiteral("Отчеты не созданы, номер партии не изменен"));
    }

    if (use_xlsx && reports_written && aggregation.aggregation_file_path
        && QFileInfo::exists(*aggregation.aggregation_file_path)) {
        if (aggregation.move_to_archive())
            main_window._add_event_to_table(QStringLiteral("Файл агрегации перемещен в архив"));
    }

    _reset_batch(use_xlsx);
}

JournalDocument::ReportMark RunControl::_report_mark(const QDate &written_on,
                                                     const std::optional<JournalDocument::ReportMark> &earlier)
{
    const BatchCounter &counter = *main_window.batch_counter;
    JournalDocument::ReportMark mark;
    // A Stop that a crash cut short had settled the number already.
    if (earlier && !earlier->done) {
        mark.batch_number = earlier->batch_number;
        mark.number_date = earlier->number_date;
    } else {
        mark.batch_number = counter.get_batch_number();
        mark.number_date = counter.last_date.value_or(written_on.toString(kDateFormat));
    }
    mark.written_on = written_on.toString(kDateFormat);

    // A report never replaces another batch's: a number whose reports are
    // already in the folder (a counter file that went back) is passed over.
    const QString folder = DailyFolder::path_for(main_window._get_reports_folder(), written_on);
    const QDate number_date = QDate::fromString(mark.number_date, kDateFormat);
    const auto taken = [&](qint64 number) {
        if (earlier && earlier->batch_number == number && earlier->written_on == mark.written_on
            && earlier->number_date == mark.number_date)
            return false; // this batch's own, from the Stop cut short
        for (const QString &name : ReportNames::file_names(number, written_on, number_date))
            if (QFileInfo::exists(QDir(folder).filePath(name)))
                return true;
        return false;
    };
    const qint64 first = mark.batch_number;
    while (taken(mark.batch_number) && mark.batch_number < std::numeric_limits<qint64>::max())
        ++mark.batch_number;
    if (mark.batch_number != first)
        main_window._add_event_to_table(QStringLiteral("Отчеты партии %1 уже есть, партия получает номер %2")
                                            .arg(BatchCounter::format_number(first),
                                                 BatchCounter::format_number(mark.batch_number)));
    return mark;
}

void RunControl::_remove_earlier_reports(const JournalDocument::ReportMark &earlier)
{
    // Reports that the Stop cut short wrote are this batch's and go, under
    // other names (it was before midnight, say) and under the same ones: a
    // format or a kind not written this time (switched off since, or boxes
    // gone) would otherwise stand beside the new reports with other codes.
    const QDate written_on = QDate::fromString(earlier.written_on, kDateFormat);
    const QDate number_date = QDate::fromString(earlier.number_date, kDateFormat);
    const QStringList old_names = ReportNames::file_names(earlier.batch_number, written_on, number_date);
    const QString folder = DailyFolder::path_for(main_window._get_reports_folder(), written_on);
    bool removed = false;
    for (const QString &name : old_names)
        removed = QFile::remove(QDir(folder).filePath(name)) || removed;
    if (removed)
        DurableFile::sync_folder(folder);
}

void RunControl::_reset_batch(bool use_xlsx)
{
    AggregationManager &aggregation = *main_window.aggregation_manager;
    aggregation.active = false;
    aggregation.aggregation_exhausted = false;
    if (use_xlsx) {
        aggregation.current_aggregation_code.reset();
        aggregation.scanned_in_current_aggregation = 0;
        aggregation.aggregation_mapping.clear();
        aggregation._update_aggregation_display();
        aggregation._update_button_text();
        main_window.btn_aggregation->setText(QStringLiteral("XLSX с кодами агрегации 1ого уровня"));
    } else if (aggregation.aggregation_label) {
        aggregation.aggregation_label->clear();
    }

    main_window.marking_table->rows().clear();
    main_window.marking_throttle->show_now();
    main_window._reset_counters();
    main_window.scanned_codes.clear();
    main_window.scanned_codes_with_time.clear();
    main_window.all_serialization_codes.clear();
    // Emptied whether or not boxes were on at this Stop: its codes were
    // collected for this batch's reports and belong to no later batch.
    aggregation.all_serialization_codes.clear();
    // Nothing refers to the batch's codes any more.
    main_window.batch_codes.clear();
    main_window.auto_check_pending = false;
    main_window.sorter_counter = 0;
    main_window.sorter_state = 0;
    main_window.bad_codes_counter = 0;
    main_window.paused_by_stopline = false;
}
