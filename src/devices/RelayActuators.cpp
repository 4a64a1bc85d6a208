// SPDX-License-Identifier: MIT
#include "devices/RelayActuators.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <QDeadlineTimer>
#include <limits>
#include <utility>

#include "aggregation/AggregationManager.h"
#include "app/Capabilities.h"
#include "app/MainWindow.h"
#include "base/Console.h"
#include "processing/SettingsValues.h"

namespace {
constexpr int rejector_register = 1002;
constexpr int rejector_coil = 1018;
constexpr int siren_register = 1003;
constexpr int siren_coil = 1034;
constexpr int sorter_register = 1004;
constexpr int sorter_coil = 1050;
constexpr int stopline_register = 1005;

// The benchmarks' figures keep this many of the latest writes.
constexpr std::size_t kept_lateness = 65536;
constexpr std::size_t kept_writes = 256;
constexpr std::size_t kept_passed = 1024;
// A late pulse's line names at most this many packs.
constexpr int most_named_packs = 50;

const QString register_type = QStringLiteral("register");
const QString coil_type = QStringLiteral("coil");

// A hand-edited file may hold a negative delay; it means "at once".
qint64 delay_setting(const SettingsMap &settings, const char *key, int fallback)
{
    return std::max(0, SettingsValues::to_int(settings, key, fallback));
}

double milliseconds(RelayWorker::Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

bool is_off_write(const RelayWorker::Command &command)
{
    using Kind = RelayWorker::Kind;
    return command.kind == Kind::RejectorEnd || command.kind == Kind::ColumnEnd || command.kind == Kind::LineStop
        || (command.kind == Kind::Coil && command.link != 0);
}

// The output an off-write leaves off, as the operator knows it.
QString output_name(int address)
{
    switch (address) {
    case rejector_coil:
        return QStringLiteral("Отбраковщик");
    case siren_coil:
        return QStringLiteral("Светозвуковая колонна");
    case sorter_coil:
        return QStringLiteral("Сортер");
    case stopline_register:
    case 1066:
        return QStringLiteral("Стоп линии");
    default:
        return QStringLiteral("Выход %1").arg(address);
    }
}
} // namespace

RelayActuators::RelayActuators(MainWindow &main_window) : main_window(main_window)
{
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    connect(&_timer, &QTimer::timeout, this, &RelayActuators::_drop_due_commands);
}

RelayActuators::~RelayActuators()
{
    // The window is closing with the batch not stopped: nothing more is sent.
    if (relay_client)
        relay_client->stop(RelayWorker::Ending::Drop);
    relay_client.reset();
    for (const auto &worker : _retiring)
        worker->stop(RelayWorker::Ending::Drop);
    _retiring.clear();
}

RelayWorker *RelayActuators::_connect_relay_on_start()
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "enabled", false)) {
        main_window._add_event_to_table(QStringLiteral("Реле отключено в настройках"));
        return nullptr;
    }
    if (!MODBUS_AVAILABLE) {
        main_window._add_event_to_table(
            QStringLiteral("Реле недоступно: клиент Modbus TCP отсутствует"));
        return nullptr;
    }

    const QString ip =
        SettingsValues::to_text(settings, "ip", QStringLiteral("192.168.1.101"));
    const int port = SettingsValues::to_int(settings, "port", 502);
    _tolerance = std::chrono::milliseconds(
        std::clamp(SettingsValues::to_int(settings, "late_tolerance", RelayWorker::default_tolerance_ms), 1, 10000));
    if (relay_client) {
        // A second connect without a disconnect (a start after one whose
        // journal could not be opened) replaces the connection quietly; what
        // it still held belonged to no batch.
        relay_client->stop(RelayWorker::Ending::Drop);
        _deliver_results();
        relay_client.reset();
    }
    _closed_at.reset();
    auto worker = std::make_unique<RelayWorker>(
        ip, port,
        [this] { QMetaObject::invokeMethod(this, &RelayActuators::_deliver_results, Qt::QueuedConnection); },
        _tolerance);
    QString error;
    const RelayWorker::ConnectStatus status = worker->start(&error);
    if (status == RelayWorker::ConnectStatus::NoClient) {
        worker->stop(RelayWorker::Ending::Drop);
        const QString line = QStringLiteral("Ошибка подключения к реле: %1").arg(error);
        main_window._add_event_to_table(line);
        Console::print(line);
        return nullptr;
    }
    relay_client = std::move(worker);

    // The queue the previous connection handed over (the settings dialog
    // moved the relay during the batch) goes on through this one, every
    // command with its own due time.
    for (const RelayWorker::Command &command : _pending) {
        relay_client->post(command);
        ++_awaiting_results;
    }
    _pending.clear();
    _arm_timer();

    if (status == RelayWorker::ConnectStatus::Connected) {
        main_window._add_event_to_table(
            QStringLiteral("Реле подключено: %1:%2").arg(ip, QString::number(port)));
        return relay_client.get();
    }
    // The unconnected client stays: each later command tries to connect once.
    main_window._add_event_to_table(
        QStringLiteral("Не удалось подключиться к реле: %1:%2").arg(ip, QString::number(port)));
    return nullptr;
}

void RelayActuators::_disconnect_relay_on_stop()
{
    if (!relay_client)
        return;
    if (_closed_at) {
        // Stop: its coils have had their time (Stop waits for them, within a
        // bound); any not yet tried is tried once, and what the relay has
        // not acknowledged then is given up and reported.
        relay_client->stop(RelayWorker::Ending::SendQueued);
        _deliver_results();
        relay_client.reset();
    } else {
        // The settings dialog moves the relay. A pulse begun on this relay
        // ends on it, at its time, in the background; nothing is sent on the
        // window's thread. The work not begun waits for the next connection,
        // or, should none follow, drops out at its times.
        const std::vector<RelayWorker::Command> handed =
            relay_client->retire(std::chrono::milliseconds(retire_bound_ms));
        _awaiting_results -= static_cast<int>(handed.size());
        _take_results(*relay_client);
        _retiring.push_back(std::move(relay_client));
        for (const RelayWorker::Command &command : handed)
            _keep_without_client(command);
    }
    main_window._add_event_to_table(QStringLiteral("Подключение к реле закрыто"));
}

bool RelayActuators::_send_relay_command(int address, int value, const QString &command_type)
{
    if (!relay_client)
        return false;
    if (command_type != register_type && command_type != coil_type) {
        Console::print(QStringLiteral("Неизвестный тип команды: %1").arg(command_type));
        return false;
    }
    RelayWorker::Command command;
    command.address = address;
    command.value = value;
    command.coil = command_type == coil_type;
    command.due = Clock::now();
    command.id = _next_id();
    relay_client->post(command);
    ++_awaiting_results;
    // Every command before it is bounded by the client's time-outs.
    relay_client->wait_for(command.id, 60000);
    bool acknowledged = false;
    for (const RelayWorker::Result &result : relay_client->take_results()) {
        if (!result.retrying)
            --_awaiting_results;
        _print_result(result);
        if (result.command.id == command.id)
            acknowledged = result.status == RelayWorker::Status::Acknowledged;
    }
    return acknowledged;
}

void RelayActuators::_queue_relay_command(int address, int value, const QString &command_type)
{
    if (!relay_client || _closed_at)
        return;
    if (command_type != register_type && command_type != coil_type) {
        Console::print(QStringLiteral("Неизвестный тип команды: %1").arg(command_type));
        return;
    }
    RelayWorker::Command command;
    command.address = address;
    command.value = value;
    command.coil = command_type == coil_type;
    command.due = Clock::now();
    command.id = _next_id();
    relay_client->post(command);
    ++_awaiting_results;
}

RelayActuators::CoilGroup RelayActuators::_queue_coil_group(const std::vector<int> &coils)
{
    CoilGroup group_ids;
    if (!relay_client)
        return group_ids;
    // Stop's coils wait for a pulse under way to end: cut short, it might
    // leave its pack on the line.
    const Clock::time_point now = _closed_at ? std::max(Clock::now(), _stop_coils_due) : Clock::now();
    const quint64 group = _next_id();
    std::vector<RelayWorker::Command> commands;
    for (const int address : coils) {
        RelayWorker::Command command;
        command.address = address;
        command.coil = true;
        command.due = now;
        command.id = _next_id();
        command.link = group;
        commands.push_back(command);
        group_ids.ids.push_back(command.id);
        group_ids.addresses.push_back(address);
        ++_awaiting_results;
    }
    // Together, so that one pass tries them all.
    relay_client->post(commands);
    return group_ids;
}

QList<int> RelayActuators::_wait_for_coils(const CoilGroup &group, int bound_ms)
{
    QList<int> missing;
    if (!relay_client)
        return QList<int>(group.addresses.begin(), group.addresses.end());
    const QDeadlineTimer deadline(bound_ms);
    // A kept coil is settled only by the relay's acknowledgement.
    for (std::size_t i = 0; i < group.ids.size(); ++i) {
        if (!relay_client->wait_for(group.ids[i], static_cast<int>(deadline.remainingTime())))
            missing.append(group.addresses[i]);
    }
    _deliver_results();
    return missing;
}

void RelayActuators::_open_schedule()
{
    _closed_at.reset();
    _pending.clear();
    _arm_timer();
}

void RelayActuators::_close_schedule()
{
    _closed_at = Clock::now();
    _pending.clear();
    _arm_timer();
    _stop_coils_due = *_closed_at;
    if (relay_client)
        _stop_coils_due = relay_client->close_schedule(std::chrono::milliseconds(stop_hold_ms));
}

int RelayActuators::pending_commands() const
{
    return static_cast<int>(_pending.size()) + _awaiting_results;
}

void RelayActuators::Lateness::add(double ms)
{
    if (_values.size() < kept_lateness)
        _values.push_back(ms);
    else
        _values[_next] = ms;
    _next = (_next + 1) % kept_lateness;
}

std::vector<double> RelayActuators::Lateness::take()
{
    // Oldest first, as they were recorded.
    if (_values.size() == kept_lateness)
        std::rotate(_values.begin(), _values.begin() + static_cast<std::ptrdiff_t>(_next), _values.end());
    _next = 0;
    return std::exchange(_values, {});
}

int RelayActuators::writes_since(Clock::time_point since) const
{
    return static_cast<int>(std::count_if(_recent_writes.begin(), _recent_writes.end(), [since](const Write &write) {
        // A pulse's end belongs to a pulse already under way.
        return write.kind != Kind::Coil && write.kind != Kind::RejectorEnd && write.kind != Kind::ColumnEnd
            && write.sent_at >= since;
    }));
}

void RelayActuators::_deliver_results()
{
    if (relay_client)
        _take_results(*relay_client);
    for (auto it = _retiring.begin(); it != _retiring.end();) {
        _take_results(**it);
        if ((*it)->finished()) {
            (*it)->stop(RelayWorker::Ending::Drop);
            _take_results(**it);
            it = _retiring.erase(it);
        } else {
            ++it;
        }
    }
}

void RelayActuators::_take_results(RelayWorker &worker)
{
    for (const RelayWorker::Result &result : worker.take_results()) {
        // An off-write's first failure is news, not its end: it is kept.
        if (!result.retrying)
            --_awaiting_results;
        _print_result(result);
    }
}

void RelayActuators::_report_given_up_pulse(const QString &code, const QString &reason)
{
    ++_given_up_rejector_pulses;
    const QString line = QStringLiteral("Упаковка могла пройти без отбраковки (%1): %2")
                             .arg(reason.isEmpty() ? QStringLiteral("реле не успело") : reason, code);
    main_window._add_event_to_table(line);
    Console::print(line);
}

void RelayActuators::_name_unfired_rejection(const QString &code)
{
    _report_given_up_pulse(code, QStringLiteral("сообщение камеры задержано"));
}

void RelayActuators::_note_passed(const QString &code, Clock::time_point received)
{
    if (_passed.size() < kept_passed)
        _passed.push_back({code, received});
    else
        _passed[_passed_next] = {code, received};
    _passed_next = (_passed_next + 1) % kept_passed;
}

void RelayActuators::_name_pushed_packs(Clock::time_point from, Clock::time_point until)
{
    // A pack received at r is at the rejector at r plus the rejector's delay.
    const auto delay = std::chrono::milliseconds(delay_setting(main_window.relay_settings, "rejector_delay", 0));
    QStringList codes;
    int more = 0;
    for (std::size_t i = 0; i < _passed.size(); ++i) {
        // Oldest first.
        const Passed &passed = _passed[(_passed.size() < kept_passed ? i : (_passed_next + i) % kept_passed)];
        const Clock::time_point at = passed.received + delay;
        if (at <= from || at > until)
            continue;
        if (codes.size() < most_named_packs)
            codes << passed.code;
        else
            ++more;
    }
    if (codes.isEmpty())
        return;
    QString line = QStringLiteral("Упаковки могли быть отбракованы (отбраковщик выключен с опозданием): %1")
                       .arg(codes.join(QStringLiteral(", ")));
    if (more > 0)
        line += QStringLiteral(" и еще %1").arg(more);
    main_window._add_event_to_table(line);
    Console::print(line);
}

void RelayActuators::_report_off_write(const RelayWorker::Result &result)
{
    const RelayWorker::Command &command = result.command;
    const int address = command.address;
    const bool line_stop = address == stopline_register;
    const bool acknowledged = result.status == RelayWorker::Status::Acknowledged;
    QString line;
    if (acknowledged && _may_be_on.erase(address) > 0) {
        line = line_stop ? QStringLiteral("Стоп линии: реле подтвердило команду на адрес %1").arg(address)
                         : QStringLiteral("%1: выход выключен, реле подтвердило команду на адрес %2")
                               .arg(output_name(address))
                               .arg(address);
    } else if (!acknowledged && _may_be_on.insert(address).second) {
        line = line_stop
            ? QStringLiteral("Стоп линии: реле не подтвердило команду на адрес %1, линия может продолжать работу")
                  .arg(address)
            : QStringLiteral("%1: реле не подтвердило команду на адрес %2, выход может оставаться включенным")
                  .arg(output_name(address))
                  .arg(address);
    }
    if (!line.isEmpty()) {
        main_window._add_event_to_table(line);
        Console::print(line);
    }
    // The rejector stayed on past its end: the packs that reached it
    // meanwhile may have been pushed off.
    if (command.kind == Kind::RejectorEnd || (command.coil && address == rejector_coil)) {
        const Clock::time_point until = acknowledged ? result.sent_at : Clock::now();
        if (!acknowledged || until - result.due > _tolerance)
            _name_pushed_packs(result.due, until);
    }
}

void RelayActuators::_print_result(const RelayWorker::Result &result)
{
    const RelayWorker::Command &command = result.command;
    const QString &type = command.coil ? coil_type : register_type;
    if (result.retrying) {
        // Kept and tried again; said once, with what the output may do.
        Console::print(result.status == RelayWorker::Status::ErrorResponse
                           ? QStringLiteral("Ошибка отправки команды на адрес %1 (тип: %2): %3")
                                 .arg(command.address)
                                 .arg(type, result.message)
                           : QStringLiteral("Ошибка отправки команды на реле: %1").arg(result.message));
        _report_off_write(result);
        return;
    }
    switch (result.status) {
    case RelayWorker::Status::Dropped:
        // A pulse of the batch not begun when СТОП cut the schedule off (or
        // the connection ended): its pack goes by unrejected.
        if (command.kind == Kind::Rejector && !command.code.isEmpty())
            _report_given_up_pulse(command.code, _closed_at ? QStringLiteral("партия остановлена") : QString());
        return;
    case RelayWorker::Status::Late:
        _report_given_up_pulse(command.code);
        return;
    case RelayWorker::Status::Unacknowledged:
        _report_off_write(result);
        return;
    case RelayWorker::Status::GivenUp: {
        const QString line =
            QStringLiteral("Сортер: команда на адрес %1 не отправлена, реле не ответило вовремя").arg(command.address);
        main_window._add_event_to_table(line);
        Console::print(line);
        return;
    }
    case RelayWorker::Status::Acknowledged:
    case RelayWorker::Status::ErrorResponse:
    case RelayWorker::Status::Failed:
        break;
    }

    const Clock::duration late = result.sent_at - result.due;
    if (result.went_out) {
        const Write write{command.kind, result.sent_at};
        if (_recent_writes.size() < kept_writes)
            _recent_writes.push_back(write);
        else
            _recent_writes[_recent_next] = write;
        _recent_next = (_recent_next + 1) % kept_writes;
    }
    if (command.kind == Kind::Rejector || command.kind == Kind::RejectorEnd)
        _rejector_lateness.add(milliseconds(late));
    if (command.kind == Kind::Sorter)
        _sorter_lateness.add(milliseconds(late));
    if (command.kind == Kind::Rejector && late > _tolerance)
        ++_late_rejector_starts;

    switch (result.status) {
    case RelayWorker::Status::Acknowledged:
        Console::print(QStringLiteral("Команда отправлена на адрес %1 (тип: %2)").arg(command.address).arg(type));
        break;
    case RelayWorker::Status::ErrorResponse:
        Console::print(QStringLiteral("Ошибка отправки команды на адрес %1 (тип: %2): %3")
                           .arg(command.address)
                           .arg(type, result.message));
        break;
    default:
        Console::print(QStringLiteral("Ошибка отправки команды на реле: %1").arg(result.message));
        break;
    }
    // A pulse the relay did not acknowledge in time (an exception, no
    // connection, a time-out, an answer later than the tolerance) may not
    // have pushed its pack.
    if (command.kind == Kind::Rejector
        && (result.status != RelayWorker::Status::Acknowledged || result.answered_at - result.due > _tolerance))
        _report_given_up_pulse(command.code);
    if (is_off_write(command))
        _report_off_write(result);
    if (command.kind == Kind::Sorter && late > _tolerance) {
        const QString line = QStringLiteral("Сортер: команда на адрес %1 отправлена с опозданием %2 мс")
                                 .arg(command.address)
                                 .arg(std::llround(milliseconds(late)));
        main_window._add_event_to_table(line);
        Console::print(line);
    }
}

void RelayActuators::_activate_rejector()
{
    _activate_rejector(QString(), Clock::now());
}

void RelayActuators::_activate_rejector(const QString &code, Clock::time_point received)
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "rejector_enabled", false))
        return;
    const qint64 delay = delay_setting(settings, "rejector_delay", 0);
    const qint64 duration = delay_setting(settings, "rejector_duration", 50);
    _schedule_pulse(received + std::chrono::milliseconds(delay), duration, rejector_register, rejector_coil,
                    Kind::Rejector, code);
}

void RelayActuators::_activate_siren()
{
    _activate_siren(Clock::now());
}

void RelayActuators::_activate_siren(Clock::time_point received)
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "enabled", false)
        || !SettingsValues::to_bool(settings, "siren_enabled", false))
        return;
    const qint64 delay = delay_setting(settings, "siren_delay", 0);
    const qint64 duration = delay_setting(settings, "siren_duration", 50);
    _schedule_pulse(received + std::chrono::milliseconds(delay), duration, siren_register, siren_coil,
                    Kind::Column, QString());
}

void RelayActuators::_handle_sorter()
{
    _handle_sorter(Clock::now());
}

void RelayActuators::_handle_sorter(Clock::time_point received)
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "sorter_enabled", false))
        return;
    ++main_window.sorter_counter;
    if (main_window.sorter_counter < SettingsValues::to_int(settings, "sorter_count", 10))
        return;

    if (SettingsValues::to_bool(settings, "sorter_use_xlsx", false))
        main_window.aggregation_manager->_switch_to_next_aggregation();
    if (SettingsValues::to_bool(settings, "enabled", false) && relay_client) {
        // The pack goes on whether or not its code is on the disk yet; the
        // sorter acts on the pack, at its time.
        const bool coil = main_window.sorter_state != 0;
        main_window.sorter_state = coil ? 0 : 1;
        RelayWorker::Command command;
        command.address = coil ? sorter_coil : sorter_register;
        command.coil = coil;
        command.due = received + std::chrono::milliseconds(delay_setting(settings, "sorter_delay", 0));
        command.kind = Kind::Sorter;
        _schedule(command);
    }
    main_window.sorter_counter = 0;
}

void RelayActuators::_handle_stopline(bool code_valid)
{
    _handle_stopline(code_valid, Clock::now());
}

void RelayActuators::_handle_stopline(bool code_valid, Clock::time_point received)
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "stopline_enabled", false))
        return;
    if (code_valid) {
        main_window.bad_codes_counter = 0;
        return;
    }
    ++main_window.bad_codes_counter;
    if (main_window.bad_codes_counter < SettingsValues::to_int(settings, "stopline_bad_count", 5))
        return;

    RelayWorker::Command command;
    command.address = stopline_register;
    command.due = received + std::chrono::milliseconds(delay_setting(settings, "stopline_delay", 0));
    command.kind = Kind::LineStop;
    _schedule(command);
    main_window.is_paused = true;
    main_window.paused_by_stopline = true;
    main_window.bad_codes_counter = 0;
    main_window._add_event_to_table(QStringLiteral("Линия остановлена из-за брака"));
    main_window._update_button_styles();
}

void RelayActuators::_stop_line(const QString &event_text)
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "stopline_enabled", false))
        return;
    RelayWorker::Command command;
    command.address = stopline_register;
    command.due = Clock::now() + std::chrono::milliseconds(delay_setting(settings, "stopline_delay", 0));
    command.kind = Kind::LineStop;
    _schedule(command);
    main_window.is_paused = true;
    main_window.paused_by_stopline = true;
    main_window._add_event_to_table(event_text);
    main_window._update_button_styles();
}

void RelayActuators::_schedule_pulse(Clock::time_point due, qint64 duration_ms, int first_address,
                                     int second_address, Kind kind, const QString &code)
{
    RelayWorker::Command first;
    first.address = first_address;
    first.coil = false;
    first.due = due;
    first.kind = kind;
    first.code = code;
    first.id = _next_id();
    RelayWorker::Command second;
    second.address = second_address;
    second.coil = true;
    second.due = due + std::chrono::milliseconds(duration_ms);
    second.duration_ms = static_cast<int>(duration_ms);
    second.kind = kind == Kind::Rejector ? Kind::RejectorEnd : Kind::ColumnEnd;
    second.link = first.id;
    second.code = code;
    second.id = _next_id();
    if (relay_client && !_closed_at) {
        // Together: the worker must see the end before it sends the start,
        // to time the end from the start's answer.
        relay_client->post(std::vector<RelayWorker::Command>{first, second});
        _awaiting_results += 2;
        return;
    }
    _schedule(first);
    _schedule(second);
}

void RelayActuators::_schedule(RelayWorker::Command command)
{
    // After Stop's cut-off nothing of the batch is sent any more.
    if (_closed_at)
        return;
    if (command.id == 0)
        command.id = _next_id();
    if (relay_client) {
        relay_client->post(command);
        ++_awaiting_results;
        return;
    }
    _keep_without_client(command);
}

void RelayActuators::_keep_without_client(const RelayWorker::Command &command)
{
    // Insert after every command due at the same time or earlier.
    auto it = std::find_if(_pending.begin(), _pending.end(),
                           [&command](const RelayWorker::Command &c) { return c.due > command.due; });
    _pending.insert(it, command);
    _arm_timer();
}

void RelayActuators::_drop_due_commands()
{
    // Without a client a command drops out when it falls due; one handed
    // over by a connection of this batch leaves a pack unrejected or the line
    // running, which is said.
    const Clock::time_point now = Clock::now();
    while (!_pending.empty() && _pending.front().due <= now) {
        const RelayWorker::Command command = _pending.front();
        _pending.pop_front();
        if (!command.handed_over || _closed_at)
            continue;
        if (command.kind == Kind::Rejector)
            _report_given_up_pulse(command.code);
        if (command.kind == Kind::LineStop) {
            RelayWorker::Result result;
            result.command = command;
            result.status = RelayWorker::Status::Unacknowledged;
            _report_off_write(result);
        }
    }
    _arm_timer();
}

void RelayActuators::_arm_timer()
{
    if (_pending.empty()) {
        _timer.stop();
        return;
    }
    // Even a command due now waits for the event loop: a delay of 0 must not
    // end inside the handler that scheduled it.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(_pending.front().due - Clock::now()).count();
    _timer.start(static_cast<int>(std::clamp<qint64>(wait, 0, std::numeric_limits<int>::max())));
}
