// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include "ui/Prompter.h"

class MainWindow;

// Answers every box and dialog at once: a modal box would stop the fuzzer.
class QuietPrompter : public Prompter
{
public:
    void warning(QWidget *, const QString &, const QString &) override {}
    void critical(QWidget *, const QString &, const QString &) override {}
    void information(QWidget *, const QString &, const QString &) override {}
    bool question(QWidget *, const QString &, const QString &) override { return false; }
    QString open_file_name(QWidget *, const QString &, const QString &, const QString &) override
    {
        return QString();
    }
    QString existing_directory(QWidget *, const QString &, const QString &) override { return QString(); }
    int run_dialog(QDialog &) override { return 0; }
};

// What every fuzz target needs before its first input: a private scratch
// folder that is also the station's application directory and TMPDIR, so no
// input can make the station write into the checkout or the user's folders,
// and the offscreen platform for targets that create widgets.
namespace FuzzEnvironment {

// Idempotent; call from LLVMFuzzerInitialize. The folder is removed at exit.
void prepare();
// The scratch folder made by prepare().
const QString &scratch_dir();
// Creates the one QApplication of the process (for targets with widgets).
void ensure_gui_application();
// Creates the one QCoreApplication of the process.
void ensure_core_application();
// A window with the prompter above, made once for the whole run: building
// one per input would cost more than the code under test.
MainWindow &shared_window();
// Brings the window back to no batch, no codes, no boxes and empty tables.
// Called before and after every input, so that what one input allocates is
// released within it and the leak check sees a balanced run.
void clear_window(MainWindow &window);
// Writes bytes to a file in the scratch folder; aborts when it cannot, since
// a harness that silently skips its input would fuzz nothing.
QString write_scratch_file(const QString &name, const QByteArray &bytes);

} // namespace FuzzEnvironment
