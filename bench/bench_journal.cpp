// SPDX-License-Identifier: MIT
// The cost of journalling one code with 1,000, 10,000 and 100,000 codes
// already in the journal, without boxes and with 10-code boxes; and at each
// size what folding the side log into the document costs: in all (fold_ms, on
// the document's thread), on the user-interface thread alone (fold_ui_ms),
// and, where the byte budget lets the document follow the line, from the last
// code to the document holding it when the line pauses (caught_up_ms, the
// quiet time included).
//
// Then two figures of a whole shift:
// - bytes_written_vs_document: a 50,000-code batch at 2 codes a second on a
//   simulated clock, every byte the journal writes (side log, folds, the
//   final document) over the size of the final document;
// - ack_ms_p99 (and ack_ms_median) at 100,000 codes, a code every 4 ms,
//   while folds of the whole document run one after another; beside them
//   the same with no fold running (ack_ms_median_no_folds is the time of
//   one flush) and ack_p99_vs_flush, the first over the time of one flush.
//
// Usage: bench_journal [folder] (default: the temp folder).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QDeadlineTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "aggregation/AggregationManager.h"
#include "BenchSupport.h"
#include "app/MainWindow.h"
#include "journal/BackupManager.h"
#include "journal/JournalDocument.h"

namespace {

constexpr int kBoxSize = 10;
constexpr int kMeasured = 301;
constexpr int kFolds = 5;
constexpr int kCaughtUpUpTo = 10000;
constexpr int kPauses = 3;

using BenchSupport::marking_code;

void put_in_box(AggregationManager &agg, int i)
{
    const QString box = BenchSupport::box_code(i, kBoxSize);
    agg.current_aggregation_code = box;
    agg.aggregation_mapping.append(box, marking_code(i));
    agg.scanned_in_current_aggregation = i % kBoxSize + 1;
}

struct Costs
{
    double code_ns = -1; // median per journalled code
    double fold_ms = -1; // medians over kFolds folds
    double fold_ui_ms = -1;
    double caught_up_ms = -1;
};

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double ms(qint64 ns) { return static_cast<double>(ns) / 1e6; }

// Costs with `existing` codes already in the journal.
Costs measure(const QString &folder, int existing, AggregationManager *agg)
{
    Costs result;
    const QString path = folder + QStringLiteral("/backup_%1.json").arg(existing);
    JournalDocument doc = JournalDocument::fresh(1, JournalDocument::now());
    if (agg) {
        agg->aggregation_mapping.clear();
        agg->aggregation_file_path = QStringLiteral("C:/Задания/task.xlsx");
        agg->codes_per_aggregation = kBoxSize;
        agg->total_codes_count = existing / kBoxSize + 1000;
    }
    for (int i = 0; i < existing; ++i) {
        doc.add_code(marking_code(i));
        if (agg)
            put_in_box(*agg, i);
    }
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return result;
        file.write(doc.to_bytes());
    }
    BackupManager manager(folder);
    if (!manager.load_backup_file(path).first || !manager.continue_existing_backup(path, 1, agg).first)
        return result;
    std::vector<qint64> costs;
    costs.reserve(kMeasured);
    QElapsedTimer timer;
    for (int k = 0; k < kMeasured; ++k) {
        const int i = existing + k;
        if (agg)
            put_in_box(*agg, i);
        timer.start();
        if (!manager.write_to_backup(marking_code(i), agg))
            return result;
        costs.push_back(timer.nsecsElapsed());
    }
    std::nth_element(costs.begin(), costs.begin() + kMeasured / 2, costs.end());
    result.code_ns = static_cast<double>(costs[kMeasured / 2]);

    JournalStore &store = manager.journal_store();
    std::vector<double> fold, fold_ui, caught_up;
    int next = existing + kMeasured;
    // The line pauses after one more code: the quiet time, then a fold (only
    // where the byte budget still lets a fold follow every pause).
    for (int k = 0; k < kPauses && existing <= kCaughtUpUpTo; ++k) {
        if (agg)
            put_in_box(*agg, next);
        if (!manager.write_to_backup(marking_code(next++), agg))
            return result;
        timer.start();
        while (store.has_unfolded_changes() || store.rewrite_pending()) {
            if (timer.elapsed() > 60000)
                return result;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        caught_up.push_back(ms(timer.nsecsElapsed()));
    }
    // Folds forced one after another.
    for (int k = 0; k < kFolds; ++k) {
        store.wait_until_durable();
        if (agg)
            put_in_box(*agg, next);
        if (!manager.write_to_backup(marking_code(next++), agg))
            return result;
        store.wait_until_durable();
        // A fold the policy started meanwhile ends first.
        if (!BenchSupport::wait_until([&store] { return !store.fold_pending(); }, 60000))
            return result;
        timer.start();
        if (!store.fold_now())
            return result;
        // Queuing the fold is all the window does; the document's thread
        // writes it.
        const qint64 queued = timer.nsecsElapsed();
        if (!BenchSupport::wait_until([&store] { return !store.fold_pending(); }, 60000))
            return result;
        fold.push_back(ms(timer.nsecsElapsed()));
        fold_ui.push_back(ms(queued));
    }
    manager.close_backup();
    QFile::remove(path);
    result.fold_ms = median(fold);
    result.fold_ui_ms = median(fold_ui);
    result.caught_up_ms = caught_up.empty() ? -1 : median(caught_up);
    return result;
}

// Writes a document of `existing` codes and opens it as the station does at
// Start; the manager is ready for more codes.
std::unique_ptr<BackupManager> open_journal(const QString &folder, const QString &name, int existing)
{
    const QString path = folder + QLatin1Char('/') + name;
    JournalDocument doc = JournalDocument::fresh(1, JournalDocument::now());
    for (int i = 0; i < existing; ++i)
        doc.add_code(marking_code(i));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(doc.to_bytes()) < 0)
        return nullptr;
    file.close();
    auto manager = std::make_unique<BackupManager>(folder);
    if (!manager->load_backup_file(path).first || !manager->continue_existing_backup(path, 1).first)
        return nullptr;
    return manager;
}

// A 50,000-code batch at 2 codes a second, on a simulated clock: the folds
// the policy asks for are written (and waited for, as a real half second
// would), and the batch ends with Stop's close of the journal.
double bytes_written_vs_document(const QString &folder)
{
    constexpr int kCodes = 50000;
    constexpr qint64 kEveryMs = 500;
    std::unique_ptr<BackupManager> manager = open_journal(folder, QStringLiteral("backup_shift.json"), 0);
    if (!manager)
        return -1;
    JournalStore &store = manager->journal_store();
    qint64 now_ms = 0;
    store.set_clock([&now_ms] { return now_ms; });
    const QString path = *manager->backup_file_path;
    const qint64 before = store.bytes_written();
    for (int i = 0; i < kCodes; ++i) {
        now_ms = i * kEveryMs;
        if (!manager->write_to_backup(marking_code(i)))
            return -1;
        // The line is quiet until the next code.
        now_ms += kEveryMs - 1;
        if (store.fold_if_due() && !BenchSupport::wait_until([&store] { return !store.fold_pending(); }, 60000))
            return -1;
    }
    manager->close_backup();
    const qint64 written = store.bytes_written() - before;
    const qint64 document = QFileInfo(path).size();
    QFile::remove(path);
    return document > 0 ? double(written) / double(document) : -1;
}

struct Acks
{
    double p99_folding = -1;
    double median_folding = -1;
    double median_quiet = -1; // the time of one flush
    double p99_quiet = -1;
};

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// From a code's journalling to its acknowledgement, at 100,000 codes, with a
// code every 4 ms: once with no fold running, once with a fold of the whole
// document always on its way.
Acks acknowledgements(const QString &folder)
{
    constexpr int kExisting = 100000;
    constexpr int kCodes = 600;
    Acks result;
    std::unique_ptr<BackupManager> manager = open_journal(folder, QStringLiteral("backup_acks.json"), kExisting);
    if (!manager)
        return result;
    JournalStore &store = manager->journal_store();
    int next = kExisting;
    // A code every 4 ms from a timer, as the camera's messages come: the
    // window waits for events in between and spins no core.
    const auto run = [&](bool folding, std::vector<double> *latencies) {
        latencies->reserve(kCodes);
        int sent = 0;
        bool failed = false;
        QTimer line;
        line.setTimerType(Qt::PreciseTimer);
        line.setInterval(4);
        QObject::connect(&line, &QTimer::timeout, &line, [&] {
            if (sent == kCodes) {
                line.stop();
                return;
            }
            if (folding && !store.fold_pending())
                store.fold_now();
            QElapsedTimer since;
            since.start();
            failed = failed || !manager->write_to_backup(marking_code(next++));
            ++sent;
            manager->after_journalled([latencies, since] { latencies->push_back(ms(since.nsecsElapsed())); });
        });
        line.start();
        return BenchSupport::wait_until([&] { return failed || latencies->size() == std::size_t(kCodes); }, 60000)
            && !failed;
    };
    std::vector<double> quiet;
    std::vector<double> folding;
    // No fold starts by itself meanwhile: the clock stands still.
    store.set_clock([] { return qint64(0); });
    if (!run(false, &quiet) || !run(true, &folding))
        return result;
    result.median_quiet = percentile(quiet, 0.5);
    result.p99_folding = percentile(folding, 0.99);
    result.p99_quiet = percentile(quiet, 0.99);
    result.median_folding = percentile(folding, 0.5);
    manager->close_backup();
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir app_dir;
    qputenv("TESSARIN_APP_DIR", app_dir.path().toLocal8Bit());
    QApplication app(argc, argv);
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    QTemporaryDir work(base + QStringLiteral("/bench_journal-XXXXXX"));
    MainWindow window;
    AggregationManager &agg = *window.aggregation_manager;

    const int sizes[] = {1000, 10000, 100000};
    const char *const names[] = {"1k", "10k", "100k"};
    double plain[3] = {};
    double boxes[3] = {};
    for (int s = 0; s < 3; ++s) {
        const Costs p = measure(work.path(), sizes[s], nullptr);
        const Costs b = measure(work.path(), sizes[s], &agg);
        plain[s] = p.code_ns;
        boxes[s] = b.code_ns;
        std::printf("codes_%d_plain_us: %.1f\ncodes_%d_boxes_us: %.1f\n", sizes[s], plain[s] / 1000.0,
                    sizes[s], boxes[s] / 1000.0);
        std::printf("fold_ms_%s: %.1f\nfold_ui_ms_%s: %.2f\ncaught_up_ms_%s: %.1f\n", names[s], p.fold_ms, names[s],
                    p.fold_ui_ms, names[s], p.caught_up_ms);
        std::printf("fold_ms_%s_boxes: %.1f\nfold_ui_ms_%s_boxes: %.2f\ncaught_up_ms_%s_boxes: %.1f\n", names[s],
                    b.fold_ms, names[s], b.fold_ui_ms, names[s], b.caught_up_ms);
        std::fflush(stdout);
    }
    if (plain[0] <= 0 || boxes[0] <= 0 || plain[2] < 0 || boxes[2] < 0) {
        std::printf("error: journalling failed\n");
        return 1;
    }
    std::printf("ratio_100k_1k_plain: %.2f\nratio_100k_1k_boxes: %.2f\n", plain[2] / plain[0], boxes[2] / boxes[0]);
    std::fflush(stdout);

    const Acks acks = acknowledgements(work.path());
    std::printf("ack_ms_median_no_folds: %.2f\nack_ms_p99_no_folds: %.2f\nack_ms_median: %.2f\nack_ms_p99: %.2f\n"
                "ack_p99_vs_flush: %.2f\n",
                acks.median_quiet, acks.p99_quiet, acks.median_folding, acks.p99_folding,
                acks.median_quiet > 0 ? acks.p99_folding / acks.median_quiet : -1.0);
    std::fflush(stdout);
    std::printf("bytes_written_vs_document: %.2f\n", bytes_written_vs_document(work.path()));
    return 0;
}
