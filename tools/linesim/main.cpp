// SPDX-License-Identifier: MIT
// The line simulator: a camera, a relay module and a hand scanner on this
// machine, for demonstrations, training and end-to-end tests of the station.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "LineSimulator.h"
#include "SimulatorOptions.h"
#include "StopSignals.h"
#include "base/Console.h"

// Runs the simulator from its command line until a stop request or the end of the set duration.
// The exit status is 2 for options that do not parse, 1 when the simulator cannot start, and 0
// after help or a normal stop.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("linesim"));
    qRegisterMetaType<CameraMessage>();

    SimulatorOptions options;
    QString help;
    const SimulatorOptions::Result parsed = SimulatorOptions::parse(app.arguments(), &options, &help);
    if (!parsed.first) {
        std::fprintf(stderr, "linesim: %s\nTry linesim --help.\n", qUtf8Printable(parsed.second));
        return 2;
    }
    if (!help.isEmpty()) {
        std::fputs(qUtf8Printable(help), stdout);
        return 0;
    }

    StopSignals stop_signals;
    QObject::connect(&stop_signals, &StopSignals::stop_requested, &app, &QCoreApplication::quit);

    LineSimulator simulator(options);
    const LineSimulator::Result started = simulator.start();
    if (!started.first) {
        std::fprintf(stderr, "linesim: %s\n", qUtf8Printable(started.second));
        return 1;
    }
    // A duration of zero or less sets no timer; 1.5 seconds becomes 1500 ms.
    if (options.duration_s > 0.0)
        QTimer::singleShot(qint64(options.duration_s * 1000.0), &app, &QCoreApplication::quit);

    app.exec();
    Console::print(QStringLiteral("stopping"));
    // Both ways of stopping only quit the event loop, so they meet here and finish runs once.
    simulator.finish();
    return 0;
}
