// SPDX-License-Identifier: MIT
// A relay that fails during a running batch: once a relay that accepts the
// connection and never answers, once one that answers every request with an
// exception. The station must keep its window turning (the longest event-loop
// stall outside Start and Stop, as its autopilot sees it). Against a relay
// that answers, every command goes out in order: the start coils, the
// rejector's register and coil for every bad code, the stop coils; against a
// failing one the start coils come first, each tried (and tried again, as
// every write that leaves an output off is until the relay acknowledges it).
// The relay simulator logs every request it receives, answered or not. A
// first batch against a relay that answers gives the stalls of this machine
// without a relay fault, to compare with.
//
// Every scenario ends with the relay's own account: outputs_left_on (outputs
// still on when the batch is over; must be 0), pulse_on_ms_min (the shortest
// rejector pulse; at least the duration less a few ms) and
// unnamed_missed_packs (bad packs the relay did not push that no line of the
// station names; must be 0). The lost-write scenario loses every fifth write
// request on the wire.
//
// Then an outage: 50 codes a second, 10 % of them bad, and the relay answers
// nothing for 3 s in the middle of the batch, then answers again. No rejector
// pulse may begin later than its due time plus the tolerance
// (outage_late_rejects_sent, by the station's own clock); the pulses given up
// are counted (outage_dropped_rejects). Last, СТОП pressed while codes still
// come and pulses are still due, on a disk whose every flush is 250 ms slow
// (POSIX), so that СТОП waits for the journal: nothing of the batch may reach
// the relay after the press but Stop's own coils (stop_writes_after_press, by
// the relay thread's clock against the autopilot's moment of the press).
//
// Usage: bench_relay_faults [seconds per batch, default 15]. Figures on
// standard output, progress on standard error.
#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <cstdio>

#include "BenchSupport.h"
#include "LineBatch.h"

namespace {

void progress(const QString &line)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

void print_outputs(const QByteArray &name, const LineBatch &batch)
{
    std::printf("%s_outputs_left_on: %lld\n", name.constData(), static_cast<long long>(batch.outputs_left_on));
    std::printf("%s_unnamed_missed_packs: %lld\n", name.constData(),
                static_cast<long long>(batch.unnamed_missed_packs()));
    std::printf("%s_pulse_on_ms_min: %lld\n", name.constData(), static_cast<long long>(batch.pulse_on_ms_min));
    std::fflush(stdout);
}

QString addresses(const QList<int> &writes)
{
    QStringList out;
    for (const int write : writes)
        out << (write < 0 ? QStringLiteral("r%1").arg(-write) : QStringLiteral("c%1").arg(write));
    return out.join(QLatin1Char(' '));
}

bool run(const QString &mode, double seconds)
{
    LineBatch::Options options;
    options.rate = 20;
    options.messages = qint64(options.rate * seconds);
    options.defect_share = 0.05;
    options.relay_mode = mode;
    // Register and coil due together: the order of the writes is then the
    // order of the bad codes, whatever the relay's delays.
    options.rejector_duration = 0;
    LineBatch batch(options);
    batch.on_stall = [](const QByteArray &line) { progress(QStringLiteral("  %1").arg(QString::fromUtf8(line))); };
    if (!batch.start()) {
        progress(QStringLiteral("%1: the batch did not start").arg(mode));
        return false;
    }
    BenchSupport::wait_until([&batch] { return batch.sending_done; }, qint64(seconds * 1000) + 30000);
    BenchSupport::wait_until([&batch] { return batch.handled >= batch.sent; }, 60000);
    if (!batch.stop()) {
        progress(QStringLiteral("%1: СТОП did not end").arg(mode));
        return false;
    }

    // A pulse that could not begin in time is named by the station and not
    // sent at all. A failing relay gets the start coils first, each tried.
    const QList<int> coils{1018, 1034, 1050, 1066};
    QList<int> expected = coils;
    const bool answers = mode == QLatin1String("normal");
    if (answers) {
        for (qint64 i = 0; i < batch.rejected - batch.pack_lines; ++i)
            expected << -1002 << 1018;
        expected << coils;
    }
    const bool in_order = answers ? batch.relay_writes == expected : batch.relay_writes.mid(0, 4) == expected;
    qsizetype failure_lines = 0;
    for (const QByteArray &line : std::as_const(batch.relay_lines))
        failure_lines += line.startsWith(QStringLiteral("Ошибка отправки команды ").toUtf8()) ? 1 : 0;
    if (!in_order) {
        progress(QStringLiteral("%1: expected %2").arg(mode, addresses(expected)));
        progress(QStringLiteral("%1: received %2").arg(mode, addresses(batch.relay_writes)));
    }
    progress(QStringLiteral("%1: %2 messages, %3 bad codes, СТОП took %4 ms")
                 .arg(mode)
                 .arg(batch.sent)
                 .arg(batch.rejected)
                 .arg(batch.stop_duration_ms));
    const QByteArray name = mode.toLatin1();
    std::printf("%s_max_stall_ms: %lld\n", name.constData(), static_cast<long long>(batch.max_stall_ms));
    std::printf("%s_commands_expected: %lld\n", name.constData(), static_cast<long long>(expected.size()));
    std::printf("%s_commands_attempted: %lld\n", name.constData(), static_cast<long long>(batch.relay_writes.size()));
    std::printf("%s_attempted_in_order: %s\n", name.constData(), in_order ? "yes" : "no");
    std::printf("%s_failure_lines: %lld\n", name.constData(), static_cast<long long>(failure_lines));
    std::printf("%s_dropped_rejects: %lld\n", name.constData(), static_cast<long long>(batch.pack_lines));
    print_outputs(name, batch);
    return true;
}

bool run_lost_writes(double seconds)
{
    LineBatch::Options options;
    options.rate = 20;
    options.messages = qint64(options.rate * seconds);
    options.defect_share = 0.20;
    options.relay_lose = 5;
    options.rejector_delay = 200;
    options.rejector_duration = 50;
    LineBatch batch(options);
    batch.on_stall = [](const QByteArray &line) { progress(QStringLiteral("  %1").arg(QString::fromUtf8(line))); };
    if (!batch.start()) {
        progress(QStringLiteral("lost: the batch did not start"));
        return false;
    }
    BenchSupport::wait_until([&batch] { return batch.sending_done; }, qint64(seconds * 1000) + 30000);
    BenchSupport::wait_until([&batch] { return batch.handled >= batch.sent; }, 60000);
    if (!batch.stop()) {
        progress(QStringLiteral("lost: СТОП did not end"));
        return false;
    }
    progress(QStringLiteral("lost: %1 messages, %2 bad codes, %3 pulses begun, %4 packs named, СТОП took %5 ms")
                 .arg(batch.sent)
                 .arg(batch.rejected)
                 .arg(batch.rejector_pulses)
                 .arg(batch.pack_lines)
                 .arg(batch.stop_duration_ms));
    std::printf("lost_max_stall_ms: %lld\n", static_cast<long long>(batch.max_stall_ms));
    std::printf("lost_dropped_rejects: %lld\n", static_cast<long long>(batch.pack_lines));
    print_outputs("lost", batch);
    return true;
}

bool run_outage(double seconds)
{
    LineBatch::Options options;
    options.rate = 50;
    // More than the batch sends before СТОП: the camera is still sending then.
    options.messages = qint64(options.rate * (seconds + 60));
    options.defect_share = 0.10;
    options.relay_mode = QStringLiteral("normal");
    options.relay_outage = QStringLiteral("%1:3").arg(std::max(1.0, (seconds - 3) / 2), 0, 'f', 1);
    // Pulses due a while after their code, as on a line where the rejector
    // sits downstream of the camera.
    options.rejector_delay = 200;
    options.rejector_duration = 50;
    LineBatch batch(options);
    batch.on_stall = [](const QByteArray &line) { progress(QStringLiteral("  %1").arg(QString::fromUtf8(line))); };
    if (!batch.start()) {
        progress(QStringLiteral("outage: the batch did not start"));
        return false;
    }
    BenchSupport::wait_until([] { return false; }, qint64(seconds * 1000));
    if (!batch.stop()) {
        progress(QStringLiteral("outage: СТОП did not end"));
        return false;
    }
    progress(QStringLiteral("outage: %1 messages, %2 bad codes, %3 pulses given up (%4 named), СТОП took %5 ms")
                 .arg(batch.sent)
                 .arg(batch.rejected)
                 .arg(batch.given_up_pulses)
                 .arg(batch.pack_lines)
                 .arg(batch.stop_duration_ms));
    std::printf("outage_late_rejects_sent: %lld\n", static_cast<long long>(batch.late_rejector_starts));
    std::printf("outage_dropped_rejects: %lld\n", static_cast<long long>(batch.given_up_pulses));
    std::printf("outage_max_stall_ms: %lld\n", static_cast<long long>(batch.max_stall_ms));
    print_outputs("outage", batch);
    return true;
}

// СТОП pressed while codes still come, 30 % of them bad, each pulse due
// 200 ms after its code, on a disk whose every flush is 250 ms slow (POSIX),
// so that СТОП waits for the journal while pulses of the batch fall due.
bool run_stop_while_pulses_are_due(double seconds)
{
    LineBatch::Options options;
    options.rate = 50;
    options.messages = qint64(options.rate * (seconds + 60));
    options.defect_share = 0.30;
    options.rejector_delay = 200;
    options.rejector_duration = 50;
#ifdef TESSARIN_SLOW_FLUSH_LIBRARY
    options.preload_library = QStringLiteral(TESSARIN_SLOW_FLUSH_LIBRARY);
    options.slow_flush = QStringLiteral("250:1");
#endif
    LineBatch batch(options);
    if (!batch.start()) {
        progress(QStringLiteral("stop: the batch did not start"));
        return false;
    }
    BenchSupport::wait_until([] { return false; }, qint64(seconds * 1000));
    if (!batch.stop()) {
        progress(QStringLiteral("stop: СТОП did not end"));
        return false;
    }
    progress(QStringLiteral("stop: %1 messages, %2 bad codes, СТОП took %3 ms")
                 .arg(batch.sent)
                 .arg(batch.rejected)
                 .arg(batch.stop_duration_ms));
    std::printf("stop_writes_after_press: %lld\n", static_cast<long long>(batch.writes_after_press));
    print_outputs("stop", batch);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? QByteArray(argv[1]).toDouble() : 15.0;
    const QString bin = QCoreApplication::applicationDirPath();
    if (!QFile::exists(bin + QStringLiteral("/tessarin")) || !QFile::exists(bin + QStringLiteral("/linesim"))) {
        progress(QStringLiteral("bench_relay_faults needs the built station and line simulator in %1").arg(bin));
        return 1;
    }
    bool ok = true;
    // The same batch against a relay that answers first: what the window's
    // stalls are without any relay fault, on this machine at this moment.
    for (const QString &mode : {QStringLiteral("normal"), QStringLiteral("silent"), QStringLiteral("exception")})
        ok = run(mode, seconds) && ok;
    ok = run_outage(seconds) && ok;
    ok = run_lost_writes(seconds) && ok;
    ok = run_stop_while_pulses_are_due(std::min(seconds, 5.0)) && ok;
    return ok ? 0 : 1;
}
