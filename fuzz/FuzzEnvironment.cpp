// SPDX-License-Identifier: MIT
#include "FuzzEnvironment.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTableWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>

#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "storage/BackupManager.h"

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
    const char *base = std::getenv("TMPDIR");
    if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        base = "/dev/shm";
    if (const char *run_folder = std::getenv("TESSARIN_FUZZ_SCRATCH"); run_folder && *run_folder)
        base = run_folder;
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessarin-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch() = QString::fromStdString(pattern);
    QDir(scratch()).mkpath(QStringLiteral("app"));
    QDir(scratch()).mkpath(QStringLiteral("tmp"));
    const QByteArray app_dir = QFile::encodeName(scratch() + QStringLiteral("/app"));
    const QByteArray tmp_dir = QFile::encodeName(scratch() + QStringLiteral("/tmp"));
    setenv("TESSARIN_APP_DIR", app_dir.constData(), 1);
    setenv("TMPDIR", tmp_dir.constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The station's event lines and the Qt warnings would drown the fuzzer's
    // own output.
    setenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false", 1);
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
    w.scanned_codes = {};
    w.scanned_codes_with_time = {};
    w.all_serialization_codes = {};
    w.correct_count = 0;
    w.incorrect_count = 0;
    w.duplicates_count = 0;
    w.added_count = 0;
    w.removed_count = 0;
    w.bad_codes_counter = 0;
    w.sorter_counter = 0;
    w.sorter_state = 0;
    w.marking_table->setRowCount(0);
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
    a.all_serialization_codes = {};
    a.aggregation_exhausted = false;
    a.active = false;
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
