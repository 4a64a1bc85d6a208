// SPDX-License-Identifier: MIT
// The cost of journalling one code, flush to stable storage included, with
// 1,000, 10,000 and 100,000 codes already in the journal, without boxes and
// with 10-code boxes. Usage: bench_journal [folder] (default: the temp folder).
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

using BenchSupport::marking_code;

void put_in_box(AggregationManager &agg, int i)
{
    const QString box = BenchSupport::box_code(i, kBoxSize);
    agg.current_aggregation_code = box;
    agg.aggregation_mapping.append(box, marking_code(i));
    agg.scanned_in_current_aggregation = i % kBoxSize + 1;
}

// Median nanoseconds per journalled code with `existing` codes already there.
double median_cost(const QString &folder, int existing, AggregationManager *agg)
{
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
            return -1;
        file.write(doc.to_bytes());
    }
    BackupManager manager(folder);
    if (!manager.load_backup_file(path).first || !manager.continue_existing_backup(path, 1, agg).first)
        return -1;
    std::vector<qint64> costs;
    costs.reserve(kMeasured);
    QElapsedTimer timer;
    for (int k = 0; k < kMeasured; ++k) {
        const int i = existing + k;
        if (agg)
            put_in_box(*agg, i);
        timer.start();
        if (!manager.write_to_backup(marking_code(i), agg))
            return -1;
        costs.push_back(timer.nsecsElapsed());
    }
    manager.close_backup();
    QFile::remove(path);
    std::nth_element(costs.begin(), costs.begin() + kMeasured / 2, costs.end());
    return static_cast<double>(costs[kMeasured / 2]);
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
    double plain[3] = {};
    double boxes[3] = {};
    for (int s = 0; s < 3; ++s) {
        plain[s] = median_cost(work.path(), sizes[s], nullptr);
        boxes[s] = median_cost(work.path(), sizes[s], &agg);
        std::printf("codes_%d_plain_us: %.1f\ncodes_%d_boxes_us: %.1f\n", sizes[s], plain[s] / 1000.0,
                    sizes[s], boxes[s] / 1000.0);
        std::fflush(stdout);
    }
    if (plain[0] <= 0 || boxes[0] <= 0 || plain[2] < 0 || boxes[2] < 0) {
        std::printf("error: journalling failed\n");
        return 1;
    }
    std::printf("ratio_100k_1k_plain: %.2f\nratio_100k_1k_boxes: %.2f\n", plain[2] / plain[0], boxes[2] / boxes[0]);
    return 0;
}
