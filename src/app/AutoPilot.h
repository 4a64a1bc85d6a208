// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;
class QWidget;

// Presses the window's control buttons without an operator, for the demo run,
// the end-to-end test and the line benchmark. It acts only when the variable
// TESSARIN_AUTOPILOT is set; a station started without it never sees one.
//
// The variable holds steps separated by ";": "command=ms" runs the command that
// many milliseconds after the window is shown, and "stdin" also takes one
// command per line from standard input (POSIX only). Commands: test, start,
// pause, stop (press that button, exactly as a click would), stall (print and
// reset the longest event-loop stall seen since the last start, stop or
// stall), relay_late (print how late the rejector writes since the last
// relay_late left against their due times: count, 99th percentile and
// maximum in ms; then the rejector pulses begun later than the tolerance and
// those given up since the start, and the sorter writes' count, 99th
// percentile and maximum lateness), quit (end the process like closing the
// window). After pressing СТОП it prints how many of the batch's relay writes
// (Stop's own coils aside) went out after the press ("relay_after_press N").
// Once the window is up, with whatever a journal left behind brought back,
// and its event loop turns, it prints "ready".
// Example: TESSARIN_AUTOPILOT="start=2000;stop=12000;quit=14000"
class AutoPilot : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *variable_name = "TESSARIN_AUTOPILOT";

    // Reads the variable and, when it is set, gives the window an autopilot.
    static void install_from_environment(QWidget &window);

    AutoPilot(QWidget &window, const QString &script);

    // Runs one command; false for a command it does not know.
    bool run_command(const QString &command);

private:
    void _press(const char *object_name);
    void _on_stall_tick();
    void _report_relay_lateness();
    void _restart_stall_clock();
    void _read_standard_input();

    QWidget &_window;
    QTimer _stall_timer;
    QElapsedTimer _stall_clock;
    qint64 _last_tick_ms = 0;
    qint64 _max_stall_ms = 0;
    QSocketNotifier *_stdin_notifier = nullptr;
    QByteArray _stdin_buffer;
};
