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
#include <memory>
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

double median(std::vector<double> values)
{
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The median time of one step over a round of fresh codes.
template<typename Step>
double round_median_us(qint64 *next, int samples, Step step)
{
    std::vector<double> times;
    times.reserve(static_cast<size_t>(samples));
    QElapsedTimer timer;
    for (int i = 0; i < samples; ++i) {
        const QString message = code((*next)++);
        timer.start();
        step(message);
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    return median(std::move(times));
}

struct Comparison
{
    double small_us;
    double large_us;
    double ratio;
};

// The same step on the small and the large batch, in alternating short rounds.
// This virtual machine has slow spells of a second or more in which
// everything takes half as long again; measured one after the other, the
// two sizes could land on either side of such a spell. Alternating rounds
// share the spells, and the median of the rounds' ratios leaves them out.
template<typename Step>
Comparison compare(MainWindow &small, MainWindow &large, qint64 *next, Step step)
{
    constexpr int rounds = 9;
    constexpr int samples = 120;
    std::vector<double> small_us;
    std::vector<double> large_us;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const double a = round_median_us(next, samples, [&](const QString &c) { step(small, c); });
        const double b = round_median_us(next, samples, [&](const QString &c) { step(large, c); });
        small_us.push_back(a);
        large_us.push_back(b);
        ratios.push_back(b / a);
    }
    return {median(small_us), median(large_us), median(ratios)};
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
    const auto make_window = [] {
        auto window = std::make_unique<MainWindow>();
        window->checks_settings = {{"length_enabled", true},   {"length_value", static_cast<int>(code(0).size())},
                                   {"jtin_enabled", true},     {"jtin_value", jtin},
                                   {"noread_enabled", true},   {"noread_value", "NoRead"},
                                   {"duplicates_check", true}, {"auto_check", false},
                                   {"barcode_count_enabled", true}, {"barcode_count_value", 1},
                                   {"tcp_separator", ";"}};
        window->relay_settings = {{"enabled", false}};
        window->is_running = true;
        return window;
    };
    // Two windows, one batch each, so that both sizes are measured side by side.
    const std::unique_ptr<MainWindow> small = make_window();
    const std::unique_ptr<MainWindow> large = make_window();
    qint64 next = 0;
    if (!fill_to(*small, &next, 1000) || !fill_to(*large, &next, 100000)) {
        std::fprintf(out, "a benchmark code failed its checks\n");
        return 1;
    }
    const Comparison messages = compare(*small, *large, &next, [](MainWindow &window, const QString &message) {
        window._on_camera_data(message);
    });
    // The marking-table row alone, the one part of a message whose cost is in
    // the window's own display rather than in the handling.
    const Comparison rows = compare(*small, *large, &next, [](MainWindow &window, const QString &row_code) {
        window._add_marking_to_table(row_code, QStringLiteral("Камера"), true, QString());
    });
    if (small->incorrect_count != 0 || large->incorrect_count != 0) {
        std::fprintf(out, "a benchmark code failed its checks\n");
        return 1;
    }
    std::fprintf(out, "median_us_at_1k: %.1f\n", messages.small_us);
    std::fprintf(out, "median_us_at_100k: %.1f\n", messages.large_us);
    std::fprintf(out, "ratio_100k_1k: %.3f\n", messages.ratio);
    std::fprintf(out, "table_row_us_at_1k: %.1f\n", rows.small_us);
    std::fprintf(out, "table_row_us_at_100k: %.1f\n", rows.large_us);
    return 0;
}
