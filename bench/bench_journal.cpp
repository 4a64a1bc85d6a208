// SPDX-License-Identifier: MIT
// The cost of journalling one code, flush to stable storage included, with
// 1,000, 10,000 and 100,000 codes already in the journal, without boxes and
// with 10-code boxes; and at each size what folding the side log into the
// document costs: in all (fold_ms, the worker's write and the moves into
// place), on the user-interface thread alone (fold_ui_ms), and from the last
// code to the document holding it when the line pauses (caught_up_ms, the
// quiet time included). Usage: bench_journal [folder] (default: the temp
// folder).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "aggregation/AggregationManager.h"
#include "BenchSupport.h"
#include "app/MainWindow.h"
#include "storage/BackupManager.h"
#include "storage/JournalDocument.h"

namespace {

constexpr int kBoxSize = 10;
constexpr int kMeasured = 301;
constexpr int kFolds = 5;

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

    // Folds forced one after another; the event loop does not run, so no
    // fold starts by itself.
    JournalStore &store = manager.journal_store();
    std::vector<double> fold, fold_ui, caught_up;
    int next = existing + kMeasured;
    for (int k = 0; k < kFolds; ++k) {
        store.wait_until_durable();
        if (agg)
            put_in_box(*agg, next);
        if (!manager.write_to_backup(marking_code(next++), agg))
            return result;
        store.wait_until_durable();
        timer.start();
        if (!store.fold_now())
            return result;
        // Queuing the fold is all the window does; the flusher writes it.
        const qint64 queued = timer.nsecsElapsed();
        store.wait_until_durable();
        fold.push_back(ms(timer.nsecsElapsed()));
        fold_ui.push_back(ms(queued));
    }
    // The line pauses after one more code: the quiet time, then a fold.
    for (int k = 0; k < kFolds; ++k) {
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
    manager.close_backup();
    QFile::remove(path);
    result.fold_ms = median(fold);
    result.fold_ui_ms = median(fold_ui);
    result.caught_up_ms = median(caught_up);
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
    return 0;
}
