// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "devices/RelayWorker.h"

class MainWindow;

// The relay connection of a batch and the four line actuators it drives:
// rejector, light-and-sound column, sorter and line stop. The connection
// lives on its own thread (RelayWorker), which sends each command at its due
// time; the results come back here and are printed in the order the commands
// were dealt with, once the handler that scheduled them has returned.
//
// A camera code's actuations count their delays from the moment the camera
// reader received the message, not from when the window got to it, so a busy
// window does not move a pulse onto a later pack. What the relay cannot send
// in time is settled by the worker (see RelayWorker). Every rejector pulse the
// relay did not acknowledge in time is reported with its code, in the event
// log and on the console; an output the station wanted off and the relay has
// not confirmed is reported once, and again once it is off; a pulse that ended
// late names the packs that passed the rejector meanwhile.
class RelayActuators : public QObject
{
    Q_OBJECT
public:
    using Clock = RelayWorker::Clock;

    explicit RelayActuators(MainWindow &main_window);
    ~RelayActuators() override;

    RelayWorker *_connect_relay_on_start();
    // Closes the connection. After Stop's cut-off whatever Stop's coils have
    // not settled by now is given up (Stop has waited for them). Otherwise
    // (the settings dialog moving the relay) the old connection goes on in
    // the background with the ends of the pulses begun on it, and the work
    // not begun waits for the next connection.
    void _disconnect_relay_on_stop();
    // Waits for the relay's answer: for tests and tools, never on the
    // running batch's path.
    bool _send_relay_command(int address, int value = 1,
                             const QString &command_type = QStringLiteral("register"));
    // Sends the command at once without waiting for the relay's answer; its
    // console line follows when the relay has answered or failed.
    void _queue_relay_command(int address, int value = 1,
                              const QString &command_type = QStringLiteral("register"));
    // Sends the coils at once, in order, as one group: when the relay fails
    // one of them, the rest are not attempted (each would cost a time-out).
    // Also after the cut-off: these are Start's and Stop's own coils.
    // Each coil of the group is kept until the relay acknowledges it, and
    // tried whatever became of the others.
    struct CoilGroup
    {
        std::vector<quint64> ids;
        std::vector<int> addresses;
    };
    CoilGroup _queue_coil_group(const std::vector<int> &coils);
    // Waits, at most `bound_ms`, until the relay has acknowledged the
    // group's coils; returns the addresses it has not.
    QList<int> _wait_for_coils(const CoilGroup &group, int bound_ms);
    // A batch begins: nothing scheduled before it is kept.
    void _open_schedule();
    // Stop has been pressed: nothing of the batch scheduled so far, or
    // later, is sent; only coils queued as a group still go out, and the
    // ends of pulses under way that fall due within `stop_hold_ms` (the
    // group then follows them).
    void _close_schedule();

    // The actuations of a camera code count from `received`, the moment its
    // message arrived; the others count from now.
    void _activate_rejector();
    void _activate_rejector(const QString &code, Clock::time_point received);
    void _activate_siren();
    void _activate_siren(Clock::time_point received);
    void _handle_sorter();
    void _handle_sorter(Clock::time_point received);
    void _handle_stopline(bool code_valid);
    void _handle_stopline(bool code_valid, Clock::time_point received);
    // A code that passed, with its message's receipt: a pulse that ends late
    // may push its pack, which is then named.
    void _note_passed(const QString &code, Clock::time_point received);
    // A rejection that cannot be timed (its message waited unstamped): not
    // fired, the pack named.
    void _name_unfired_rejection(const QString &code);

    // Stops the line through the line-stop output, when it is enabled, as a
    // run of bad items does, and logs the event line: for packs that must
    // not keep flowing for another reason.
    void _stop_line(const QString &event_text);

    // Commands scheduled whose outcome has not been printed yet.
    int pending_commands() const;
    // How far a command may be late (the `late_tolerance` setting), as taken
    // at the last connect.
    std::chrono::milliseconds tolerance() const { return _tolerance; }

    // For the line benchmarks. How late each rejector write, and each sorter
    // write, left against its due time (ms), since the last call; at most
    // the latest 65,536 of each.
    std::vector<double> take_rejector_lateness() { return _rejector_lateness.take(); }
    std::vector<double> take_sorter_lateness() { return _sorter_lateness.take(); }
    // Rejector pulses begun later than the tolerance (never, by design), and
    // pulses given up, since the process began.
    int late_rejector_starts() const { return _late_rejector_starts; }
    int given_up_rejector_pulses() const { return _given_up_rejector_pulses; }
    // Writes that reached a connection at or after `since`, not counting
    // run control's coils nor the ends of pulses; of the last 256 writes.
    int writes_since(Clock::time_point since) const;
    // The outputs (by the address that switches them off) the station wanted
    // off whose off-write the relay has not acknowledged.
    QList<int> outputs_may_be_on() const { return QList<int>(_may_be_on.begin(), _may_be_on.end()); }

    std::unique_ptr<RelayWorker> relay_client;

    // How long the old connection of a settings change goes on trying its
    // kept off-writes once its queue is empty.
    static constexpr int retire_bound_ms = 5000;
    // How long Stop lets a pulse under way run to its end before its coils.
    static constexpr int stop_hold_ms = 1000;

private:
    using Kind = RelayWorker::Kind;

    void _schedule_pulse(Clock::time_point due, qint64 duration_ms, int first_address, int second_address,
                         Kind kind, const QString &code);
    void _schedule(RelayWorker::Command command);
    void _deliver_results();
    void _take_results(RelayWorker &worker);
    void _print_result(const RelayWorker::Result &result);
    void _report_given_up_pulse(const QString &code, const QString &reason = QString());
    void _report_off_write(const RelayWorker::Result &result);
    void _name_pushed_packs(Clock::time_point from, Clock::time_point until);
    void _keep_without_client(const RelayWorker::Command &command);
    void _drop_due_commands();
    void _arm_timer();
    quint64 _next_id() { return ++_last_id; }

    MainWindow &main_window;
    // Commands scheduled while there is no connection, kept until their due
    // time and then dropped; and the queue a connection handed over while the
    // settings dialog moves the relay, until the next one takes it.
    QTimer _timer;
    std::list<RelayWorker::Command> _pending;
    int _awaiting_results = 0;
    quint64 _last_id = 0;
    std::optional<Clock::time_point> _closed_at;
    Clock::time_point _stop_coils_due;
    std::chrono::milliseconds _tolerance{RelayWorker::default_tolerance_ms};

    // The latest figures, in a fixed room: a day-long batch must not grow it.
    class Lateness
    {
    public:
        void add(double ms);
        std::vector<double> take();

    private:
        std::vector<double> _values;
        std::size_t _next = 0;
    };
    Lateness _rejector_lateness;
    Lateness _sorter_lateness;
    int _late_rejector_starts = 0;
    int _given_up_rejector_pulses = 0;
    struct Write
    {
        Kind kind;
        Clock::time_point sent_at;
    };
    std::vector<Write> _recent_writes;
    std::size_t _recent_next = 0;
    // Connections replaced during the batch, ending their begun pulses.
    std::vector<std::unique_ptr<RelayWorker>> _retiring;
    std::set<int> _may_be_on;
    // The latest codes that passed, with their receipt; a fixed room.
    struct Passed
    {
        QString code;
        Clock::time_point received;
    };
    std::vector<Passed> _passed;
    std::size_t _passed_next = 0;
};
