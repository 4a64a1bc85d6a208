// SPDX-License-Identifier: MIT
#include "processing/CodeChecker.h"

#include "app/MainWindow.h"
#include "processing/SettingsValues.h"

namespace {
// Judges a single code against the settings map and the codes already scanned. Length and JTIN are
// measured in code points, so a character stored as a surrogate pair counts once. The checks run
// in a fixed order and read the settings anew on each call, so values just learned by AutoCheck
// apply at once.
bool has_surrogates(const QString &text)
{
    for (const QChar c : text) {
        if (c.isSurrogate())
            return true;
    }
    return false;
}
} // namespace

CodeChecker::CodeChecker(MainWindow &main_window) : main_window(main_window) {}

int CodeChecker::code_length(const QString &code)
{
    if (!has_surrogates(code))
        return static_cast<int>(code.size());
    // 37 plain characters and one surrogate pair make size() 39 but a length of 38.
    return static_cast<int>(code.toUcs4().size());
}

QString CodeChecker::code_jtin(const QString &code)
{
    if (code_length(code) < jtin_min_length)
        return {};
    // "0104000000000000215" loses its leading "01" here and yields "04000000000000".
    if (!has_surrogates(code))
        return code.mid(2, 14);
    const QList<uint> points = code.toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()) + 2, 14);
}

CheckResult CodeChecker::_perform_checks(const QString &code, const QString &source,
                                         bool count_duplicates)
{
    const SettingsMap &settings = main_window.checks_settings;

    if (SettingsValues::to_bool(settings, "length_enabled", false)) {
        const int expected = SettingsValues::to_int(settings, "length_value", 38);
        const int actual = code_length(code);
        if (actual != expected)
            return {false, {QStringLiteral("длина %1 вместо %2").arg(actual).arg(expected)}};
    }

    if (SettingsValues::to_bool(settings, "jtin_enabled", false)) {
        // Caught here because code_jtin returns an empty text for such a code, which would be
        // reported as a wrong JTIN.
        if (code_length(code) < jtin_min_length)
            return {false, {QStringLiteral("код слишком короткий для извлечения JTIN")}};
        const QString expected =
            SettingsValues::to_text(settings, "jtin_value", QStringLiteral("04000000000000"));
        const QString actual = code_jtin(code);
        if (actual != expected)
            return {false, {QStringLiteral("JTIN %1 вместо %2").arg(actual, expected)}};
    }

    if (SettingsValues::to_bool(settings, "noread_enabled", false)) {
        // A camera message with the marker is rejected whole before it gets here, so this test
        // serves scanned lines.
        if (code == SettingsValues::to_text(settings, "noread_value", QStringLiteral("NoRead")))
            return {false, {QStringLiteral("несчитанный ШК")}};
    }

    if (SettingsValues::to_bool(settings, "duplicates_check", false)
        && main_window.scanned_codes.contains(code)) {
        if (count_duplicates && source == QStringLiteral("Камера"))
            ++main_window.duplicates_count;
        return {false, {QStringLiteral("дубликат")}};
    }

    return {true, {}};
}
