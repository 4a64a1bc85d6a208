// SPDX-License-Identifier: MIT
#include "devices/RelayActuators.h"

#include <algorithm>
#include <limits>

#include "aggregation/AggregationManager.h"
#include "app/Capabilities.h"
#include "app/Console.h"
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
    connect(&_timer, &QTimer::timeout, this, &RelayActuators::_send_due_commands);
    _clock.start();
}

RelayActuators::~RelayActuators() = default;

RelayClient *RelayActuators::_connect_relay_on_start()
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
    QString error;
    std::unique_ptr<RelayClient> client = RelayClient::create(ip, port, &error);
    if (!client) {
        const QString line = QStringLiteral("Ошибка подключения к реле: %1").arg(error);
        main_window._add_event_to_table(line);
        Console::print(line);
        return nullptr;
    }
    relay_client = std::move(client);

    if (relay_client->connect()) {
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
    relay_client->close();
    main_window._add_event_to_table(QStringLiteral("Подключение к реле закрыто"));
    relay_client.reset();
}

bool RelayActuators::_send_relay_command(int address, int value, const QString &command_type)
{
    if (!relay_client)
        return false;

    RelayClient::WriteResult result;
    if (command_type == register_type) {
        result = relay_client->write_register(address, value);
    } else if (command_type == coil_type) {
        result = relay_client->write_coil(address, value != 0);
    } else {
        Console::print(QStringLiteral("Неизвестный тип команды: %1").arg(command_type));
        return false;
    }

    switch (result.status) {
    case RelayClient::WriteStatus::Acknowledged:
        Console::print(QStringLiteral("Команда отправлена на адрес %1 (тип: %2)")
                           .arg(address)
                           .arg(command_type));
        return true;
    case RelayClient::WriteStatus::ErrorResponse:
        Console::print(QStringLiteral("Ошибка отправки команды на адрес %1 (тип: %2): %3")
                           .arg(address)
                           .arg(command_type, result.message));
        return false;
    case RelayClient::WriteStatus::Failed:
        break;
    }
    Console::print(QStringLiteral("Ошибка отправки команды на реле: %1").arg(result.message));
    return false;
}

void RelayActuators::_activate_rejector()
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "rejector_enabled", false))
        return;
    const qint64 delay = delay_setting(settings, "rejector_delay", 0);
    const qint64 duration = delay_setting(settings, "rejector_duration", 50);
    _schedule_command(delay, rejector_register, register_type);
    _schedule_command(delay + duration, rejector_coil, coil_type);
}

void RelayActuators::_activate_siren()
{
    const SettingsMap &settings = main_window.relay_settings;
    if (!SettingsValues::to_bool(settings, "enabled", false)
        || !SettingsValues::to_bool(settings, "siren_enabled", false))
        return;
    const qint64 delay = delay_setting(settings, "siren_delay", 0);
    const qint64 duration = delay_setting(settings, "siren_duration", 50);
    _schedule_command(delay, siren_register, register_type);
    _schedule_command(delay + duration, siren_coil, coil_type);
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
        const qint64 delay = delay_setting(settings, "sorter_delay", 0);
        if (main_window.sorter_state == 0) {
            _schedule_command(delay, sorter_register, register_type);
            main_window.sorter_state = 1;
        } else {
            _schedule_command(delay, sorter_coil, coil_type);
            main_window.sorter_state = 0;
        }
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

    _schedule_command(delay_setting(settings, "stopline_delay", 0), stopline_register,
                      register_type);
    main_window.is_paused = true;
    main_window.paused_by_stopline = true;
    main_window.bad_codes_counter = 0;
    main_window._add_event_to_table(QStringLiteral("Линия остановлена из-за брака"));
    main_window._update_button_styles();
}

void RelayActuators::_schedule_command(qint64 delay_ms, int address, const QString &command_type)
{
    const qint64 due = _clock.elapsed() + delay_ms;
    // Insert after every command due at the same time or earlier.
    auto it = std::find_if(_pending.begin(), _pending.end(),
                           [due](const PendingCommand &c) { return c.due_ms > due; });
    _pending.insert(it, PendingCommand{due, address, command_type});
    _arm_timer();
}

void RelayActuators::_send_due_commands()
{
    // Sending blocks; commands that fall due meanwhile go out in the same pass.
    while (!_pending.empty() && _pending.front().due_ms <= _clock.elapsed()) {
        const PendingCommand command = _pending.front();
        _pending.pop_front();
        _send_relay_command(command.address, 1, command.command_type);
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
    // send inside the handler that scheduled it.
    const qint64 wait = std::clamp<qint64>(_pending.front().due_ms - _clock.elapsed(), 0,
                                           std::numeric_limits<int>::max());
    _timer.start(static_cast<int>(wait));
}
