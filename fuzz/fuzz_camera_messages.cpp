// SPDX-License-Identifier: MIT
// Camera messages through the main window's handler of a running batch, under
// check settings the input chooses: rows and counters must stay consistent
// with each other whatever the camera sends.
//
// Input: three bytes of settings, then one message per line.
#include <QApplication>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzEnvironment.h"
#include "app/MainWindow.h"
#include "processing/CameraMessageProcessor.h"
#include "ui/MarkingTable.h"

namespace {

// The abort is what makes a broken rule count as a crash for the fuzzer, so a check that fails
// never returns to its caller.
void fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "invariant broken: %s %s\n", what, qPrintable(detail));
    std::abort();
}

// Indexed by the top two bits of the flags byte, which give 0 to 3, so the list must keep at least
// four entries, and a fifth would never be picked.
const char *const kSeparators[] = {";", ",", "", "\x1d"};

// Reads exactly three bytes, so the caller must have checked the size. Flags of 0xC1, for example,
// turn on only the length check and pick separator 3, "\x1d".
SettingsMap checks_from(const uint8_t *settings)
{
    const uint8_t flags = settings[0];
    // The remainders keep the numbers small enough for short inputs to meet them: the length is 0
    // to 63 (a byte of 70 gives 6) and the barcode count 0 to 4.
    return SettingsMap{
        {"length_enabled", bool(flags & 0x01)},
        {"length_value", settings[1] % 64},
        {"jtin_enabled", bool(flags & 0x02)},
        {"jtin_value", QStringLiteral("04601234567890")},
        {"noread_enabled", bool(flags & 0x04)},
        {"noread_value", QStringLiteral("NoRead")},
        {"duplicates_check", bool(flags & 0x08)},
        {"auto_check", bool(flags & 0x10)},
        {"barcode_count_enabled", bool(flags & 0x20)},
        {"barcode_count_value", settings[2] % 5},
        {"tcp_separator", QString::fromLatin1(kSeparators[flags >> 6])},
    };
}

struct Rows {
    int good = 0;
    int bad = 0;
};

// Recounts good and bad from the rows themselves, so that check_state has a figure independent of
// the window's counters.
Rows count_rows(const MarkingTableModel &table)
{
    Rows rows;
    for (int row = 0; row < table.row_count(); ++row) {
        const QString status = table.text(row, MarkingTableModel::StatusColumn);
        if (table.code(row).isEmpty())
            fail("marking row without a code");
        if (status.startsWith(QLatin1String("OK")) != table.is_valid(row))
            fail("marking row whose colour differs from its status", status);
        // Only the start of the status is compared, so text may follow it. The bad status begins
        // with "Не" and cannot match this first test.
        if (status.startsWith(QLatin1String("OK")))
            ++rows.good;
        else if (status.startsWith(QStringLiteral("Не ОК")))
            ++rows.bad;
        else
            fail("marking row of unknown status", status);
    }
    return rows;
}

void check_state(const MainWindow &window)
{
    const Rows rows = count_rows(window.marking_table->rows());
    if (rows.good != window.correct_count || rows.bad != window.incorrect_count)
        fail("counters differ from the marking rows");
    if (window.duplicates_count > window.incorrect_count)
        fail("more duplicates than bad items");
    // Only an upper bound, since this must hold under any settings; the caller demands equality
    // when the duplicates check is on.
    if (window.scanned_codes.size() > window.correct_count)
        fail("more accepted codes than good items");
    if (window.scanned_codes.size() != window.scanned_codes_with_time.size())
        fail("accepted codes and their times differ");
    const QStringList listed = window.all_serialization_codes.to_list();
    const QSet<QString> seen(listed.cbegin(), listed.cend());
    // The set folds repeats together, so a smaller set means some code was listed twice.
    if (seen.size() != window.all_serialization_codes.size())
        fail("a code listed twice for the reports");
    for (const QString &code : window.scanned_codes) {
        if (!seen.contains(code))
            fail("accepted code missing from the report list", code);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzEnvironment::shared_window();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    MainWindow &window = FuzzEnvironment::shared_window();
    FuzzEnvironment::clear_window(window);
    // A batch just started with these checks.
    window.checks_settings = checks_from(data);
    // Must come after clear_window, which resets this flag along with the running state.
    window.auto_check_pending = window.checks_settings.value("auto_check").toBool();
    window.is_running = true;
    const bool duplicates_checked = window.checks_settings.value("duplicates_check").toBool();

    const QByteArray text(reinterpret_cast<const char *>(data + 3), static_cast<qsizetype>(size - 3));
    // With exactly three bytes of input the split yields one empty line, which is skipped below.
    for (const QByteArray &line : text.split('\n')) {
        // The framer hands over trimmed, non-empty text only.
        const QString message = QString::fromUtf8(line).trimmed();
        if (message.isEmpty())
            continue;
        // Rows pile up over the messages of one input, so each message is judged by the difference
        // it makes.
        const int rows_before = window.marking_table->rowCount();
        window._on_camera_data(message);
        // A row per code, or one row for a message rejected as a whole.
        const int codes = int(CameraMessageProcessor::_split_message(
                                  message, window.checks_settings.value("tcp_separator").toString())
                                  .size());
        const int added = window.marking_table->rowCount() - rows_before;
        // A message of three codes may add three rows or one, but not two.
        if (added != codes && added != 1)
            fail("rows do not match the codes of a message", message);
        // Checked after each message, so a failure points at the message that caused it.
        check_state(window);
        if (duplicates_checked && window.scanned_codes.size() != window.correct_count)
            fail("a good item that was not a new code");
    }
    FuzzEnvironment::clear_window(window);
    return 0;
}
