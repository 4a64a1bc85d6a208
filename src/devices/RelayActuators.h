// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "devices/RelayWorker.h"

class MainWindow;

// The relay connection of a batch and the four line actuators it drives:
// rejector, light-and-sound column, sorter and line stop. The connection
// lives on its own thread (RelayWorker), which sends each command at its due
// time; the results come back here and are printed in the order the commands
// were attempted, once the handler that scheduled them has returned.
class RelayActuators : public QObject
{
    Q_OBJECT
public:
    using Clock = RelayWorker::Clock;

    explicit RelayActuators(MainWindow &main_window);
    ~RelayActuators() override;

    RelayWorker *_connect_relay_on_start();
    // Sends every command already due, then closes the connection; commands
    // due later are dropped, as they find no client.
    void _disconnect_relay_on_stop();
    // Waits for the relay's answer: for tests and tools, never on the
    // running batch's path.
    bool _send_relay_command(int address, int value = 1,
                             const QString &command_type = QStringLiteral("register"));
    // Sends the command at once without waiting for the relay's answer; its
    // console line follows when the relay has answered or failed.
    void _queue_relay_command(int address, int value = 1,
                              const QString &command_type = QStringLiteral("register"));
    // Stop has begun. Stop holds the window until the relay is disconnected,
    // so no scheduled command falls due in between: commands due from now on
    // are dropped, while those queued at once (the stop coils) still go out.
    void _close_schedule();

    void _activate_rejector();
    void _activate_siren();
    void _handle_sorter();
    void _handle_stopline(bool code_valid);
    // Stops the line through the line-stop output, when it is enabled, as a
    // run of bad items does, and logs the event line: for packs that must
    // not keep flowing for another reason.
    void _stop_line(const QString &event_text);

    // Commands scheduled whose outcome has not been printed yet.
    int pending_commands() const;
    // How late each rejector write left, against its due time (ms), since the
    // last call: for the line benchmark.
    std::vector<double> take_rejector_lateness();

    std::unique_ptr<RelayWorker> relay_client;

private:
    struct PendingCommand
    {
        Clock::time_point due;
        int address;
        bool coil;
    };

    void _schedule_command(qint64 delay_ms, int address, bool coil);
    void _schedule_command_at(Clock::time_point due, int address, bool coil);
    void _deliver_results();
    void _print_result(const RelayWorker::Result &result);
    void _drop_due_commands();
    void _arm_timer();

    MainWindow &main_window;
    // Commands scheduled while there is no connection, kept until their due
    // time so that a reconnection in the meantime still sends them.
    QTimer _timer;
    std::list<PendingCommand> _pending;
    int _awaiting_results = 0;
    std::optional<Clock::time_point> _closed_at;
    std::vector<double> _rejector_lateness_ms;
};
