// SPDX-License-Identifier: MIT
// Feeds one-code camera messages straight into the main window's handler, with
// every code check on and the relay off, and prints the median handling time
// per message once 1,000 and once 100,000 codes have been accepted. The ratio
// shows whether anything in the per-message path grows with the batch.
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#include "app/MainWindow.h"

namespace {
const QString jtin = QStringLiteral("04601234567890");

QString code(qint64 n)
{
    // 38 characters like a real marking code: "01", JTIN, "21", serial, tail.
    return QStringLiteral("01") + jtin + QStringLiteral("215")
        + QStringLiteral("%1").arg(n, 13, 10, QLatin1Char('0')) + QChar(0x1d) + QStringLiteral("93ABCD");
}

double median_us(MainWindow &window, qint64 *next, int samples)
{
    std::vector<double> times;
    times.reserve(static_cast<size_t>(samples));
    QElapsedTimer timer;
    for (int i = 0; i < samples; ++i) {
        const QString message = code((*next)++);
        timer.start();
        window._on_camera_data(message);
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    std::nth_element(times.begin(), times.begin() + samples / 2, times.end());
    return times[static_cast<size_t>(samples / 2)];
}

// The marking-table row alone, the one part of a message whose cost is in the
// window's own display rather than in the handling.
double table_row_median_us(MainWindow &window, qint64 *next, int samples)
{
    std::vector<double> times;
    times.reserve(static_cast<size_t>(samples));
    QElapsedTimer timer;
    for (int i = 0; i < samples; ++i) {
        const QString row_code = code((*next)++);
        timer.start();
        window._add_marking_to_table(row_code, QStringLiteral("Камера"), true, QString());
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    std::nth_element(times.begin(), times.begin() + samples / 2, times.end());
    return times[static_cast<size_t>(samples / 2)];
}

bool fill_to(MainWindow &window, qint64 *next, int accepted)
{
    while (window.correct_count < accepted && window.incorrect_count == 0)
        window._on_camera_data(code((*next)++));
    return window.incorrect_count == 0;
}
} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir app_dir;
    qputenv("TESSARIN_APP_DIR", app_dir.path().toLocal8Bit());
    // The console line of every code would dominate the measurement: standard
    // output goes to the null device, the results to the original one.
    std::FILE *out = stderr;
#ifdef Q_OS_UNIX
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    if (saved >= 0 && std::freopen("/dev/null", "w", stdout))
        out = ::fdopen(saved, "w");
#endif

    QApplication app(argc, argv);
    MainWindow window;
    window.checks_settings = {{"length_enabled", true},   {"length_value", static_cast<int>(code(0).size())},
                              {"jtin_enabled", true},     {"jtin_value", jtin},
                              {"noread_enabled", true},   {"noread_value", "NoRead"},
                              {"duplicates_check", true}, {"auto_check", false},
                              {"barcode_count_enabled", true}, {"barcode_count_value", 1},
                              {"tcp_separator", ";"}};
    window.relay_settings = {{"enabled", false}};
    window.is_running = true;

    const int samples = 1000;
    qint64 next = 0;
    if (!fill_to(window, &next, 1000)) {
        std::fprintf(out, "a benchmark code failed its checks\n");
        return 1;
    }
    const double at_1k = median_us(window, &next, samples);
    const double table_at_1k = table_row_median_us(window, &next, samples);
    fill_to(window, &next, 100000);
    const double at_100k = median_us(window, &next, samples);
    const double table_at_100k = table_row_median_us(window, &next, samples);
    if (window.incorrect_count != 0) {
        std::fprintf(out, "a benchmark code failed its checks\n");
        return 1;
    }
    std::fprintf(out, "median_us_at_1k: %.1f\n", at_1k);
    std::fprintf(out, "median_us_at_100k: %.1f\n", at_100k);
    std::fprintf(out, "ratio_100k_1k: %.3f\n", at_100k / at_1k);
    std::fprintf(out, "table_row_us_at_1k: %.1f\n", table_at_1k);
    std::fprintf(out, "table_row_us_at_100k: %.1f\n", table_at_100k);
    return 0;
}
