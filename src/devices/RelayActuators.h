// SPDX-License-Identifier: MIT
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <list>
#include <memory>

#include "devices/RelayClient.h"

class MainWindow;

// The relay connection of a batch and the four line actuators it drives:
// rejector, light-and-sound column, sorter and line stop. Commands are sent
// from a single-shot timer on the UI thread after their delays.
class RelayActuators : public QObject
{
    Q_OBJECT
public:
    explicit RelayActuators(MainWindow &main_window);
    ~RelayActuators() override;

    RelayClient *_connect_relay_on_start();
    void _disconnect_relay_on_stop();
    bool _send_relay_command(int address, int value = 1,
                             const QString &command_type = QStringLiteral("register"));

    void _activate_rejector();
    void _activate_siren();
    void _handle_sorter();
    void _handle_stopline(bool code_valid);

    // Commands scheduled and not yet due.
    int pending_commands() const { return static_cast<int>(_pending.size()); }

    std::unique_ptr<RelayClient> relay_client;

private:
    struct PendingCommand
    {
        qint64 due_ms;
        int address;
        QString command_type;
    };

    void _schedule_command(qint64 delay_ms, int address, const QString &command_type);
    void _send_due_commands();
    void _arm_timer();

    MainWindow &main_window;
    QTimer _timer;
    QElapsedTimer _clock;
    // Ordered by due time; commands due at the same moment keep the order in
    // which they were scheduled.
    std::list<PendingCommand> _pending;
};
