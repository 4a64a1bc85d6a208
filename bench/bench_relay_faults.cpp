// SPDX-License-Identifier: MIT
// A relay that fails during a running batch: once a relay that accepts the
// connection and never answers, once one that answers every request with an
// exception. The station must keep its window turning (the longest event-loop
// stall outside Start and Stop, as its autopilot sees it) and still attempt
// every command, in order: the start coils, the rejector's register and coil
// for every bad code, the stop coils. The relay simulator logs every request
// it receives, answered or not, which is the order checked here. A first
// batch against a relay that answers gives the stalls of this machine without
// a relay fault, to compare with.
//
// Usage: bench_relay_faults [seconds per batch, default 15]. Figures on
// standard output, progress on standard error.
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "BenchSupport.h"
#include "LineBatch.h"

namespace {

void progress(const QString &line)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(line));
    std::fflush(stderr);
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

    const QList<int> batch_coils{1018, 1034, 1050, 1066};
    QList<int> expected = batch_coils;
    for (qint64 i = 0; i < batch.rejected; ++i)
        expected << -1002 << 1018;
    expected << batch_coils;
    const bool in_order = batch.relay_writes == expected;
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
    std::fflush(stdout);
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
    return ok ? 0 : 1;
}
