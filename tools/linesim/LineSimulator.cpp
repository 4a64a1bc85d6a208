// SPDX-License-Identifier: MIT
#include "LineSimulator.h"

#include <QCoreApplication>

#include "CameraServer.h"
#include "RelayServer.h"
#include "ScannerPty.h"
#include "base/Console.h"

// The clock starts here, before start() builds the relay, because RelayServer keeps its own copy
// of it. Both copies count from the same moment, so outage times worked out here mean the same to
// the relay.
LineSimulator::LineSimulator(const SimulatorOptions &options, QObject *parent)
    : QObject(parent), _options(options), _generator(options.generator)
{
    _clock.start();
}

// finish() does its work once, so a caller that has already finished the run gets no second
// summary.
LineSimulator::~LineSimulator()
{
    finish();
}

QString LineSimulator::_visible(const QString &text)
{
    QString out = text;
    // Backslashes go first; otherwise those added for the control characters would be doubled in
    // turn. A line feed prints as \n, while a typed backslash followed by n prints as \\n. Other
    // control characters, such as the 0x1d of a GS1 code, pass unchanged.
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    out.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    out.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    return out;
}

// Opens the write log, the camera, the relay and the scanner in that order and returns at the
// first failure, with the name of the part in front of the reason for all but the log. The log
// comes first so that a bad path is reported before any port is taken.
LineSimulator::Result LineSimulator::start()
{
    if (!_options.write_log_path.isEmpty()) {
        const WriteLog::Result opened = _write_log.open(_options.write_log_path);
        if (!opened.first)
            return opened;
    }

    CameraSettings camera_settings;
    camera_settings.separator = _options.separator;
    camera_settings.terminator = _options.terminator;
    camera_settings.rate = _options.rate;
    camera_settings.terminated = _options.terminated;
    camera_settings.count = _options.count;
    camera_settings.connect_delay_ms = _options.connect_delay_ms;
    _camera = std::make_unique<CameraServer>(_generator, camera_settings);
    const CameraServer::Result camera = _camera->listen(_options.listen_address, _options.camera_port);
    if (!camera.first)
        return {false, QStringLiteral("camera: %1").arg(camera.second)};
    connect(_camera.get(), &CameraServer::message_sent, this, [this](const CameraMessage &message) {
        // The flag lets the outage be set once per run; later messages leave its window alone.
        if (!_outage_planned && _options.outage_s > 0.0 && _relay) {
            // The outage counts from the first message, when the batch runs.
            _outage_planned = true;
            // Seconds become whole milliseconds on the shared clock. A first message at 1200 ms,
            // with an outage after 2 s lasting 3 s, gives a window from 3200 to 6200 ms.
            const qint64 from_ms = _clock.elapsed() + qint64(_options.outage_after_s * 1000);
            const qint64 until_ms = from_ms + qint64(_options.outage_s * 1000);
            _relay->set_outage(from_ms, until_ms);
            Console::print(QStringLiteral("relay: silent from +%1 ms to +%2 ms").arg(from_ms).arg(until_ms));
        }
        _summary.record_message(message);
        if (!_options.quiet) {
            const QString kind = message.defect == DefectKind::None
                                     ? QString()
                                     : QStringLiteral(" [%1]").arg(defect_kind_name(message.defect));
            // Both texts go into one arg() call, which fills the places in a single pass. A
            // percent sign followed by a digit in a code or separator is therefore printed as it
            // stands and not taken for a place to fill.
            Console::print(QStringLiteral("camera: sent%1 %2")
                               .arg(kind, _visible(message.codes.join(_options.separator))));
        }
    });
    connect(_camera.get(), &CameraServer::client_connected, this, [this](const QString &peer) {
        if (!_options.quiet)
            Console::print(QStringLiteral("camera: station connected from %1").arg(peer));
    });
    connect(_camera.get(), &CameraServer::client_disconnected, this, [this](const QString &peer) {
        if (!_options.quiet)
            Console::print(QStringLiteral("camera: station disconnected (%1)").arg(peer));
    });
    connect(_camera.get(), &CameraServer::sending_finished, this, [](const QString &reason) {
        Console::print(QStringLiteral("camera: sending stopped: %1").arg(reason));
    });

    _relay = std::make_unique<RelayServer>(_options.relay_mode, _clock);
    // The relay emits from its serving thread while this object lives in another, so Qt queues the
    // call and _on_write() runs on this object's thread. The summary and the log therefore need no
    // lock. The connections are made before start(), since the serving thread may emit as soon as
    // it runs.
    connect(_relay.get(), &RelayServer::write_received, this, &LineSimulator::_on_write);
    // A lost write is printed but reaches neither the summary nor the write log, because the relay
    // emits write_lost in place of write_received.
    connect(_relay.get(), &RelayServer::write_lost, this, [](qint64 elapsed_ms, int function, int address, int value) {
        Console::print(
            QStringLiteral("relay: +%1 ms fc%2 %3 = %4 lost").arg(elapsed_ms).arg(function).arg(address).arg(value));
    });
    _relay->set_lose_every(_options.lose_every);
    connect(_relay.get(), &RelayServer::client_connected, this, [this](const QString &peer) {
        if (!_options.quiet)
            Console::print(QStringLiteral("relay: station connected from %1").arg(peer));
    });
    connect(_relay.get(), &RelayServer::client_disconnected, this, [this](const QString &peer) {
        if (!_options.quiet)
            Console::print(QStringLiteral("relay: station disconnected (%1)").arg(peer));
    });
    const RelayServer::Result relay = _relay->start(_options.listen_address, _options.relay_port);
    if (!relay.first)
        return {false, QStringLiteral("relay: %1").arg(relay.second)};

    const QString terminator = _options.terminated
                                   ? QStringLiteral("terminator \"%1\"").arg(_visible(_options.terminator))
                                   : QStringLiteral("no terminator");
    const QString rate = _options.rate > 0.0 ? QStringLiteral("%1 messages/s").arg(_options.rate)
                                             : QStringLiteral("flooding");
    // The ports are asked from the servers and not taken from the options, so the line shows what
    // they report after opening. The three free texts share the last arg() call, so a percent sign
    // in the separator cannot disturb the others.
    Console::print(QStringLiteral("camera listening on %1:%2 (separator \"%3\", %4, %5)")
                       .arg(_options.listen_address)
                       .arg(_camera->port())
                       .arg(_visible(_options.separator), terminator, rate));
    Console::print(QStringLiteral("relay listening on %1:%2 (unit 1, mode %3)")
                       .arg(_options.listen_address)
                       .arg(_relay->port())
                       .arg(SimulatorOptions::relay_mode_name(_options.relay_mode)));

    if (_options.scanner) {
        // A platform without the scanner device does not stop the run, but a device that fails to
        // open does.
        if (!ScannerPty::available()) {
            Console::print(QStringLiteral("scanner: not available on this platform; running without it"));
        } else {
            _scanner = std::make_unique<ScannerPty>();
            const ScannerPty::Result opened = _scanner->open(_options.scanner_link);
            if (!opened.first)
                return {false, QStringLiteral("scanner: %1").arg(opened.second)};
            connect(_scanner.get(), &ScannerPty::line_sent, this, [this](const QString &line) {
                _summary.record_scanner_line();
                if (!_options.quiet)
                    Console::print(QStringLiteral("scanner: sent %1").arg(line));
            });
            connect(_scanner.get(), &ScannerPty::line_dropped, this, [](const QString &line, const QString &reason) {
                Console::print(QStringLiteral("scanner: dropped %1: %2").arg(line, reason));
            });
            if (!_options.scanner_link.isEmpty())
                Console::print(QStringLiteral("scanner link %1").arg(_options.scanner_link));
            // Failing to read standard input is reported and start() still succeeds; the device
            // stays open and its path is printed below.
            const ScannerPty::Result forwarding = _scanner->forward_standard_input();
            if (forwarding.first)
                Console::print(QStringLiteral("scanner: type a code and press Enter to scan it"));
            else
                Console::print(QStringLiteral("scanner: lines are not read: %1").arg(forwarding.second));
            // The path ends its line, so a script can take it as it stands.
            Console::print(QStringLiteral("scanner device %1").arg(_scanner->device_path()));
        }
    }
    // Scripts wait for this line before they start the station.
    Console::print(QStringLiteral("linesim ready"));
    return {true, QString()};
}

// elapsed_ms was taken when the relay received the write, so waiting in this thread's queue does
// not shift the logged time. The line is printed in quiet mode too. Writes that the relay leaves
// unanswered in an outage, or answers with an exception, arrive here as well.
void LineSimulator::_on_write(qint64 elapsed_ms, int function, int address, int value)
{
    _summary.record_write(function, address);
    _write_log.append(elapsed_ms, function, address, value);
    Console::print(QStringLiteral("relay: +%1 ms fc%2 %3 = %4").arg(elapsed_ms).arg(function).arg(address).arg(value));
}

void LineSimulator::finish()
{
    if (_finished)
        return;
    _finished = true;
    // Stopping joins the serving thread, so no further write can be queued after this. Delivering
    // the queued events any earlier could miss the last ones.
    if (_relay)
        _relay->stop();
    // Writes that the relay thread received just before it stopped are still
    // queued for this thread; count them before summing up.
    QCoreApplication::sendPostedEvents(this);
    Console::print(QStringLiteral("summary:"));
    for (const QString &line : _summary.lines())
        Console::print(line);
    // There is no relay if start() failed before making it. Its counters belong to the serving
    // thread and may be read here because stop() has already joined that thread.
    if (_relay) {
        Console::print(QStringLiteral("outputs_left_on: %1").arg(_relay->outputs_left_on()));
        Console::print(QStringLiteral("pulse_on_ms_min: %1").arg(_relay->pulse_on_ms_min()));
        Console::print(QStringLiteral("rejector_pulses: %1").arg(_relay->rejector_pulses()));
        Console::print(QStringLiteral("relay_requests_lost: %1").arg(_relay->requests_lost()));
    }
}
