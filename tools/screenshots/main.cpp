// SPDX-License-Identifier: MIT
// Renders the main window in each run state and the pages of the settings
// dialog to PNG files, without a display: anyone can look at what the
// operator sees. Usage: screenshots [output-folder]
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "app/MainWindow.h"
#include "ui/Prompter.h"
#include "ui/SettingsDialog.h"

namespace {

// Every device off, so Start needs no line; a line stop after one bad code
// shows the fourth run state.
const char *const demo_settings =
    "[TCP_Camera]\nenabled = False\nip = 127.0.0.1\nport = 2002\nseparator = ~\nterminator = |\n\n"
    "[COM_Scanner]\nenabled = False\nport = COM1\nbaudrate = 9600\n\n"
    "[Network_Relay]\nenabled = False\nip = 127.0.0.1\nport = 502\nstopline_enabled = True\n"
    "stopline_bad_count = 1\n\n"
    "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\n"
    "jtin_value = 04600000000001\nauto_check = False\nnoread_enabled = True\nnoread_value = NoRead\n"
    "barcode_count_enabled = True\nbarcode_count_value = 1\nduplicates_check = True\n\n"
    "[Report]\ntxt = False\ncsv = False\njson = False\nxlsx = False\n\n";

// Answers nothing and shows nothing: the renderer must never block.
class SilentPrompter : public Prompter
{
public:
    void warning(QWidget *, const QString &, const QString &) override {}
    void critical(QWidget *, const QString &, const QString &) override {}
    void information(QWidget *, const QString &, const QString &) override {}
    bool question(QWidget *, const QString &, const QString &) override { return false; }
    int run_dialog(QDialog &dialog) override
    {
        dialog.reject();
        return dialog.result();
    }
};

void settle(int ms = 250)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool save(QWidget &widget, const QString &path)
{
    settle();
    const bool ok = widget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(QDir::toNativeSeparators(path)));
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString out = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots")).absolutePath();
    QDir().mkpath(out);

    // A private application directory, so the renderer never touches a
    // station's real settings, counter or journal.
    QTemporaryDir app_dir;
    qputenv("TESSARIN_APP_DIR", app_dir.path().toLocal8Bit());
    QFile settings(app_dir.filePath(QStringLiteral("settings.ini")));
    if (!settings.open(QIODevice::WriteOnly) || settings.write(demo_settings) < 0)
        return 1;
    settings.close();

    QApplication app(argc, argv);
    SilentPrompter prompter;
    MainWindow window(&prompter);
    window.show();
    bool ok = save(window, out + QStringLiteral("/main_1_idle.png"));

    window._on_start_clicked();
    const QString good = QStringLiteral("010460000000000121");
    for (int i = 1; i <= 3; ++i)
        window._on_camera_data(good + QStringLiteral("%1").arg(i, 20, 10, QLatin1Char('0')));
    ok &= save(window, out + QStringLiteral("/main_2_running.png"));

    window._on_pause_clicked();
    ok &= save(window, out + QStringLiteral("/main_3_paused.png"));
    window._on_pause_clicked();

    window._on_camera_data(QStringLiteral("NoRead"));
    ok &= save(window, out + QStringLiteral("/main_4_line_stop.png"));

    window._on_stop_clicked();
    ok &= save(window, out + QStringLiteral("/main_5_stopped.png"));

    SettingsDialog dialog(&window, prompter);
    dialog.show();
    for (int page = 0; page < dialog.page_list->count(); ++page) {
        dialog.page_list->setCurrentRow(page);
        ok &= save(dialog, out + QStringLiteral("/settings_%1.png").arg(page + 1));
    }
    return ok ? 0 : 1;
}
