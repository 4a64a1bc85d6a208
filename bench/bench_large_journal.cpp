// SPDX-License-Identifier: MIT
// A batch journal of half a million codes in boxes of ten, as a crash late in
// a long shift leaves it: the time and memory it takes the station to read it
// back when the window opens, to take it up again at СТАРТ, and to journal
// further codes on top of it. Usage: bench_large_journal [codes, default 500000].
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>
#ifdef Q_OS_LINUX
#include <malloc.h>
#endif

#include "BenchSupport.h"
#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "journal/BackupManager.h"
#include "journal/JournalDocument.h"
#include "ui/Prompter.h"

namespace {

constexpr int kBoxSize = 10;
constexpr int kFurther = 1000;

using BenchSupport::marking_code;

QString box(int i)
{
    return BenchSupport::box_code(i, kBoxSize);
}

class SilentPrompter : public Prompter
{
public:
    bool question(QWidget *, const QString &, const QString &) override { return true; }
};

} // namespace

int main(int argc, char *argv[])
{
    const int codes = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 500000;
    QTemporaryDir app_dir;
    qputenv("TESSARIN_APP_DIR", app_dir.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // The journal a crash leaves: built here, written where the station looks.
    const double rss_start = BenchSupport::status_mb(0, "VmRSS");
    QString journal_path;
    qint64 journal_bytes = 0;
    {
        BackupManager locator(app_dir.filePath(QStringLiteral("Отчеты")));
        journal_path = QDir(locator.get_current_date_folder()).filePath(QStringLiteral("backup_000001.json"));
        MainWindow scratch;
        AggregationManager &agg = *scratch.aggregation_manager;
        agg.aggregation_file_path = app_dir.filePath(QStringLiteral("Задания/task.xlsx"));
        agg.codes_per_aggregation = kBoxSize;
        agg.total_codes_count = codes / kBoxSize + 1000;
        JournalDocument doc = JournalDocument::fresh(1, JournalDocument::now());
        for (int i = 0; i < codes; ++i) {
            doc.add_code(marking_code(i));
            agg.aggregation_mapping.append(box(i), marking_code(i));
        }
        agg.current_aggregation_code = box(codes - 1);
        agg.scanned_in_current_aggregation = (codes - 1) % kBoxSize + 1;
        doc.save_snapshot(agg, JournalDocument::now());
        const QByteArray bytes = doc.to_bytes();
        journal_bytes = bytes.size();
        QFile file(journal_path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
#ifdef Q_OS_LINUX
    // What building the journal took goes back, so that the figures below
    // are the station's own.
    malloc_trim(0);
#endif
    const double rss_built = BenchSupport::status_mb(0, "VmRSS");
    std::fprintf(stderr, "journal of %d codes written: %lld bytes\n", codes, static_cast<long long>(journal_bytes));

    SilentPrompter prompter;
    QElapsedTimer timer;
    timer.start();
    MainWindow window(&prompter); // reads the journal back as the window opens
    const double open_ms = timer.nsecsElapsed() / 1e6;
    window.show();
    QCoreApplication::processEvents();
    const double rss_loaded = BenchSupport::status_mb(0, "VmRSS");
    if (window.correct_count != codes) {
        std::fprintf(stderr, "recovered %d codes of %d\n", window.correct_count, codes);
        return 1;
    }

    BackupManager &backup = *window.backup_manager;
    AggregationManager &agg = *window.aggregation_manager;
    timer.restart();
    if (!backup.continue_existing_backup(journal_path, 1, &agg).first)
        return 1;
    const double continue_ms = timer.nsecsElapsed() / 1e6;

    std::vector<double> costs;
    for (int k = 0; k < kFurther; ++k) {
        const int i = codes + k;
        agg.current_aggregation_code = box(i);
        agg.aggregation_mapping.append(box(i), marking_code(i));
        agg.scanned_in_current_aggregation = i % kBoxSize + 1;
        timer.restart();
        if (!backup.write_to_backup(marking_code(i), &agg))
            return 1;
        costs.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(costs.begin(), costs.end());
    const double rss_end = BenchSupport::status_mb(0, "VmRSS");

    std::printf("codes: %d\n", codes);
    std::printf("journal_mb: %.1f\n", journal_bytes / 1048576.0);
    std::printf("window_open_with_recovery_ms: %.0f\n", open_ms);
    std::printf("continue_at_start_ms: %.0f\n", continue_ms);
    std::printf("write_ms_median: %.2f\n", costs[costs.size() / 2]);
    std::printf("write_ms_max: %.2f\n", costs.back());
    std::printf("rss_mb_before: %.0f\n", std::max(rss_start, rss_built));
    std::printf("rss_mb_recovered: %.0f\n", rss_loaded);
    std::printf("rss_mb_after_writes: %.0f\n", rss_end);
    return 0;
}
