// SPDX-License-Identifier: MIT
#include "FuzzEnvironment.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTableWidget>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "journal/BackupManager.h"
#include "ui/MarkingTable.h"

namespace {

QString &scratch()
{
    static QString dir;
    return dir;
}

void remove_scratch()
{
    if (!scratch().isEmpty())
        QDir(scratch()).removeRecursively();
}

// Qt keeps pointers to argc and argv for the life of the application.
int app_argc = 1;
char app_name[] = "tessarin-fuzz";
char *app_argv[] = {app_name, nullptr};

} // namespace

namespace FuzzEnvironment {

void prepare()
{
    if (!scratch().isEmpty())
        return;
    // The station syncs what it writes to the disk; in memory a sync costs
    // nothing, and the fuzzer runs many times faster.
    // libFuzzer ends a timed run without running exit handlers, so the
    // run script names a folder of its own and removes it afterwards.
    QString base = qEnvironmentVariable("TMPDIR", QDir::tempPath());
    if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        base = QStringLiteral("/dev/shm");
    if (const QString run_folder = qEnvironmentVariable("TESSARIN_FUZZ_SCRATCH"); !run_folder.isEmpty())
        base = run_folder;
    QTemporaryDir dir(base + QStringLiteral("/tessarin-fuzz-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a scratch folder under %s: %s\n", qPrintable(base),
                     qPrintable(dir.errorString()));
        std::abort();
    }
    dir.setAutoRemove(false);
    scratch() = dir.path();
    QDir(scratch()).mkpath(QStringLiteral("app"));
    QDir(scratch()).mkpath(QStringLiteral("tmp"));
    const QString app_dir = QDir::toNativeSeparators(scratch() + QStringLiteral("/app"));
    const QString tmp_dir = QDir::toNativeSeparators(scratch() + QStringLiteral("/tmp"));
    qputenv("TESSARIN_APP_DIR", app_dir.toLocal8Bit());
    qputenv("TMPDIR", tmp_dir.toLocal8Bit());
#ifdef Q_OS_WIN
    // Windows takes its temporary folder from these, not from TMPDIR.
    qputenv("TMP", tmp_dir.toLocal8Bit());
    qputenv("TEMP", tmp_dir.toLocal8Bit());
#endif
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The station's event lines and the Qt warnings would drown the fuzzer's
    // own output.
    qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
    std::atexit(remove_scratch);
}

const QString &scratch_dir()
{
    return scratch();
}

void ensure_gui_application()
{
    prepare();
    if (!QCoreApplication::instance())
        new QApplication(app_argc, app_argv);
}

void ensure_core_application()
{
    prepare();
    if (!QCoreApplication::instance())
        new QCoreApplication(app_argc, app_argv);
}

MainWindow &shared_window()
{
    static MainWindow *window = nullptr;
    if (!window) {
        ensure_gui_application();
        static QuietPrompter prompter;
        window = new MainWindow(&prompter);
    }
    return *window;
}

void clear_window(MainWindow &w)
{
    w.checks_settings.clear();
    w.relay_settings.clear();
    w.auto_check_pending = false;
    w.is_running = false;
    w.is_paused = false;
    w.paused_by_stopline = false;
    w.scanned_codes.clear();
    w.scanned_codes_with_time.clear();
    w.all_serialization_codes.clear();
    w.correct_count = 0;
    w.incorrect_count = 0;
    w.duplicates_count = 0;
    w.added_count = 0;
    w.removed_count = 0;
    w.bad_codes_counter = 0;
    w.sorter_counter = 0;
    w.sorter_state = 0;
    w.marking_table->rows().clear();
    w.events_table->setRowCount(0);
    w.backup_manager.reset();

    AggregationManager &a = *w.aggregation_manager;
    a.aggregation_file_path.reset();
    a.aggregation_columns = {};
    a.aggregation_data = {};
    a.total_codes_count = 0;
    a.used_codes_count = 0;
    a.current_aggregation_code.reset();
    a.codes_per_aggregation = 0;
    a.scanned_in_current_aggregation = 0;
    a.aggregation_mapping = {};
    a.next_aggregation_code.reset();
    a.all_serialization_codes.clear();
    a.aggregation_exhausted = false;
    a.active = false;
    w.batch_codes.clear();
}

QString write_scratch_file(const QString &name, const QByteArray &bytes)
{
    const QString path = scratch() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
    return path;
}

} // namespace FuzzEnvironment
