// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <utility>

class MainWindow;

// (passed, reasons). The checks stop at the first failure, so there is at most
// one reason.
using CheckResult = std::pair<bool, QStringList>;

// Judges one marking code against the configured checks of the running batch.
class CodeChecker
{
public:
    explicit CodeChecker(MainWindow &main_window);

    CheckResult _perform_checks(const QString &code, const QString &source,
                                bool count_duplicates = true);

    // Length in characters (code points), as the operator counts them.
    static int code_length(const QString &code);
    // The product number at characters 2..15; empty for a code shorter than 17.
    static QString code_jtin(const QString &code);

    static constexpr int jtin_min_length = 17;

private:
    MainWindow &main_window;
};
