// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

class MainWindow;

// Learns the expected code length and JTIN from the first read of a batch and
// stores them in the checks settings and the settings file.
class AutoCheck
{
public:
    enum class Outcome {
        NotArmed,     // auto-check off or not pending: nothing done
        Learned,      // values taken, learning disarmed
        Disarmed,     // an empty read disarmed learning without values
        Inconsistent, // the codes disagree: reject the read, stay armed
        Skipped,      // a box code: nothing learned, stay armed
    };

    explicit AutoCheck(MainWindow &main_window);

    bool is_armed() const;

    // Camera step: `codes` are the message's codes, already split and trimmed.
    Outcome _learn_from_camera(const QStringList &codes);
    // Scanner step: `is_box_code` when the line is a box code of the task file.
    Outcome _learn_from_scanner(const QString &line, bool is_box_code);

    static QString inconsistent_reason();

private:
    void _store(int length, const QString &jtin, const QString &source_word);

    MainWindow &main_window;
};
