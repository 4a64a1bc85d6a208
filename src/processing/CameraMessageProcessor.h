// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>

class AutoCheck;
class CodeChecker;
class MainWindow;
class RelayActuators;

// Handles one framed camera message: splits it into codes, rejects it as a
// whole or judges code by code, and records, counts, stores and acts on the
// result.
class CameraMessageProcessor
{
public:
    CameraMessageProcessor(MainWindow &main_window, CodeChecker &checker, AutoCheck &auto_check,
                           RelayActuators &relay);

    using Clock = std::chrono::steady_clock;

    // `received` is when the camera reader took the message in; the
    // actuations of its codes count their delays from then. A message without
    // that stamp counts from now; one stamped as untrusted fires no rejector
    // (its packs are named instead).
    void _on_camera_data(const QString &data, Clock::time_point received = {});

    // The trimmed, non-empty pieces between separators. An empty separator
    // cannot split anything: the whole message is then one piece.
    static QStringList _split_message(const QString &data, const QString &separator);

private:
    void _reject_message(const QString &row_code, const QString &reason, const QString &event_line);
    void _handle_code(const QString &code, bool *all_passed);
    void _reject(const QString &code);
    // Prints the line once the codes journalled so far are on stable storage,
    // keeping its place among the console's lines meanwhile.
    void _print_when_journalled(const QString &line);

    MainWindow &main_window;
    CodeChecker &checker;
    AutoCheck &auto_check;
    RelayActuators &relay;
    // The receipt of the message being handled.
    Clock::time_point _received;
    bool _stamp_trusted = true;
};
