// SPDX-License-Identifier: MIT
// End to end: the real station binary against the line simulator on loopback.
//
// First short batches at rising camera rates find the highest rate of
// one-code messages that the station handles without a growing backlog. Then
// one batch at that rate runs until it holds 100,000 codes, the journal being
// flushed per code as always. If its backlog (messages sent but not yet
// acknowledged as journalled) stays beyond a quarter of a second's messages
// for more than a second, the station did not sustain that rate at that size,
// and the long batch runs again at half the rate; the rate of the long batch
// that kept up is the one sustained. Measured on the way: resident memory at 10,000
// and 100,000 codes, the longest event-loop stall outside Start and Stop (the
// station's autopilot watches its own loop), the time from a bad code leaving
// the camera to the relay write that fires the rejector, and how late the
// rejector's and the sorter's writes left against their due times (the
// station's own clock; the sorter switches every 10 good codes).
//
// A batch larger than 100,000 codes is measured further: the resident memory
// each code beyond the 100,000th adds ("bytes_per_code"), then the station is
// killed with the batch held only by its journal and started again, the time
// until its window is back with the batch ("recover_ms_..."), and, with the
// batch taken up again by СТАРТ, the time СТОП takes to write its reports and
// leave the window ready for the next batch ("stop_ms_..."). A million codes
// name their figures "_1m".
//
// By default this runs twice: quietly, and loaded, with a second process
// keeping one core busy and a disk whose every 500th flush takes 200 ms
// longer. The loaded figures carry the plain names, the quiet ones the suffix
// "_quiet". --busy-core and --slow-flush MS:EVERY instead run once under
// just those conditions (POSIX only), --quiet once without either.
//
// The EPCIS feed runs throughout, sending the batch to the capture test server
// on loopback (the camera sends GS1 codes for it); measured on the long batch:
// the time from a code's acknowledgement to the server's acceptance of the
// document that commissions it (epcis_delivery_lag_ms_p99). --no-epcis leaves
// the feed off.
//
// Usage: bench_line [codes, default 100000] [--quiet | --busy-core | --slow-flush MS:EVERY] [--no-epcis].
// The figures go to standard output, progress to standard error.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "LineBatch.h"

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

// The conditions of one run.
struct Conditions
{
    bool busy_core = false;
    QString slow_flush; // "MS:EVERY", empty for a plain disk
};

// The EPCIS feed is on unless --no-epcis says otherwise: the capture test
// server on loopback takes the batch as a site's repository would.
QString capture_server = QStringLiteral(TESSARIN_CAPTURE_SERVER);

LineBatch::Options batch_options(const Conditions &conditions, double rate, qint64 messages)
{
    LineBatch::Options options;
    options.rate = rate;
    options.messages = messages;
    // The sorter at its default group size, so its lateness is measured too.
    options.sorter_count = 10;
#ifdef TESSARIN_SLOW_FLUSH_LIBRARY
    options.preload_library = QStringLiteral(TESSARIN_SLOW_FLUSH_LIBRARY);
#endif
    options.slow_flush = conditions.slow_flush;
    options.capture_server = capture_server;
    return options;
}

// A second process that keeps one core busy while it lives, as a compiler
// beside the station would: a plain process at normal priority.
class BusyCore
{
public:
    explicit BusyCore(bool wanted)
    {
        if (!wanted)
            return;
        _process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--spin")});
        _process.waitForStarted(5000);
    }
    ~BusyCore()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

private:
    QProcess _process;
};

// A short batch at one rate: true when the backlog at the end of sending is
// no more than a quarter of a second's worth of messages.
bool rate_is_sustained(const Conditions &conditions, double rate)
{
    constexpr double seconds = 6.0;
    LineBatch batch(batch_options(conditions, rate, qint64(rate * seconds)));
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
    bool kept_up = true;        // the backlog never stayed large
    qint64 worst_backlog = 0;
    qint64 longest_over_ms = 0; // the longest time the backlog stayed large
    qint64 worst_backlog_at = 0; // codes accepted by then
    double handled_rate = 0.0;  // over the last 10,000 codes
    double rss_10k = -1.0;
    double rss_100k = -1.0;
    double rss_target = -1.0;
    qint64 stop_ms = -1;
    qint64 recover_ms = -1;
    qint64 max_stall_ms = -1;
    double latency_p99_ms = -1.0;
    double reject_late_p99_ms = -1.0;
    double reject_late_max_ms = -1.0;
    double sorter_late_p99_ms = -1.0;
    double sorter_late_max_ms = -1.0;
    double epcis_lag_p99_ms = -1.0;
    double epcis_lag_max_ms = -1.0;
    qint64 epcis_missing = -1;
};

// One batch at `rate` until it holds `target` good codes.
LongBatch run_long_batch(const Conditions &conditions, double rate, qint64 target)
{
    LongBatch result;
    // Enough messages for `target` good codes at a 2 % defect share, so that
    // a station falling behind still reaches it by draining.
    const qint64 messages = target + target / 40 + 100;
    progress(QStringLiteral("long batch at %1/s until %2 codes").arg(rate).arg(target));
    LineBatch batch(batch_options(conditions, rate, messages));
    batch.on_stall = [&batch](const QByteArray &line) {
        progress(QStringLiteral("  %1 after %2 handled messages").arg(QString::fromUtf8(line)).arg(batch.handled));
    };
    if (!batch.start()) {
        progress(QStringLiteral("the long batch did not start"));
        return result;
    }
    // A backlog of a quarter of a second's messages is what one slow flush
    // leaves behind. A station that keeps up drains a larger one at once (a
    // slow flush may meet a fold's write of the whole journal); one that
    // cannot keep up keeps it. So the station falls behind when the backlog
    // stays beyond that for a second.
    const double allowed_backlog = std::max(20.0, rate / 4.0);
    constexpr qint64 allowed_over_ms = 1000;
    qint64 over_since_ms = -1;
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
            if (double(backlog) > allowed_backlog) {
                if (over_since_ms < 0)
                    over_since_ms = now;
                result.longest_over_ms = std::max(result.longest_over_ms, now - over_since_ms);
            } else {
                over_since_ms = -1;
            }
            if (result.rss_10k < 0 && batch.accepted >= 10000)
                result.rss_10k = BenchSupport::status_mb(pid, "VmRSS");
            if (result.rss_100k < 0 && batch.accepted >= 100000)
                result.rss_100k = BenchSupport::status_mb(pid, "VmRSS");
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
    const bool recover = target > 100000;
    if (result.reached && recover) {
        progress(QStringLiteral("killing the station at %1 codes and starting it again").arg(batch.accepted));
        if (!batch.kill_and_recover()) {
            progress(QStringLiteral("the station did not come back with the batch"));
            result.reached = false;
            return result;
        }
        result.recover_ms = batch.recover_duration_ms;
    }
    if (!result.reached || !batch.stop()) {
        progress(QStringLiteral("the long batch did not reach %1 codes").arg(target));
        result.reached = false;
        return result;
    }
    result.kept_up = result.longest_over_ms <= allowed_over_ms;
    result.handled_rate = window_ms > 0 ? 1000.0 * double(window_handled) / double(window_ms) : 0.0;
    result.stop_ms = batch.stop_duration_ms;
    result.max_stall_ms = batch.max_stall_ms;
    result.latency_p99_ms = percentile(batch.latencies_ms, 0.99);
    result.reject_late_p99_ms = batch.reject_late_p99_ms;
    result.reject_late_max_ms = batch.reject_late_max_ms;
    result.sorter_late_p99_ms = batch.sorter_late_p99_ms;
    result.sorter_late_max_ms = batch.sorter_late_max_ms;
    if (!capture_server.isEmpty()) {
        const LineBatch::Delivery delivery = batch.epcis_delivery();
        result.epcis_lag_p99_ms = percentile(delivery.lags_ms, 0.99);
        result.epcis_lag_max_ms = percentile(delivery.lags_ms, 1.0);
        result.epcis_missing = delivery.missing;
    }
    progress(QStringLiteral("last %1 codes: handled %2/s; worst backlog %3 at %4 codes, over %5 for at most %6 ms "
                            "(%7); stop took %8 ms")
                 .arg(target - window_from)
                 .arg(result.handled_rate, 0, 'f', 1)
                 .arg(result.worst_backlog)
                 .arg(result.worst_backlog_at)
                 .arg(allowed_backlog)
                 .arg(result.longest_over_ms)
                 .arg(result.kept_up ? QStringLiteral("kept up") : QStringLiteral("fell behind"))
                 .arg(batch.stop_duration_ms));
    return result;
}

// What one run measured.
struct Figures
{
    bool ok = false;
    double sustained = 0;
    double rss_target = -1;
    double rss_10k = -1;
    double rss_100k = -1;
    qint64 stop_ms = -1;
    qint64 recover_ms = -1;
    qint64 max_stall_ms = -1;
    double latency_p99_ms = -1;
    double reject_late_p99_ms = -1;
    double reject_late_max_ms = -1;
    double sorter_late_p99_ms = -1;
    double sorter_late_max_ms = -1;
    double epcis_lag_p99_ms = -1;
    double epcis_lag_max_ms = -1;
    qint64 epcis_missing = -1;
};

// The rate search, then the long batch. The search begins at `first_rate`
// and climbs while each rate is kept up with; a first rate that is not kept
// up with is halved until one is.
Figures run(const Conditions &conditions, qint64 target, double first_rate)
{
    BusyCore busy(conditions.busy_core);
    progress(QStringLiteral("run: %1, %2")
                 .arg(conditions.busy_core ? QStringLiteral("one core kept busy") : QStringLiteral("no busy core"))
                 .arg(conditions.slow_flush.isEmpty() ? QStringLiteral("plain disk")
                                                      : QStringLiteral("slow flush %1").arg(conditions.slow_flush)));
    double rate = 0.0;
    for (double candidate = first_rate; candidate <= 1600.0; candidate *= 2) {
        if (!rate_is_sustained(conditions, candidate))
            break;
        rate = candidate;
    }
    for (double candidate = first_rate / 2; rate == 0.0 && candidate >= 25.0; candidate /= 2) {
        if (rate_is_sustained(conditions, candidate))
            rate = candidate;
    }
    if (rate == 0.0)
        rate = 25.0;

    // A rate that a short batch keeps up with may still be too much once the
    // batch is large; then the long batch runs again at half the rate.
    Figures figures;
    LongBatch batch;
    for (;;) {
        batch = run_long_batch(conditions, rate, target);
        if (!batch.reached)
            return figures;
        if (batch.kept_up || rate <= 25.0)
            break;
        rate /= 2.0;
    }
    figures.ok = true;
    figures.sustained = batch.kept_up ? rate : batch.handled_rate;
    figures.rss_target = batch.rss_target;
    figures.rss_10k = batch.rss_10k;
    figures.rss_100k = batch.rss_100k;
    figures.stop_ms = batch.stop_ms;
    figures.recover_ms = batch.recover_ms;
    figures.max_stall_ms = batch.max_stall_ms;
    figures.latency_p99_ms = batch.latency_p99_ms;
    figures.reject_late_p99_ms = batch.reject_late_p99_ms;
    figures.reject_late_max_ms = batch.reject_late_max_ms;
    figures.sorter_late_p99_ms = batch.sorter_late_p99_ms;
    figures.sorter_late_max_ms = batch.sorter_late_max_ms;
    figures.epcis_lag_p99_ms = batch.epcis_lag_p99_ms;
    figures.epcis_lag_max_ms = batch.epcis_lag_max_ms;
    figures.epcis_missing = batch.epcis_missing;
    return figures;
}

void print_figures(const Figures &figures, qint64 target, const char *suffix)
{
    const QString size = target == 100000    ? QStringLiteral("100k")
                         : target == 1000000 ? QStringLiteral("1m")
                                             : QString::number(target);
    std::printf("sustained_msgs_per_s%s: %.1f\n", suffix, figures.sustained);
    std::printf("rss_mb_%s%s: %.1f\n", qPrintable(size), suffix, figures.rss_target);
    if (target > 100000) {
        std::printf("bytes_per_code%s: %.0f\n", suffix,
                    (figures.rss_target - figures.rss_100k) * 1048576.0 / double(target - 100000));
        std::printf("stop_ms_%s%s: %lld\n", qPrintable(size), suffix, static_cast<long long>(figures.stop_ms));
        std::printf("recover_ms_%s%s: %lld\n", qPrintable(size), suffix, static_cast<long long>(figures.recover_ms));
    }
    std::printf("max_stall_ms%s: %lld\n", suffix, static_cast<long long>(figures.max_stall_ms));
    std::printf("latency_ms_p99%s: %.1f\n", suffix, figures.latency_p99_ms);
    std::printf("reject_late_ms_p99%s: %.2f\n", suffix, figures.reject_late_p99_ms);
    std::printf("sorter_late_ms_p99%s: %.2f\n", suffix, figures.sorter_late_p99_ms);
    std::fprintf(stderr, "rss_mb_10k%s: %.1f\n", suffix, figures.rss_10k);
    std::fprintf(stderr, "reject_late_ms_max%s: %.2f\n", suffix, figures.reject_late_max_ms);
    std::fprintf(stderr, "sorter_late_ms_max%s: %.2f\n", suffix, figures.sorter_late_max_ms);
    if (!capture_server.isEmpty()) {
        std::printf("epcis_delivery_lag_ms_p99%s: %.0f\n", suffix, figures.epcis_lag_p99_ms);
        std::fprintf(stderr, "epcis_delivery_lag_ms_max%s: %.0f\n", suffix, figures.epcis_lag_max_ms);
        std::fprintf(stderr, "epcis_codes_not_delivered%s: %lld\n", suffix,
                     static_cast<long long>(figures.epcis_missing));
    }
}

bool unsupported_here(const char *option)
{
#ifdef Q_OS_UNIX
    Q_UNUSED(option)
    return false;
#else
    progress(QStringLiteral("%1 is not supported on this platform").arg(QLatin1String(option)));
    return true;
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && QByteArray(argv[1]) == "--spin") {
        // The busy core: nothing but work for the processor.
        volatile unsigned long long spins = 0;
        for (;;)
            spins = spins + 1;
    }
    QCoreApplication app(argc, argv);
    bench_clock.start();
    qint64 target = 100000;
    bool explicit_conditions = false;
    bool quiet_only = false;
    Conditions chosen;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--busy-core")) {
            if (unsupported_here("--busy-core"))
                return 2;
            chosen.busy_core = true;
            explicit_conditions = true;
        } else if (arg == QLatin1String("--slow-flush") && i + 1 < args.size()) {
            if (unsupported_here("--slow-flush"))
                return 2;
            chosen.slow_flush = args[++i];
            if (!QRegularExpression(QStringLiteral("^\\d+:\\d+$")).match(chosen.slow_flush).hasMatch()) {
                progress(QStringLiteral("--slow-flush takes MS:EVERY, for example 200:500"));
                return 2;
            }
            explicit_conditions = true;
        } else if (arg == QLatin1String("--quiet")) {
            quiet_only = true;
        } else if (arg == QLatin1String("--no-epcis")) {
            capture_server.clear();
        } else if (!arg.startsWith(QLatin1String("--")) && arg.toLongLong() > 0) {
            target = arg.toLongLong();
        } else {
            progress(QStringLiteral(
                "usage: bench_line [codes] [--quiet | --busy-core | --slow-flush MS:EVERY] [--no-epcis]"));
            return 2;
        }
    }
    const QString bin = QCoreApplication::applicationDirPath();
    if (!QFile::exists(bin + QStringLiteral("/tessarin")) || !QFile::exists(bin + QStringLiteral("/linesim"))) {
        progress(QStringLiteral("bench_line needs the built station and line simulator in %1").arg(bin));
        return 1;
    }

    if (explicit_conditions || quiet_only) {
        const Figures figures = run(quiet_only ? Conditions{} : chosen, target, 50.0);
        if (!figures.ok)
            return 1;
        print_figures(figures, target, "");
        return 0;
    }

    const Figures quiet = run(Conditions{}, target, 50.0);
    if (!quiet.ok)
        return 1;
#ifdef Q_OS_UNIX
    // The loaded run's search starts from what the quiet one kept up with.
    const Figures loaded = run(Conditions{true, QStringLiteral("200:500")}, target,
                               std::max(25.0, std::min(quiet.sustained, 800.0)));
    if (!loaded.ok)
        return 1;
    print_figures(loaded, target, "");
#else
    progress(QStringLiteral("the loaded run (--busy-core, --slow-flush) is not supported on this platform"));
#endif
    print_figures(quiet, target, "_quiet");
    return 0;
}
