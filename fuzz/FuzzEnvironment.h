// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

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
// Writes bytes to a file in the scratch folder; aborts when it cannot, since
// a harness that silently skips its input would fuzz nothing.
QString write_scratch_file(const QString &name, const QByteArray &bytes);

} // namespace FuzzEnvironment
