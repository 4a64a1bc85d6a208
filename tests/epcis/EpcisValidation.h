// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include "TestEnvironment.h"

// Runs GS1's schema check (tests/epcis/schema/validate) over documents the
// station wrote. Empty when every one is valid; else what the check printed.
inline QString epcisValidationErrors(const QStringList &paths)
{
    const QString validator = QStringLiteral(TESSARIN_TESTS_DIR "/epcis/schema/validate");
    const QString script = QStringLiteral("import runpy, sys\n"
                                          "sys.argv = sys.argv[1:]\n"
                                          "runpy.run_path(sys.argv[0], run_name='__main__')\n");
    QByteArray out, err;
    const int status = TestEnvironment::runPython(script, QStringList{validator} + paths, &out, &err);
    if (status == 0)
        return {};
    return QStringLiteral("validate exited with %1: %2%3")
        .arg(status)
        .arg(QString::fromUtf8(out), QString::fromUtf8(err));
}
