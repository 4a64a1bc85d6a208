// SPDX-License-Identifier: MIT
#include "app/StationProcess.h"

#include <QApplication>

#include "app/AutoPilot.h"
#include "app/Capabilities.h"
#include "app/MainWindow.h"
#include "app/SingleInstanceLock.h"

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/syscall.h>
#endif
#ifdef Q_OS_WIN
#include <atomic>
#include <windows.h>
#endif

namespace {

// The base look of every widget of the process, dialogs and message boxes
// included; the main window adds its own looks on top.
const char *const application_style = R"(
QWidget { color: #000000; }
QLabel { color: #000000; }
QLineEdit { color: #000000; background-color: white; }
QTableWidget { color: #000000; }
QTableWidget::item { color: #000000; }
QPushButton { color: #000000; }
QCheckBox { color: #000000; }
QSpinBox { color: #000000; }
QComboBox { color: #000000; background-color: white; }
QGroupBox { color: #000000; }
)";

#ifdef Q_OS_UNIX
// SIGINT and SIGTERM end the event loop like closing the window does, so a
// station stopped from a console or a service manager still removes its lock
// file. The handler only writes a byte; the event loop does the rest.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(quit_pipe[1], &byte, 1);
}

void quit_on_signals(QApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quit_pipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}
#endif

#ifdef Q_OS_WIN
// The Windows counterpart of the signals above: Ctrl+C, Ctrl+Break and the
// closing of the console window end the event loop the same way. The handler
// runs on a thread of its own, so it only posts the quit.
std::atomic<QCoreApplication *> quitting_app{nullptr};
// Set once the lock file is gone: after a console close event Windows ends
// the process as soon as the handler returns, so the handler waits for it.
HANDLE cleaned_up = nullptr;

BOOL WINAPI on_console_event(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    if (QCoreApplication *app = quitting_app.load())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    if (type == CTRL_CLOSE_EVENT && cleaned_up)
        WaitForSingleObject(cleaned_up, 4500);
    return TRUE;
}

void quit_on_console_events(QApplication &app)
{
    quitting_app = &app;
    cleaned_up = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A process started in a group of its own ignores Ctrl+C until it asks
    // for it.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}
#endif

// The station is the line PC's own job: its window thread takes the camera's
// messages, schedules the rejector and acknowledges codes, and a compiler or
// a report tool beside it must not keep it waiting for a core (each wait was
// up to 10 ms, and a few in a row stalled the window 35-50 ms). Asked before
// any other thread exists, so that all the station's threads start with it;
// the relay's thread asks for more. Where the system refuses (an ordinary
// Linux user may not lower a nice value), the station runs as it is.
void raise_station_priority()
{
#ifdef Q_OS_LINUX
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -5);
#endif
#ifdef Q_OS_WIN
    SetPriorityClass(GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS);
#endif
}

} // namespace

namespace StationProcess {

int run(int argc, char *argv[])
{
    raise_station_priority();
    Capabilities::report_missing();

    SingleInstanceLock lock;
    if (!lock.acquire())
        return 1;

    int exit_code = 0;
    {
        QApplication app(argc, argv);
        app.setStyleSheet(QString::fromLatin1(application_style));
#ifdef Q_OS_UNIX
        quit_on_signals(app);
#endif
#ifdef Q_OS_WIN
        quit_on_console_events(app);
#endif
        MainWindow window;
        window.show();
        AutoPilot::install_from_environment(window);
        exit_code = app.exec();
#ifdef Q_OS_WIN
        quitting_app = nullptr;
#endif
    }
    lock.release();
#ifdef Q_OS_WIN
    if (cleaned_up)
        SetEvent(cleaned_up);
#endif
    return exit_code;
}

} // namespace StationProcess
