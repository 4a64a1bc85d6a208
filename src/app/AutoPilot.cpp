// SPDX-License-Identifier: MIT
#include "app/AutoPilot.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <algorithm>
#include <chrono>

#include "app/MainWindow.h"
#include "base/Console.h"
#include "devices/RelayActuators.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// Short enough to see a stall of a few tens of milliseconds, long enough to
// cost the event loop nothing worth measuring.
constexpr int stall_tick_ms = 10;
constexpr qint64 reported_stall_ms = 40;

void say(const QString &text)
{
    Console::print(QStringLiteral("autopilot: %1").arg(text));
}

} // namespace

void AutoPilot::install_from_environment(QWidget &window)
{
    if (!qEnvironmentVariableIsSet(variable_name))
        return;
    new AutoPilot(window, qEnvironmentVariable(variable_name));
}

AutoPilot::AutoPilot(QWidget &window, const QString &script) : QObject(&window), _window(window)
{
    _stall_timer.setTimerType(Qt::PreciseTimer);
    _stall_timer.setInterval(stall_tick_ms);
    connect(&_stall_timer, &QTimer::timeout, this, &AutoPilot::_on_stall_tick);
    _stall_clock.start();
    _restart_stall_clock();
    _stall_timer.start();
    // The window restores an interrupted batch while it is built; the first
    // turn of the loop is when an operator could use it.
    QTimer::singleShot(0, this, [] { say(QStringLiteral("ready")); });

    for (const QString &raw : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString step = raw.trimmed();
        if (step == QLatin1String("stdin")) {
#ifdef Q_OS_UNIX
            _stdin_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
            connect(_stdin_notifier, &QSocketNotifier::activated, this, &AutoPilot::_read_standard_input);
#else
            say(QStringLiteral("commands on standard input are not available on this platform"));
#endif
            continue;
        }
        const int equals = step.indexOf(QLatin1Char('='));
        bool ok = false;
        const int at_ms = equals > 0 ? step.mid(equals + 1).trimmed().toInt(&ok) : -1;
        if (!ok || at_ms < 0) {
            say(QStringLiteral("ignored step \"%1\"").arg(step));
            continue;
        }
        const QString command = step.left(equals).trimmed();
        QTimer::singleShot(at_ms, this, [this, command] {
            if (!run_command(command))
                say(QStringLiteral("unknown command \"%1\"").arg(command));
        });
    }
}

bool AutoPilot::run_command(const QString &command)
{
    if (command == QLatin1String("test"))
        _press("btn_test");
    else if (command == QLatin1String("start"))
        _press("btn_start");
    else if (command == QLatin1String("pause"))
        _press("btn_pause");
    else if (command == QLatin1String("stop"))
        _press("btn_stop");
    else if (command == QLatin1String("stall")) {
        say(QStringLiteral("max_stall_ms %1").arg(_max_stall_ms));
        _restart_stall_clock();
    } else if (command == QLatin1String("relay_late")) {
        _report_relay_lateness();
    } else if (command == QLatin1String("quit")) {
        say(QStringLiteral("quit"));
        QCoreApplication::quit();
    } else {
        return false;
    }
    return true;
}

void AutoPilot::_press(const char *object_name)
{
    auto *button = _window.findChild<QAbstractButton *>(QLatin1String(object_name));
    if (!button) {
        say(QStringLiteral("no button %1").arg(QLatin1String(object_name)));
        return;
    }
    say(QStringLiteral("pressing %1").arg(QLatin1String(object_name)));
    const auto pressed_at = std::chrono::steady_clock::now();
    button->click();
    say(QStringLiteral("pressed %1").arg(QLatin1String(object_name)));
    // What of the batch still reached the relay after СТОП was pressed
    // (Stop's own coils aside): by the relay thread's clock, against the
    // moment of the press as seen here, not as the handler takes it.
    auto *main_window = qobject_cast<MainWindow *>(&_window);
    if (main_window && qstrcmp(object_name, "btn_stop") == 0)
        say(QStringLiteral("relay_after_press %1").arg(main_window->relay_actuators->writes_since(pressed_at)));
    // Start and Stop work synchronously by design (connection tests, reports):
    // their time is not a stall of the running batch.
    _restart_stall_clock();
}

void AutoPilot::_report_relay_lateness()
{
    auto *main_window = qobject_cast<MainWindow *>(&_window);
    if (!main_window) {
        say(QStringLiteral("relay_late count 0"));
        return;
    }
    RelayActuators &relay = *main_window->relay_actuators;
    // The 99th percentile and the largest of a list, sorted here.
    const auto figures = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const double p99 = values.empty() ? 0.0 : values[std::min(values.size() - 1, values.size() * 99 / 100)];
        return QStringLiteral("%1 %2").arg(p99, 0, 'f', 2).arg(values.empty() ? 0.0 : values.back(), 0, 'f', 2);
    };
    const std::vector<double> late = relay.take_rejector_lateness();
    const std::vector<double> sorter = relay.take_sorter_lateness();
    const QStringList rejector = figures(late).split(QLatin1Char(' '));
    const QStringList sorting = figures(sorter).split(QLatin1Char(' '));
    say(QStringLiteral("relay_late count %1 p99_ms %2 max_ms %3 late_starts %4 given_up %5 "
                       "sorter_count %6 sorter_p99_ms %7 sorter_max_ms %8")
            .arg(late.size())
            .arg(rejector[0], rejector[1])
            .arg(relay.late_rejector_starts())
            .arg(relay.given_up_rejector_pulses())
            .arg(sorter.size())
            .arg(sorting[0], sorting[1]));
}

void AutoPilot::_restart_stall_clock()
{
    _last_tick_ms = _stall_clock.elapsed();
    _max_stall_ms = 0;
}

void AutoPilot::_on_stall_tick()
{
    const qint64 now = _stall_clock.elapsed();
    const qint64 stall = now - _last_tick_ms - stall_tick_ms;
    _max_stall_ms = std::max(_max_stall_ms, stall);
    _last_tick_ms = now;
    // Each long stall on its own line, so that its place among the handled
    // codes shows what the loop was doing.
    if (stall >= reported_stall_ms)
        say(QStringLiteral("stall %1 ms").arg(stall));
}

void AutoPilot::_read_standard_input()
{
#ifdef Q_OS_UNIX
    char chunk[4096];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
        // End of input: the driver has gone; the station goes on as it is.
        _stdin_notifier->setEnabled(false);
        return;
    }
    _stdin_buffer.append(chunk, int(got));
    int end;
    while ((end = _stdin_buffer.indexOf('\n')) >= 0) {
        const QString command = QString::fromUtf8(_stdin_buffer.left(end)).trimmed();
        _stdin_buffer.remove(0, end + 1);
        if (!command.isEmpty() && !run_command(command))
            say(QStringLiteral("unknown command \"%1\"").arg(command));
    }
#endif
}
