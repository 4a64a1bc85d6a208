// SPDX-License-Identifier: MIT
// End to end: the real station binary against the line simulator on loopback.
//
// First short batches at rising camera rates find the highest rate of
// one-code messages that the station handles without a growing backlog. Then
// one batch at that rate runs until it holds 100,000 codes, the journal being
// flushed per code as always. If its backlog ever grows beyond a quarter of a
// second's messages, the station did not sustain that rate at that size, and
// the long batch runs again at half the rate; the rate of the long batch that
// kept up is the one sustained. Measured on the way: resident memory at 10,000 and 100,000 codes,
// the longest event-loop stall outside Start and Stop (the station's
// autopilot watches its own loop), and the time from a bad code leaving the
// camera to the relay write that fires the rejector.
//
// Usage: bench_line [codes, default 100000]. The figures go to standard output,
// progress to standard error.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <vector>

#include "BenchSupport.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

QElapsedTimer bench_clock;

void progress(const QString &line)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return -1.0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(share * double(values.size())));
    return values[at];
}

// Calls back once per complete line of a child's output.
void on_lines(QProcess &process, QByteArray &buffer, const std::function<void(const QByteArray &)> &handle)
{
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&process, &buffer, handle] {
        buffer += process.readAllStandardOutput();
        int end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            handle(buffer.left(end));
            buffer.remove(0, end + 1);
        }
    });
}

// One batch: a simulator, a station in its own application directory, СТАРТ,
// the camera sending `messages` at `rate`, then the caller decides when to
// stop.
class Batch
{
public:
    Batch(double rate, qint64 messages) : _rate(rate), _messages(messages) {}

    ~Batch()
    {
        for (QProcess *process : {&station, &simulator}) {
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
        on_lines(simulator, _simulator_buffer, [this](const QByteArray &line) { _on_simulator_line(line); });
        simulator.start(bin + QStringLiteral("/linesim"),
                        {QStringLiteral("--camera-port"), QStringLiteral("0"), QStringLiteral("--relay-port"),
                         QStringLiteral("0"), QStringLiteral("--no-scanner"), QStringLiteral("--rate"),
                         QString::number(_rate), QStringLiteral("--count"), QString::number(_messages),
                         QStringLiteral("--defect-share"), QStringLiteral("0.02"), QStringLiteral("--defects"),
                         QStringLiteral("length,jtin")});
        if (!BenchSupport::wait_until([this] { return _camera_port > 0 && _relay_port > 0 && _ready; }, 10000))
            return false;

        const QString app = _dir.path();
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
                           "rejector_enabled = True\nrejector_delay = 0\nrejector_duration = 50\n"
                           "siren_enabled = False\nsorter_enabled = False\nstopline_enabled = False\n\n"
                           "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\n"
                           "jtin_value = 04000000000000\nauto_check = False\nnoread_enabled = True\n"
                           "noread_value = NoRead\nbarcode_count_enabled = True\nbarcode_count_value = 1\n"
                           "duplicates_check = True\n\n"
                           "[Folders]\ntasks = %3/Задания\nreports = %3/Отчеты\narchive = %3/Архив\n\n"
                           "[Report]\ntxt = False\ncsv = True\njson = False\nxlsx = False\n\n")
                           .arg(_camera_port)
                           .arg(_relay_port)
                           .arg(app)
                           .toUtf8());
        settings.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARIN_APP_DIR"), app);
        env.insert(QStringLiteral("TMPDIR"), app);
        env.insert(QStringLiteral("TESSARIN_AUTOPILOT"), QStringLiteral("stdin"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        station.setProcessEnvironment(env);
        station.setProcessChannelMode(QProcess::MergedChannels);
        on_lines(station, _station_buffer, [this](const QByteArray &line) { _on_station_line(line); });
        station.start(bin + QStringLiteral("/tessarin"), {});
        if (!station.waitForStarted(10000))
            return false;
        station.write("start\n");
        return BenchSupport::wait_until([this] { return _started; }, 30000);
    }

    // Presses СТОП (after asking for the stall figure) and ends both programs.
    bool stop()
    {
        station.write("stall\nstop\n");
        if (!BenchSupport::wait_until([this] { return _stopped; }, 600000))
            return false;
        stop_duration_ms = bench_clock.elapsed() - _stop_pressed_at;
        station.write("quit\n");
        station.waitForFinished(30000);
        simulator.terminate();
        simulator.waitForFinished(10000);
        return true;
    }

    qint64 sent = 0;
    qint64 handled = 0;
    qint64 accepted = 0;
    qint64 max_stall_ms = -1;
    qint64 stop_duration_ms = 0;
    bool sending_done = false;
    std::vector<double> latencies_ms;
    QProcess simulator;
    QProcess station;

private:
    void _on_simulator_line(const QByteArray &line)
    {
        const qint64 now = bench_clock.elapsed();
        if (line.startsWith("camera: sent ")) {
            ++sent;
            if (line.startsWith("camera: sent ["))
                _bad_sent_at.push_back(now);
        } else if (line.startsWith("relay: ") && line.endsWith("fc6 1002 = 1")) {
            // One rejector pulse per bad code, in the order they were sent.
            if (!_bad_sent_at.empty()) {
                latencies_ms.push_back(double(now - _bad_sent_at.front()));
                _bad_sent_at.pop_front();
            }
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
        if (line.startsWith(handled_prefix)) {
            ++handled;
            if (line.contains(valid_mark))
                ++accepted;
        } else if (line == "autopilot: pressed btn_start") {
            _started = true;
        } else if (line == "autopilot: pressing btn_stop") {
            _stop_pressed_at = bench_clock.elapsed();
        } else if (line == "autopilot: pressed btn_stop") {
            _stopped = true;
        } else if (line.startsWith("autopilot: stall ")) {
            progress(QStringLiteral("  %1 after %2 handled messages").arg(QString::fromUtf8(line.mid(11))).arg(handled));
        } else if (line.startsWith("autopilot: max_stall_ms ")) {
            max_stall_ms = line.mid(24).toLongLong();
        }
    }

    const double _rate;
    const qint64 _messages;
    QTemporaryDir _dir;
    QByteArray _simulator_buffer;
    QByteArray _station_buffer;
    int _camera_port = 0;
    int _relay_port = 0;
    bool _ready = false;
    bool _started = false;
    bool _stopped = false;
    qint64 _stop_pressed_at = 0;
    std::deque<qint64> _bad_sent_at;
};

// A short batch at one rate: true when the backlog at the end of sending is
// no more than a quarter of a second's worth of messages.
bool rate_is_sustained(double rate)
{
    constexpr double seconds = 8.0;
    Batch batch(rate, qint64(rate * seconds));
    if (!batch.start()) {
        progress(QStringLiteral("rate %1: the batch did not start").arg(rate));
        return false;
    }
    BenchSupport::wait_until([&batch] { return batch.sending_done; }, qint64(seconds * 1000) + 20000);
    const qint64 backlog = batch.sent - batch.handled;
    const bool sustained = double(backlog) <= std::max(20.0, rate / 4.0);
    BenchSupport::wait_until([&batch] { return batch.handled >= batch.sent; }, 60000);
    batch.stop();
    progress(QStringLiteral("rate %1/s: sent %2, backlog at the end of sending %3, p99 latency %4 ms, max stall %5 ms: %6")
                 .arg(rate)
                 .arg(batch.sent)
                 .arg(backlog)
                 .arg(percentile(batch.latencies_ms, 0.99))
                 .arg(batch.max_stall_ms)
                 .arg(sustained ? QStringLiteral("sustained") : QStringLiteral("falls behind")));
    return sustained;
}

// What one long batch measured.
struct LongBatch
{
    bool reached = false;
    bool kept_up = true;        // the backlog stayed small the whole way
    qint64 worst_backlog = 0;
    qint64 worst_backlog_at = 0; // codes accepted by then
    double handled_rate = 0.0;  // over the last 10,000 codes
    double rss_10k = -1.0;
    double rss_target = -1.0;
    qint64 max_stall_ms = -1;
    double latency_p99_ms = -1.0;
};

// One batch at `rate` until it holds `target` good codes.
LongBatch run_long_batch(double rate, qint64 target)
{
    LongBatch result;
    // Enough messages for `target` good codes at a 2 % defect share, so that
    // a station falling behind still reaches it by draining.
    const qint64 messages = target + target / 40 + 100;
    progress(QStringLiteral("long batch at %1/s until %2 codes").arg(rate).arg(target));
    Batch batch(rate, messages);
    if (!batch.start()) {
        progress(QStringLiteral("the long batch did not start"));
        return result;
    }
    // A backlog of a quarter of a second's messages is what one slow flush
    // leaves behind; more than that means the station falls behind.
    const double allowed_backlog = std::max(20.0, rate / 4.0);
    const qint64 window_from = std::max<qint64>(0, target - 10000);
    qint64 window_start_ms = -1;
    qint64 window_start_handled = 0;
    qint64 last_report_ms = 0;
    const qint64 pid = batch.station.processId();
    result.reached = BenchSupport::wait_until(
        [&] {
            const qint64 now = bench_clock.elapsed();
            const qint64 backlog = batch.sent - batch.handled;
            if (backlog > result.worst_backlog) {
                result.worst_backlog = backlog;
                result.worst_backlog_at = batch.accepted;
            }
            if (result.rss_10k < 0 && batch.accepted >= 10000)
                result.rss_10k = BenchSupport::status_mb(pid, "VmRSS");
            if (window_start_ms < 0 && batch.accepted >= window_from) {
                window_start_ms = now;
                window_start_handled = batch.handled;
            }
            if (now - last_report_ms >= 10000) {
                last_report_ms = now;
                progress(QStringLiteral("  %1 codes, backlog %2, rss %3 MB")
                             .arg(batch.accepted)
                             .arg(backlog)
                             .arg(BenchSupport::status_mb(pid, "VmRSS"), 0, 'f', 1));
            }
            return batch.accepted >= target;
        },
        3 * 3600 * 1000);
    const qint64 window_ms = bench_clock.elapsed() - window_start_ms;
    const qint64 window_handled = batch.handled - window_start_handled;
    result.rss_target = BenchSupport::status_mb(pid, "VmRSS");
    if (!result.reached || !batch.stop()) {
        progress(QStringLiteral("the long batch did not reach %1 codes").arg(target));
        result.reached = false;
        return result;
    }
    result.kept_up = double(result.worst_backlog) <= allowed_backlog;
    result.handled_rate = window_ms > 0 ? 1000.0 * double(window_handled) / double(window_ms) : 0.0;
    result.max_stall_ms = batch.max_stall_ms;
    result.latency_p99_ms = percentile(batch.latencies_ms, 0.99);
    progress(QStringLiteral("last %1 codes: handled %2/s; worst backlog %3 at %4 codes (%5); stop took %6 ms")
                 .arg(target - window_from)
                 .arg(result.handled_rate, 0, 'f', 1)
                 .arg(result.worst_backlog)
                 .arg(result.worst_backlog_at)
                 .arg(result.kept_up ? QStringLiteral("kept up") : QStringLiteral("fell behind"))
                 .arg(batch.stop_duration_ms));
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    bench_clock.start();
    const qint64 target = argc > 1 ? QByteArray(argv[1]).toLongLong() : 100000;
    const QString bin = QCoreApplication::applicationDirPath();
    if (!QFile::exists(bin + QStringLiteral("/tessarin")) || !QFile::exists(bin + QStringLiteral("/linesim"))) {
        progress(QStringLiteral("bench_line needs the built station and line simulator in %1").arg(bin));
        return 1;
    }

    double rate = 0.0;
    for (const double candidate : {50.0, 100.0, 200.0, 400.0, 800.0, 1600.0}) {
        if (!rate_is_sustained(candidate))
            break;
        rate = candidate;
    }
    if (rate == 0.0)
        rate = 25.0;

    // A rate that a short batch keeps up with may still be too much once the
    // batch is large; then the long batch runs again at half the rate.
    LongBatch batch;
    for (;;) {
        batch = run_long_batch(rate, target);
        if (!batch.reached)
            return 1;
        if (batch.kept_up || rate <= 25.0)
            break;
        rate /= 2.0;
    }
    const double sustained = batch.kept_up ? rate : batch.handled_rate;

    std::printf("sustained_msgs_per_s: %.1f\n", sustained);
    std::printf("rss_mb_%s: %.1f\n", target == 100000 ? "100k" : qPrintable(QString::number(target)),
                batch.rss_target);
    std::printf("max_stall_ms: %lld\n", static_cast<long long>(batch.max_stall_ms));
    std::printf("latency_ms_p99: %.1f\n", batch.latency_p99_ms);
    std::fprintf(stderr, "rss_mb_10k: %.1f\n", batch.rss_10k);
    return 0;
}
