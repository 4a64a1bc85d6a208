// SPDX-License-Identifier: MIT
#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

#include "BenchSupport.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

// One batch of the real station against the line simulator on loopback: a
// simulator, a station in its own application directory, СТАРТ, the camera
// sending `messages` at `rate`; the caller decides when to press СТОП. What
// both programs print is counted as it arrives. With a capture server, the
// EPCIS feed sends the batch to it.
class LineBatch
{
public:
    struct Options
    {
        double rate = 50;
        qint64 messages = 400;
        double defect_share = 0.02;
        QString relay_mode = QStringLiteral("normal"); // or "silent", "exception"
        // "AFTER:SECONDS": the relay answers nothing for SECONDS from AFTER
        // seconds after the camera's first message (linesim --relay-outage).
        QString relay_outage;
        // Every Nth write request lost on the wire (linesim --relay-lose).
        int relay_lose = 0;
        int rejector_delay = 0;
        int rejector_duration = 50;
        // Accepted codes per sorter group; 0 leaves the sorter off.
        int sorter_count = 0;
        // Preloaded into the station with its setting, when both are set.
        QString preload_library;
        QString slow_flush; // "MS:EVERY"
        // The EPCIS feed on, to a capture server on loopback (this script,
        // tests/epcis/capture_server.py); the camera then sends GS1 codes.
        QString capture_server;
    };

    explicit LineBatch(const Options &options) : _options(options) { _clock.start(); }

    ~LineBatch()
    {
        for (QProcess *process : {&station, &simulator, &capture}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    bool start()
    {
        if (!_dir.isValid())
            return false;
#ifdef Q_OS_UNIX
        // The folder of the batch before, removed just now, is still being
        // freed on the disk; its metadata would be committed together with
        // this batch's first journal flushes and show up as their stall.
        ::sync();
#endif
        const QString bin = QCoreApplication::applicationDirPath();
        const QString app = _dir.path();
        QString epcis_section;
        if (!_options.capture_server.isEmpty()) {
            // Answers 202 with a capture job, as a repository does.
            const QString port_file = app + QStringLiteral("/capture.port");
            capture.start(QStringLiteral("/usr/bin/python3"),
                          {_options.capture_server, QStringLiteral("--port-file"), port_file, QStringLiteral("--store"),
                           app + QStringLiteral("/capture"), QStringLiteral("--watch-stdin")});
            if (!BenchSupport::wait_until([&port_file] { return QFile::exists(port_file); }, 10000))
                return false;
            QFile port(port_file);
            if (!port.open(QIODevice::ReadOnly))
                return false;
            epcis_section = QStringLiteral("[EPCIS]\nenabled = True\ntransport = http\nurl = http://127.0.0.1:%1\n"
                                           "read_point = urn:epc:id:sgln:4607012.00001.0\n\n")
                                .arg(port.readAll().trimmed().toInt());
        }
        _on_lines(simulator, _simulator_buffer, [this](const QByteArray &line) { _on_simulator_line(line); });
        QStringList arguments{QStringLiteral("--camera-port"), QStringLiteral("0"), QStringLiteral("--relay-port"),
                              QStringLiteral("0"), QStringLiteral("--no-scanner"), QStringLiteral("--rate"),
                              QString::number(_options.rate), QStringLiteral("--count"),
                              QString::number(_options.messages), QStringLiteral("--defect-share"),
                              QString::number(_options.defect_share), QStringLiteral("--defects"),
                              QStringLiteral("length,jtin"), QStringLiteral("--relay-mode"), _options.relay_mode};
        if (!_options.relay_outage.isEmpty())
            arguments << QStringLiteral("--relay-outage") << _options.relay_outage;
        if (_options.relay_lose > 0)
            arguments << QStringLiteral("--relay-lose") << QString::number(_options.relay_lose);
        if (!epcis_section.isEmpty())
            arguments << QStringLiteral("--gs1") << QStringLiteral("--product-number") << kGs1Product;
        simulator.start(bin + QStringLiteral("/linesim"), arguments);
        if (!BenchSupport::wait_until([this] { return _camera_port > 0 && _relay_port > 0 && _ready; }, 10000))
            return false;

        QFile settings(app + QStringLiteral("/settings.ini"));
        if (!settings.open(QIODevice::WriteOnly))
            return false;
        // Only what a line needs for the measure: camera, relay with the
        // rejector; auto-check and the line stop off so the stream cannot
        // learn a defect or pause the batch.
        settings.write(QStringLiteral(
                           "[TCP_Camera]\nenabled = True\nip = 127.0.0.1\nport = %1\nseparator = ~\nterminator = |\n\n"
                           "[COM_Scanner]\nenabled = False\nport = none\nbaudrate = 115200\n\n"
                           "[Network_Relay]\nenabled = True\nip = 127.0.0.1\nport = %2\n"
                           "rejector_enabled = True\nrejector_delay = %5\nrejector_duration = %4\n"
                           "siren_enabled = False\nsorter_enabled = %6\nsorter_count = %7\nsorter_delay = 0\n"
                           "stopline_enabled = False\n\n"
                           "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\n"
                           "jtin_value = %8\nauto_check = False\nnoread_enabled = True\n"
                           "noread_value = NoRead\nbarcode_count_enabled = True\nbarcode_count_value = 1\n"
                           "duplicates_check = True\n\n"
                           "[Folders]\ntasks = %3/Задания\nreports = %3/Отчеты\narchive = %3/Архив\n\n"
                           "[Report]\ntxt = False\ncsv = True\njson = False\nxlsx = False\n\n")
                           .arg(_camera_port)
                           .arg(_relay_port)
                           .arg(app)
                           .arg(_options.rejector_duration)
                           .arg(_options.rejector_delay)
                           .arg(_options.sorter_count > 0 ? QStringLiteral("True") : QStringLiteral("False"))
                           .arg(std::max(_options.sorter_count, 1))
                           .arg(epcis_section.isEmpty() ? QStringLiteral("04000000000000") : kGs1Product)
                           .toUtf8());
        settings.write(epcis_section.toUtf8());
        settings.close();
        if (!_launch_station())
            return false;
        station.write("start\n");
        return BenchSupport::wait_until([this] { return _started; }, 30000);
    }

    // Asks for the stall and rejector figures, then ends the station the way
    // a power cut would, its journal left behind, and starts it again in the
    // same folders. recover_duration_ms: from the new process's start until
    // its window is up with the batch brought back. Then СТАРТ takes the batch
    // up again, so that stop() ends the whole of it.
    bool kill_and_recover()
    {
        max_stall_ms = -1;
        _relay_late_seen = false;
        station.write("stall\nrelay_late\n");
        if (!BenchSupport::wait_until([this] { return max_stall_ms >= 0 && _relay_late_seen; }, 30000))
            return false;
        station.kill();
        station.waitForFinished(10000);
        _station_buffer.clear();
        _started = false;
        _window_ready = false;
        const qint64 begun = _clock.elapsed();
        if (!_launch_station())
            return false;
        if (!BenchSupport::wait_until([this] { return _window_ready; }, 600000))
            return false;
        recover_duration_ms = _clock.elapsed() - begun;
        station.write("start\n");
        return BenchSupport::wait_until([this] { return _started; }, 600000);
    }

    // Asks for the stall and rejector figures (kept from kill_and_recover()
    // when it ran: the start-up's own stalls are not the batch's), presses
    // СТОП and ends both programs.
    bool stop()
    {
        station.write(recover_duration_ms < 0 ? "stall\nrelay_late\nstop\n" : "stop\n");
        if (!BenchSupport::wait_until([this] { return _stopped; }, 600000))
            return false;
        stop_duration_ms = _clock.elapsed() - _stop_pressed_at;
        // The feed sends the batch's last documents after СТОП.
        if (!_options.capture_server.isEmpty()) {
            const QString outbox = _dir.path() + QStringLiteral("/EPCIS/Исходящие");
            BenchSupport::wait_until([&outbox] { return QDir(outbox).isEmpty(QDir::Files); }, 60000);
        }
        station.write("quit\n");
        station.waitForFinished(30000);
        simulator.terminate();
        simulator.waitForFinished(10000);
        return true;
    }

    // From a code's acknowledgement ("валидность: да") to the capture
    // server's acceptance of the document that commissions it, over every
    // acknowledged code; and the acknowledged codes the server never got.
    struct Delivery
    {
        std::vector<double> lags_ms;
        qint64 missing = 0;
    };
    Delivery epcis_delivery() const
    {
        Delivery delivery;
        QHash<QString, double> accepted_at;
        QFile log(_dir.path() + QStringLiteral("/capture/log.jsonl"));
        if (!log.open(QIODevice::ReadOnly))
            return delivery;
        for (const QByteArray &line : log.readAll().split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (!entry.value(QStringLiteral("accepted")).toBool())
                continue;
            QFile document(entry.value(QStringLiteral("file")).toString());
            if (!document.open(QIODevice::ReadOnly))
                continue;
            const double at_ms = entry.value(QStringLiteral("time")).toDouble() * 1000.0;
            const QJsonArray events = QJsonDocument::fromJson(document.readAll())
                                          .object()
                                          .value(QStringLiteral("epcisBody"))
                                          .toObject()
                                          .value(QStringLiteral("eventList"))
                                          .toArray();
            for (const QJsonValue &event : events) {
                if (event.toObject().value(QStringLiteral("bizStep")).toString() != QLatin1String("commissioning"))
                    continue;
                for (const QJsonValue &epc : event.toObject().value(QStringLiteral("epcList")).toArray())
                    if (!accepted_at.contains(epc.toString()))
                        accepted_at.insert(epc.toString(), at_ms);
            }
        }
        for (auto it = _acknowledged_at.cbegin(); it != _acknowledged_at.cend(); ++it) {
            const auto accepted = accepted_at.constFind(it.key());
            if (accepted == accepted_at.cend())
                ++delivery.missing;
            else
                delivery.lags_ms.push_back(*accepted - double(it.value()));
        }
        return delivery;
    }

    qint64 sent = 0;
    qint64 handled = 0;
    qint64 accepted = 0;
    qint64 rejected = 0;
    qint64 max_stall_ms = -1;
    double reject_late_p99_ms = -1;
    double reject_late_max_ms = -1;
    // Rejector pulses begun later than the tolerance, and pulses given up,
    // by the station's own account; the sorter's lateness.
    qint64 late_rejector_starts = -1;
    qint64 given_up_pulses = -1;
    double sorter_late_p99_ms = -1;
    double sorter_late_max_ms = -1;
    qint64 sorter_writes = -1;
    // The batch's relay writes that went out after СТОП was pressed.
    qint64 writes_after_press = -1;
    // The station's lines naming a pack that may have passed unrejected.
    qint64 pack_lines = 0;
    // The relay's account when the simulator ended: the outputs still on,
    // the shortest rejector pulse (ms), the rejector pulses it began.
    qint64 outputs_left_on = -1;
    qint64 pulse_on_ms_min = -1;
    qint64 rejector_pulses = -1;
    // Bad packs the relay did not push that no line of the station names.
    qint64 unnamed_missed_packs() const
    {
        return std::max<qint64>(0, rejected - rejector_pulses - pack_lines);
    }
    qint64 stop_duration_ms = 0;
    qint64 recover_duration_ms = -1;
    bool sending_done = false;
    std::vector<double> latencies_ms;
    // Every write the relay received, in order: the address, negative for
    // a register, positive for a coil.
    QList<int> relay_writes;
    // The station's console lines about relay commands, in order.
    QList<QByteArray> relay_lines;
    // Called with each stall line of the station's autopilot.
    std::function<void(const QByteArray &)> on_stall;
    QProcess simulator;
    QProcess station;
    QProcess capture;

    // A GTIN with its check digit, so that the feed exports the codes.
    static inline const QString kGs1Product = QStringLiteral("04607012345677");

private:
    bool _launch_station()
    {
        const QString app = _dir.path();
        const QString bin = QCoreApplication::applicationDirPath();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARIN_APP_DIR"), app);
        env.insert(QStringLiteral("TMPDIR"), app);
        env.insert(QStringLiteral("TESSARIN_AUTOPILOT"), QStringLiteral("stdin"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (!_options.preload_library.isEmpty() && !_options.slow_flush.isEmpty()) {
            env.insert(QStringLiteral("LD_PRELOAD"), _options.preload_library);
            env.insert(QStringLiteral("TESSARIN_SLOW_FLUSH"), _options.slow_flush);
        }
        station.setProcessEnvironment(env);
        station.setProcessChannelMode(QProcess::MergedChannels);
        if (!_station_connected) {
            _on_lines(station, _station_buffer, [this](const QByteArray &line) { _on_station_line(line); });
            _station_connected = true;
        }
        station.start(bin + QStringLiteral("/tessarin"), {});
        return station.waitForStarted(10000);
    }

    // Calls back once per complete line of a child's output.
    static void _on_lines(QProcess &process, QByteArray &buffer,
                          const std::function<void(const QByteArray &)> &handle)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&process, &buffer, handle] {
            buffer += process.readAllStandardOutput();
            // One cut per read, not per line: cutting each line off the
            // front moved the rest of the read every time, and a benchmark
            // that fell behind got reads of thousands of lines, spent whole
            // cores on them and so slowed the station it measures.
            qsizetype start = 0;
            qsizetype end;
            while ((end = buffer.indexOf('\n', start)) >= 0) {
                handle(buffer.mid(start, end - start));
                start = end + 1;
            }
            buffer.remove(0, start);
        });
    }

    void _on_simulator_line(const QByteArray &line)
    {
        static const QRegularExpression write_line(QStringLiteral("^relay: \\+\\d+ ms fc(\\d+) (\\d+) = \\d+$"));
        const qint64 now = _clock.elapsed();
        if (line.startsWith("camera: sent ")) {
            ++sent;
            if (line.startsWith("camera: sent ["))
                _bad_sent_at.push_back(now);
        } else if (line.startsWith("relay: +")) {
            const auto match = write_line.match(QString::fromUtf8(line));
            if (match.hasMatch()) {
                const int address = match.captured(2).toInt();
                relay_writes.append(match.captured(1) == QLatin1String("6") ? -address : address);
                // One rejector pulse per bad code, in the order they were sent.
                if (address == 1002 && match.captured(1) == QLatin1String("6") && !_bad_sent_at.empty()) {
                    latencies_ms.push_back(double(now - _bad_sent_at.front()));
                    _bad_sent_at.pop_front();
                }
            }
        } else if (line.startsWith("outputs_left_on: ")) {
            outputs_left_on = line.mid(17).toLongLong();
        } else if (line.startsWith("pulse_on_ms_min: ")) {
            pulse_on_ms_min = line.mid(17).toLongLong();
        } else if (line.startsWith("rejector_pulses: ")) {
            rejector_pulses = line.mid(17).toLongLong();
        } else if (line.startsWith("camera: sending stopped")) {
            sending_done = true;
        } else if (line.startsWith("camera listening on ")) {
            _camera_port = line.mid(line.lastIndexOf(':') + 1).split(' ').first().toInt();
        } else if (line.startsWith("relay listening on ")) {
            _relay_port = line.mid(line.lastIndexOf(':') + 1).split(' ').first().toInt();
        } else if (line == "linesim ready") {
            _ready = true;
        }
    }

    void _on_station_line(const QByteArray &line)
    {
        static const QByteArray handled_prefix = QStringLiteral("Обработан код: ").toUtf8();
        static const QByteArray valid_mark = QStringLiteral("валидность: да").toUtf8();
        static const QByteArray command_sent = QStringLiteral("Команда отправлена на адрес ").toUtf8();
        static const QByteArray command_failed = QStringLiteral("Ошибка отправки команды ").toUtf8();
        static const QByteArray pack_given_up = QStringLiteral("Упаковка могла пройти без отбраковки").toUtf8();
        if (line.startsWith(handled_prefix)) {
            ++handled;
            if (line.contains(valid_mark)) {
                ++accepted;
                if (!_options.capture_server.isEmpty())
                    _note_acknowledged(line.mid(handled_prefix.size()));
            } else {
                ++rejected;
            }
        } else if (line.startsWith(command_sent) || line.startsWith(command_failed)) {
            relay_lines.append(line);
        } else if (line.startsWith(pack_given_up)) {
            ++pack_lines;
        } else if (line.startsWith("autopilot: relay_after_press ")) {
            writes_after_press = line.mid(29).toLongLong();
        } else if (line == "autopilot: ready") {
            _window_ready = true;
        } else if (line == "autopilot: pressed btn_start") {
            _started = true;
        } else if (line == "autopilot: pressing btn_stop") {
            _stop_pressed_at = _clock.elapsed();
        } else if (line == "autopilot: pressed btn_stop") {
            _stopped = true;
        } else if (line.startsWith("autopilot: stall ")) {
            if (on_stall)
                on_stall(line.mid(11));
        } else if (line.startsWith("autopilot: max_stall_ms ")) {
            max_stall_ms = line.mid(24).toLongLong();
        } else if (line.startsWith("autopilot: relay_late ")) {
            _relay_late_seen = true;
            const QList<QByteArray> fields = line.mid(22).split(' ');
            for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
                if (fields[i] == "p99_ms")
                    reject_late_p99_ms = fields[i + 1].toDouble();
                else if (fields[i] == "max_ms")
                    reject_late_max_ms = fields[i + 1].toDouble();
                else if (fields[i] == "late_starts")
                    late_rejector_starts = fields[i + 1].toLongLong();
                else if (fields[i] == "given_up")
                    given_up_pulses = fields[i + 1].toLongLong();
                else if (fields[i] == "sorter_count")
                    sorter_writes = fields[i + 1].toLongLong();
                else if (fields[i] == "sorter_p99_ms")
                    sorter_late_p99_ms = fields[i + 1].toDouble();
                else if (fields[i] == "sorter_max_ms")
                    sorter_late_max_ms = fields[i + 1].toDouble();
            }
        }
    }

    // "01" GTIN "21" serial, up to the group separator: the identifier the
    // site gets.
    void _note_acknowledged(const QByteArray &rest)
    {
        const qsizetype separator = rest.indexOf('\x1d');
        if (separator < 18)
            return;
        const QString epc = QStringLiteral("https://id.gs1.org/01/") + QString::fromLatin1(rest.mid(2, 14))
            + QStringLiteral("/21/") + QString::fromLatin1(rest.mid(18, separator - 18));
        _acknowledged_at.insert(epc, QDateTime::currentMSecsSinceEpoch());
    }

    const Options _options;
    QElapsedTimer _clock;
    QHash<QString, qint64> _acknowledged_at; // wall clock, as the capture server's
    QTemporaryDir _dir;
    QByteArray _simulator_buffer;
    QByteArray _station_buffer;
    int _camera_port = 0;
    int _relay_port = 0;
    bool _ready = false;
    bool _started = false;
    bool _window_ready = false;
    bool _relay_late_seen = false;
    bool _station_connected = false;
    bool _stopped = false;
    qint64 _stop_pressed_at = 0;
    std::deque<qint64> _bad_sent_at;
};
