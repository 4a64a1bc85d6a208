// SPDX-License-Identifier: MIT
// Loading a task file of 10,000 boxes, and marking one box used (which saves
// the file), against a plain copy of the same file. Prints one line per
// measure and "save_vs_copy: <ratio>"; the goal is a ratio of 5 or less.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "ui/Prompter.h"
#include "xlsx/XlsxWriter.h"

namespace {

constexpr int kRows = 10000;
constexpr int kRounds = 11; // the median of a few more rounds is steadier on a busy machine

// No dialogs in a benchmark.
class SilentPrompter : public Prompter
{
public:
    void critical(QWidget *, const QString &, const QString &text) override
    {
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    }
};

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir dir;
    qputenv("TESSARIN_APP_DIR", dir.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QFile settings(dir.filePath(QStringLiteral("settings.ini")));
    settings.open(QIODevice::WriteOnly);
    settings.write("[Network_Relay]\r\nsorter_count = 1\r\nsorter_use_xlsx = True\r\n");
    settings.close();

    QList<QStringList> rows{{QStringLiteral("Надпись на этикетке"), QStringLiteral("Код агрегата"),
                             QStringLiteral("Использован")}};
    for (int i = 0; i < kRows; ++i)
        rows.append({QStringLiteral("Коробка %1").arg(i + 1),
                     QStringLiteral("0104600000000000%1").arg(i, 6, 10, QLatin1Char('0')), QString()});
    const QString path = dir.filePath(QStringLiteral("task.xlsx"));
    if (!XlsxWriter::write_workbook(path, {XlsxSheet{QStringLiteral("Sheet1"), rows, {}, true}}).first)
        return 1;

    SilentPrompter prompter;
    MainWindow window(&prompter);
    AggregationManager &manager = *window.aggregation_manager;

    QList<double> load, save, copy;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        if (!manager.load_aggregation_file(path))
            return 1;
        load.append(timer.nsecsElapsed() / 1e6);

        manager.active = true;
        const std::optional<QString> box = manager.get_next_aggregation_code();
        if (!box)
            return 1;
        manager.aggregation_mapping.append(*box, QStringLiteral("code-%1").arg(round));
        timer.restart();
        if (!manager.mark_code_as_used(*box))
            return 1;
        save.append(timer.nsecsElapsed() / 1e6);

        // The save replaces the file of the round before, so the copy replaces
        // the copy of the round before: removing a file of that size is part
        // of both.
        const QString target = dir.filePath(QStringLiteral("copy.xlsx"));
        timer.restart();
        QFile::remove(target);
        if (!QFile::copy(path, target))
            return 1;
        copy.append(timer.nsecsElapsed() / 1e6);
    }
    std::printf("rows: %d\n", kRows);
    std::printf("load_ms: %.2f\n", median(load));
    std::printf("save_ms: %.2f\n", median(save));
    std::printf("copy_ms: %.2f\n", median(copy));
    std::printf("save_vs_copy: %.2f\n", median(save) / median(copy));
    return 0;
}
