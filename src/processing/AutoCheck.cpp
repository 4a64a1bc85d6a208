// SPDX-License-Identifier: MIT
#include "processing/AutoCheck.h"

#include "app/MainWindow.h"
#include "processing/CodeChecker.h"
#include "processing/SettingsValues.h"

// Takes the first usable read of a batch as the pattern for the length and JTIN checks. The codes
// of a camera message must agree with each other before they are learned, while a single scanner
// line that is not a box code is enough. Both ways end in _store, which writes the values into the
// shared checks_settings map and clears auto_check_pending, so later reads find learning off.
// Callers must learn before they run the checks, so that the same read is judged by the new
// values.
AutoCheck::AutoCheck(MainWindow &main_window) : main_window(main_window) {}

bool AutoCheck::is_armed() const
{
    return main_window.auto_check_pending
        && SettingsValues::to_bool(main_window.checks_settings, "auto_check", false);
}

QString AutoCheck::inconsistent_reason()
{
    return QStringLiteral("Автопроверка: коды имеют разную структуру (длина или JTIN)");
}

AutoCheck::Outcome AutoCheck::_learn_from_camera(const QStringList &codes)
{
    if (!is_armed())
        return Outcome::NotArmed;
    // A message without codes ends the learning, and the earlier length_value and jtin_value stay
    // in force.
    if (codes.isEmpty()) {
        main_window.auto_check_pending = false;
        return Outcome::Disarmed;
    }

    const QString &first = codes.first();
    const int first_length = CodeChecker::code_length(first);
    const QString first_jtin = CodeChecker::code_jtin(first);

    for (int i = 1; i < codes.size(); ++i) {
        // Codes are numbered from 1 for the operator: lengths 38, 38 and 31 stop at i = 2 and name
        // code 3 with 31 against 38.
        const int number = i + 1;
        const int length = CodeChecker::code_length(codes.at(i));
        if (length != first_length) {
            main_window._add_event_to_table(
                QStringLiteral("Автопроверка: код %1 имеет длину %2, а код 1 имеет длину %3")
                    .arg(number)
                    .arg(length)
                    .arg(first_length));
            return Outcome::Inconsistent;
        }
        // Same length as the first code, so both have a JTIN or neither does.
        const QString jtin = CodeChecker::code_jtin(codes.at(i));
        if (!jtin.isEmpty() && jtin != first_jtin) {
            main_window._add_event_to_table(
                QStringLiteral("Автопроверка: код %1 имеет JTIN %2, а код 1 имеет JTIN %3")
                    .arg(number)
                    .arg(jtin, first_jtin));
            return Outcome::Inconsistent;
        }
    }

    _store(first_length, first_jtin, QStringLiteral("по камере"));
    return Outcome::Learned;
}

AutoCheck::Outcome AutoCheck::_learn_from_scanner(const QString &line, bool is_box_code)
{
    if (!is_armed())
        return Outcome::NotArmed;
    if (is_box_code)
        return Outcome::Skipped;
    _store(CodeChecker::code_length(line), CodeChecker::code_jtin(line), QStringLiteral("по сканеру"));
    return Outcome::Learned;
}

void AutoCheck::_store(int length, const QString &jtin, const QString &source_word)
{
    // The values go into the map first: they hold for the rest of the batch
    // even when the settings file cannot be rewritten.
    main_window.checks_settings.insert(QStringLiteral("length_value"), length);
    // Codes too short for a JTIN leave the earlier jtin_value in place.
    if (!jtin.isEmpty())
        main_window.checks_settings.insert(QStringLiteral("jtin_value"), jtin);
    main_window._save_checks_settings();
    main_window.auto_check_pending = false;

    main_window._add_event_to_table(
        QStringLiteral("Автопроверка %1: установлена длина %2").arg(source_word).arg(length));
    if (!jtin.isEmpty())
        main_window._add_event_to_table(
            QStringLiteral("Автопроверка %1: установлен JTIN %2").arg(source_word, jtin));
}
