// SPDX-License-Identifier: MIT
// Time to write the serialization reports of a large batch, against one plain
// buffered write of the same number of bytes. Each report file is flushed to
// disk before it takes its final name (the Stop step deletes the backup
// journals right after), which a plain write is not. Two more figures put
// that flush in its place: the unsynced one leaves it out of the reports,
// the flushed one puts it into the plain write too.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/Capabilities.h"
#include "base/DurableFile.h"
#include "reports/SerializationReports.h"

namespace {
constexpr int kCodes = 100000;
constexpr int kRounds = 15;

// 38 characters as a camera reads them: product number, serial, a group
// separator and the check part.
QStringList make_codes()
{
    QStringList codes;
    codes.reserve(kCodes);
    for (int i = 0; i < kCodes; ++i) {
        const QString serial = QStringLiteral("%1").arg(i, 13, 36, QLatin1Char('0')).toUpper();
        codes.append(QStringLiteral("0104600439931256") + QStringLiteral("21") + serial + QChar(0x1d)
                     + QStringLiteral("93") + QStringLiteral("dGVz"));
    }
    return codes;
}

// Best of several rounds, in milliseconds.
double best_ms(const std::function<void()> &run)
{
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        run();
        best = std::min(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

void print(const char *name, double value)
{
    std::printf("%s: %.3f\n", name, value);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString folder = dir.path();
    const QStringList codes = make_codes();
    SerializationReports reports(folder, [](const QString &) {});
    reports.console = [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); };
    const QString base = QStringLiteral("serialization_batch_0001_01012025");

    const double txt = best_ms([&] { reports._create_serialization_txt_report(folder, base, codes); });
    const double csv = best_ms([&] { reports._create_serialization_csv_report(folder, base, codes); });
    const double json = best_ms([&] { reports._create_serialization_json_report(folder, base, codes, 1); });

    const QByteArray txt_bytes = SerializationReports::txt_content(codes);
    const QByteArray csv_bytes = SerializationReports::csv_content(codes);
    const QByteArray json_bytes = SerializationReports::json_content(1, JsonText::now_microseconds(), codes);
    const qint64 bytes = txt_bytes.size() + csv_bytes.size() + json_bytes.size();
    const auto plain_write = [&folder](const QByteArray &block) {
        QFile file(folder + QStringLiteral("/plain.bin"));
        if (file.open(QIODevice::WriteOnly))
            file.write(block);
    };
    const QByteArray block(bytes, 'x');
    const double plain = best_ms([&] { plain_write(block); });
    // The same bytes in one file, flushed to the disk before it is closed.
    const double plain_flushed = best_ms([&] {
        DurableFile::write_flushed(folder + QStringLiteral("/plain.bin"), block, nullptr);
    });
    // The same work without the report files' flush to disk: building the
    // bytes, then plain writes of them.
    const double build = best_ms([&] {
        SerializationReports::txt_content(codes);
        SerializationReports::csv_content(codes);
        SerializationReports::json_content(1, JsonText::now_microseconds(), codes);
    });
    const double unsynced = build + best_ms([&] {
        plain_write(txt_bytes);
        plain_write(csv_bytes);
        plain_write(json_bytes);
    });

    std::printf("codes: %d of %lld characters\n", kCodes, static_cast<long long>(codes.first().size()));
    std::printf("text_format_bytes: %lld\n", static_cast<long long>(bytes));
    print("txt_ms", txt);
    print("csv_ms", csv);
    print("json_ms", json);
    print("text_formats_ms", txt + csv + json);
    print("plain_write_ms", plain);
    print("text_formats_vs_plain_write", (txt + csv + json) / plain);
    print("text_formats_build_ms", build);
    print("text_formats_unsynced_vs_plain_write", unsynced / plain);
    print("plain_write_flushed_ms", plain_flushed);
    print("text_formats_vs_plain_write_flushed", (txt + csv + json) / plain_flushed);
    if (XLSX_AVAILABLE) {
        print("xlsx_ms", best_ms([&] { reports._create_serialization_xlsx_report(folder, base, codes); }));
        std::printf("xlsx_bytes: %lld\n", static_cast<long long>(QFileInfo(folder + "/" + base + ".xlsx").size()));
    }
    return 0;
}
