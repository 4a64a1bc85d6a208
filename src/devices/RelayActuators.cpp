// SPDX-License-Identifier: MIT
#include "devices/RelayActuators.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "aggregation/AggregationManager.h"
#include "app/Capabilities.h"
#include "storage/Console.h"
#include "app/MainWindow.h"
#include "processing/SettingsValues.h"

namespace {
constexpr int rejector_register = 1002;
constexpr int rejector_coil = 1018;
constexpr int siren_register = 1003;
constexpr int siren_coil = 1034;
constexpr int sorter_register = 1004;
constexpr int sorter_coil = 1050;
constexpr int stopline_register = 1005;

const QString register_type = QStringLiteral("register");
const QString coil_type = QStringLiteral("coil");

// A hand-edited file may hold a negative delay; it means "at once".
qint64 delay_setting(const SettingsMap &settings, const char *key, int fallback)
{
    return std::max(0, SettingsValues::to_int(settings, key, fallback));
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
    // The worker reports while it drains; this object must still be whole.
    if (relay_client)
        relay_client->stop();
    relay_client.reset();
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
    if (relay_client) {
        // A second connect without a disconnect replaces the connection
        // quietly; its commands not yet due go to the new one.
        for (const RelayWorker::Command &command : relay_client->stop())
            _pending.push_back(PendingCommand{command.due, command.address, command.coil});
        _deliver_results();
        _awaiting_results = 0;
        relay_client.reset();
    }
    _closed_at.reset();
    auto worker = std::make_unique<RelayWorker>(ip, port, [this] {
        QMetaObject::invokeMethod(this, &RelayActuators::_deliver_results, Qt::QueuedConnection);
    });
    QString error;
    const RelayWorker::ConnectStatus status = worker->start(&error);
    if (status == RelayWorker::ConnectStatus::NoClient) {
        worker->stop();
        const QString line = QStringLiteral("Ошибка подключения к реле: %1").arg(error);
        main_window._add_event_to_table(line);
        Console::print(line);
        return nullptr;
    }
    relay_client = std::move(worker);

    // Commands scheduled while there was no connection and not yet due go
    // out through this one.
    const Clock::time_point now = Clock::now();
    for (const PendingCommand &command : _pending) {
        if (command.due > now) {
            relay_client->post(command.address, 1, command.coil, command.due);
            ++_awaiting_results;
        }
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
    // Stop waits here for the commands already due, the stop coils among them.
    const std::vector<RelayWorker::Command> unsent = relay_client->stop();
    _deliver_results();
    for (const RelayWorker::Command &command : unsent)
        _pending.push_back(PendingCommand{command.due, command.address, command.coil});
    _awaiting_results = 0;
    relay_client.reset();
    _closed_at.reset();
    _arm_timer();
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
    const quint64 id = relay_client->post(address, value, command_type == coil_type, Clock::now());
    ++_awaiting_results;
    // Every command before it is bounded by the client's time-outs.
    relay_client->wait_for(id, 60000);
    bool acknowledged = false;
    for (const RelayWorker::Result &result : relay_client->take_results()) {
        --_awaiting_results;
        _print_result(result);
        if (result.command.id == id)
            acknowledged = result.status == RelayClient::WriteStatus::Acknowledged;
    }
    return acknowledged;
}

void RelayActuators::_queue_relay_command(int address, int value, const QString &command_type)
{
    if (!relay_client)
        return;
    if (command_type != register_type && command_type != coil_type) {
        Console::print(QStringLiteral("Неизвестный тип команды: %1").arg(command_type));
        return;
    }
    relay_client->post(address, value, command_type == coil_type, _closed_at.value_or(Clock::now()));
    ++_awaiting_results;
}

void RelayActuators::_close_schedule()
{
    _closed_at = Clock::now();
    if (relay_client)
        relay_client->close_schedule(*_closed_at);
}

int RelayActuators::pending_commands() const
{
    return static_cast<int>(_pending.size()) + _awaiting_results;
}

std::vector<double> RelayActuators::take_rejector_lateness()
{
    return std::exchange(_rejector_lateness_ms, {});
}

void RelayActuators::_deliver_results()
{
    if (!relay_client)
        return;
    for (const RelayWorker::Result &result : relay_client->take_results()) {
        --_awaiting_results;
        _print_result(result);
    }
}

void RelayActuators::_print_result(const RelayWorker::Result &result)
{
    const RelayWorker::Command &command = result.command;
    if (command.address == rejector_register || command.address == rejector_coil)
        _rejector_lateness_ms.push_back(
            std::chrono::duration<double, std::milli>(result.sent_at - command.due).count());
    const QString &type = command.coil ? coil_type : register_type;
    switch (result.status) {
    case RelayClient::WriteStatus::Acknowledged:
        Console::print(QStringLiteral("Команда отправлена на адрес %1 (тип: %2)").arg(command.address).arg(type));
        return;
    case RelayClient::WriteStatus::ErrorResponse:
        Console::print(QStringLiteral("Ошибка отправки команды на адрес %1 (тип: %2): %3")
                           .arg(command.address)
                           .arg(type, result.message));
        return;
    case RelayClient::WriteStatus::Failed:
        break;
    }
    Console::print(QStringLiteral("Ошибка отправки команды на реле: %1").arg(result.message));
}

void RelayActuators::_activate_rejector()
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "rejector_enabled", false))
        return;
    const qint64 delay = delay_setting(settings, "rejector_delay", 0);
    const qint64 duration = delay_setting(settings, "rejector_duration", 50);
    _schedule_command(delay, rejector_register, false);
    _schedule_command(delay + duration, rejector_coil, true);
}

void RelayActuators::_activate_siren()
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "enabled", false)
        || !SettingsValues::to_bool(settings, "siren_enabled", false))
        return;
    const qint64 delay = delay_setting(settings, "siren_delay", 0);
    const qint64 duration = delay_setting(settings, "siren_duration", 50);
    _schedule_command(delay, siren_register, false);
    _schedule_command(delay + duration, siren_coil, true);
}

void RelayActuators::_handle_sorter()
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
        const Clock::time_point due =
            Clock::now() + std::chrono::milliseconds(delay_setting(settings, "sorter_delay", 0));
        const bool coil = main_window.sorter_state != 0;
        main_window.sorter_state = coil ? 0 : 1;
        // The sorter passes the group on as saved: its command goes out once
        // the group's last code is on stable storage, at its due time when
        // the flush is quicker than the delay, else right after the flush.
        main_window._after_journalled([this, due, coil] {
            _schedule_command_at(due, coil ? sorter_coil : sorter_register, coil);
        });
    }
    main_window.sorter_counter = 0;
}

void RelayActuators::_handle_stopline(bool code_valid)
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

    _schedule_command(delay_setting(settings, "stopline_delay", 0), stopline_register, false);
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
    _schedule_command(delay_setting(settings, "stopline_delay", 0), stopline_register, false);
    main_window.is_paused = true;
    main_window.paused_by_stopline = true;
    main_window._add_event_to_table(event_text);
    main_window._update_button_styles();
}

void RelayActuators::_schedule_command(qint64 delay_ms, int address, bool coil)
{
    // Delays count from now, on the monotonic clock, whatever the UI thread
    // does next.
    _schedule_command_at(Clock::now() + std::chrono::milliseconds(delay_ms), address, coil);
}

void RelayActuators::_schedule_command_at(Clock::time_point due, int address, bool coil)
{
    if (relay_client) {
        relay_client->post(address, 1, coil, due);
        ++_awaiting_results;
        return;
    }
    // Insert after every command due at the same time or earlier.
    auto it = std::find_if(_pending.begin(), _pending.end(),
                           [due](const PendingCommand &c) { return c.due > due; });
    _pending.insert(it, PendingCommand{due, address, coil});
    _arm_timer();
}

void RelayActuators::_drop_due_commands()
{
    // Without a client a command drops out silently when it falls due.
    const Clock::time_point now = Clock::now();
    while (!_pending.empty() && _pending.front().due <= now)
        _pending.pop_front();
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
