// SPDX-License-Identifier: MIT
// Resource bounds: what hostile or oversized input costs the station.
//
//   camera_flood        the real station against a camera that sends as fast
//                       as loopback carries it, for some seconds, then СТОП;
//   camera_unterminated the same camera never sending its terminator;
//   scanner_megabyte    the real station reading one line of 1 MiB from its
//                       scanner's serial line (a pseudo-terminal), then a
//                       normal line;
//   task_file_100k      a task file of 100,000 boxes loaded in the window.
//
// For each it prints the longest event-loop stall (the station's autopilot
// watches its own loop; for the task file, the load itself, which runs on the
// user-interface thread), the peak resident memory, and what got through.
//
// Usage: bench_bounds [seconds of flooding, default 15] [scenario...]. The
// figures go to standard output as "<scenario>.<figure>: <value>", progress to
// standard error. POSIX only (pseudo-terminal, /proc).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "BenchSupport.h"
#include "aggregation/AggregationManager.h"
#include "app/MainWindow.h"
#include "ui/Prompter.h"
#include "xlsx/XlsxWriter.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Progress goes to standard error so that standard output holds nothing but figures.
void progress(const QString &line)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

// Prints one decimal whatever the unit: figure("task_file_100k", "load_ms", 812) gives
// "task_file_100k.load_ms: 812.0". The flush matters when standard output is a pipe or a file: the
// figures of finished scenarios are out even if a later one crashes.
void figure(const char *scenario, const char *name, double value)
{
    std::printf("%s.%s: %.1f\n", scenario, name, value);
    std::fflush(stdout);
}

// The station binary in a private application directory, driven through its
// autopilot; its console is read line by line so that it never blocks on a
// full pipe.
class Station
{
public:
    explicit Station(const QString &app) : _app(app) {}
    // Ends a station that a failed start() or stop() left running. It has to happen in this body:
    // members are destroyed in reverse order, so _buffer is gone before process, and the read
    // handler may still run while the process is being ended.
    ~Station()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Returns true once the autopilot reports СТАРТ pressed. The caller has put settings.ini into
    // the directory before this. Call it once per object: started is not reset, so the wait of a
    // second call would pass at once.
    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARIN_APP_DIR"), _app);
        env.insert(QStringLiteral("TMPDIR"), _app);
        env.insert(QStringLiteral("TESSARIN_AUTOPILOT"), QStringLiteral("stdin"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        // Standard error joins standard output, so the one handler below drains both.
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            _buffer += process.readAllStandardOutput();
            // Lines are cut by offset and the consumed part is removed once per read. With
            // "ab\ncd\nef" in the buffer, "ab" is handled from 0 and "cd" from 3, then 6 bytes are
            // removed and "ef" waits for the rest of its line.
            qsizetype start = 0;
            qsizetype end;
            while ((end = _buffer.indexOf('\n', start)) >= 0) {
                // The view points into _buffer and is valid only until the remove() below, so
                // _on_line has to copy whatever it keeps and must not change _buffer.
                _on_line(QByteArrayView(_buffer).sliced(start, end - start));
                start = end + 1;
            }
            _buffer.remove(0, start);
            peak_line_buffer = std::max(peak_line_buffer, qint64(_buffer.size()));
        });
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tessarin"), {});
        if (!process.waitForStarted(10000))
            return false;
        process.write("start\n");
        return BenchSupport::wait_until([this] { return started; }, 30000);
    }

    // Asks for the stall figure, presses СТОП and ends the station.
    bool stop()
    {
        // Back to -1 first, so that the wait ends on the answer to this request and not on an
        // older value. The answer is awaited before СТОП is sent, which keeps the stopping itself
        // out of the stall figure; stop_ms times that separately.
        max_stall_ms = -1;
        process.write("stall\n");
        if (!BenchSupport::wait_until([this] { return max_stall_ms >= 0; }, 120000))
            return false;
        QElapsedTimer stop_clock;
        stop_clock.start();
        process.write("stop\n");
        if (!BenchSupport::wait_until([this] { return stopped; }, 600000))
            return false;
        stop_ms = stop_clock.elapsed();
        // Read while the station still runs. After it ends its /proc entry is gone and processId()
        // gives 0, which status_mb takes to mean this process.
        peak_mb = BenchSupport::status_mb(process.processId(), "VmHWM");
        process.write("quit\n");
        return process.waitForFinished(60000);
    }

    // Meaningful only while the station runs, for the same reason as peak_mb in stop(): pid 0
    // would give the benchmark's own memory.
    double rss_mb() const { return BenchSupport::status_mb(process.processId(), "VmRSS"); }

    QProcess process;
    bool started = false;
    bool stopped = false;
    qint64 max_stall_ms = -1;
    qint64 stop_ms = 0;
    // Codes the station reported as handled, valid or not.
    qint64 handled = 0;
    qint64 scanner_lines = 0;
    qint64 longest_line = 0;
    qint64 peak_line_buffer = 0;
    // Stays -1 until stop() has read it, and also where /proc gives no figure.
    double peak_mb = -1.0;
    QByteArray last_scanner_line;

private:
    // Turns console lines into the flags and counters that start(), stop() and the scenarios wait
    // on while the event loop runs. A line that matches no prefix still counts towards
    // longest_line.
    void _on_line(QByteArrayView line)
    {
        static const QByteArray handled_prefix = QStringLiteral("Обработан код: ").toUtf8();
        static const QByteArray scanner_prefix = QStringLiteral("Данные от сканера в режиме ИНФО: ").toUtf8();
        longest_line = std::max(longest_line, qint64(line.size()));
        if (line.startsWith(handled_prefix)) {
            ++handled;
        } else if (line.startsWith(scanner_prefix)) {
            ++scanner_lines;
            // Keeps at most 200 bytes, enough to recognise a line without copying a megabyte. The
            // min() is needed because first() must not be asked for more bytes than the view has.
            last_scanner_line = line.sliced(scanner_prefix.size()).first(std::min<qsizetype>(200, line.size() - scanner_prefix.size())).toByteArray();
        } else if (line == "autopilot: pressed btn_start") {
            started = true;
        } else if (line == "autopilot: pressed btn_stop") {
            stopped = true;
        } else if (line.startsWith("autopilot: max_stall_ms ")) {
            // 24 is the length of the prefix "autopilot: max_stall_ms ", so the number starts
            // there; a changed prefix needs a changed offset.
            max_stall_ms = line.sliced(24).toByteArray().toLongLong();
        }
    }

    QString _app;
    // The unfinished last line between two reads.
    QByteArray _buffer;
};

// Port 0 turns the camera off and an empty scanner name turns the scanner off, so each scenario
// enables just the input it measures.
QByteArray settings_text(const QString &app, int camera_port, const QString &scanner)
{
    const QByteArray camera = camera_port > 0
                                  ? "[TCP_Camera]\nenabled = True\nip = 127.0.0.1\nport = "
                                        + QByteArray::number(camera_port) + "\nseparator = ~\nterminator = |\n\n"
                                  : QByteArray("[TCP_Camera]\nenabled = False\n\n");
    const QByteArray serial = scanner.isEmpty() ? QByteArray("[COM_Scanner]\nenabled = False\n\n")
                                                : "[COM_Scanner]\nenabled = True\nport = " + scanner.toUtf8()
                                                      + "\nbaudrate = 115200\n\n";
    // The arg() call applies to this literal alone, filling all three %1 with the directory. The
    // camera and serial sections are joined as finished bytes, so a percent sign in them would not
    // be taken for a placeholder.
    return camera + serial
        + QStringLiteral("[Network_Relay]\nenabled = False\n\n"
                         "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\n"
                         "jtin_value = 04000000000000\nauto_check = False\nnoread_enabled = True\n"
                         "noread_value = NoRead\nbarcode_count_enabled = True\nbarcode_count_value = 1\n"
                         "duplicates_check = True\n\n"
                         "[Folders]\ntasks = %1/Задания\nreports = %1/Отчеты\narchive = %1/Архив\n\n"
                         "[Report]\ntxt = False\ncsv = True\njson = False\nxlsx = False\n\n")
              .arg(app)
              .toUtf8();
}

// Opening with WriteOnly empties an existing file. A short write counts as a failure, so the
// caller does not go on with half a settings file.
bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

void camera_flood(const char *scenario, bool terminated, int seconds)
{
    // Declared before the simulator and the station, so it is destroyed after both: the folder is
    // removed when the processes using it have ended.
    QTemporaryDir dir;
    QProcess simulator;
    // Output to a file needs no reader, so the simulator cannot block on a full pipe during the
    // flood, and its port can be looked up in the log.
    simulator.setStandardOutputFile(dir.filePath(QStringLiteral("linesim.log")));
    QStringList arguments{QStringLiteral("--camera-port"), QStringLiteral("0"), QStringLiteral("--relay-port"),
                          QStringLiteral("0"), QStringLiteral("--no-scanner"), QStringLiteral("--quiet"),
                          QStringLiteral("--connect-delay"), QStringLiteral("0"), QStringLiteral("--rate"),
                          QStringLiteral("0"), QStringLiteral("--defect-share"), QStringLiteral("0.02"),
                          QStringLiteral("--defects"), QStringLiteral("length,jtin")};
    if (!terminated)
        arguments << QStringLiteral("--unterminated");
    simulator.start(QCoreApplication::applicationDirPath() + QStringLiteral("/linesim"), arguments);
    int port = 0;
    // The simulator is given port 0, so the real one is read from its log. Until that line appears
    // the capture is empty, toInt() gives 0 and the wait goes on; after a timeout port is still 0,
    // which the check below catches.
    BenchSupport::wait_until(
        [&] {
            QFile log(dir.filePath(QStringLiteral("linesim.log")));
            if (log.open(QIODevice::ReadOnly))
                port = QRegularExpression(QStringLiteral(R"(camera listening on [0-9.]+:(\d+))"))
                           .match(QString::fromUtf8(log.readAll()))
                           .captured(1)
                           .toInt();
            return port > 0;
        },
        10000);
    if (port <= 0 || !write_file(dir.filePath(QStringLiteral("settings.ini")), settings_text(dir.path(), port, {}))) {
        progress(QStringLiteral("%1: the simulator did not start").arg(scenario));
        return;
    }

    Station station(dir.path());
    if (!station.start()) {
        progress(QStringLiteral("%1: the station did not start").arg(scenario));
        return;
    }
    // A sampled value for the progress line; the peak_rss_mb figure comes from the kernel's own
    // high-water mark, read in stop().
    double highest_rss = 0.0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        highest_rss = std::max(highest_rss, station.rss_mb());
    }
    progress(QStringLiteral("%1: %2 codes handled in %3 s, resident %4 MiB")
                 .arg(scenario)
                 .arg(station.handled)
                 .arg(seconds)
                 .arg(highest_rss, 0, 'f', 1));
    // The camera ends before the station is stopped, so that no new codes keep arriving while
    // stop() waits for its answers and times СТОП.
    simulator.terminate();
    simulator.waitForFinished(10000);
    if (!station.stop()) {
        progress(QStringLiteral("%1: the station did not stop").arg(scenario));
        return;
    }
    figure(scenario, "max_stall_ms", double(station.max_stall_ms));
    figure(scenario, "peak_rss_mb", station.peak_mb);
    figure(scenario, "codes_per_s", double(station.handled) / seconds);
    figure(scenario, "stop_ms", double(station.stop_ms));
}

void scanner_megabyte()
{
    const char *scenario = "scanner_megabyte";
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    int master = -1;
    int slave = -1;
    char name[256] = {};
    termios raw{};
    // In raw mode the terminal passes bytes through unchanged. Otherwise it would echo them,
    // translate line ends and cap an unfinished line far below 1 MiB.
    cfmakeraw(&raw);
    // name receives the path of the slave side. The station opens it by that path, as the scanner
    // port in settings.ini, while this side writes to master.
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
        progress(QStringLiteral("%1: no pseudo-terminal").arg(scenario));
        return;
    }
    ::close(slave);
    if (!write_file(dir.filePath(QStringLiteral("settings.ini")),
                    settings_text(dir.path(), 0, QString::fromLocal8Bit(name)))) {
        ::close(master);
        return;
    }
    // No platform lists a pseudo-terminal among its serial ports.
    qputenv("TESSARIN_EXTRA_SERIAL_PORTS", name);
    // start() copies this process's environment for the station, so the variable above has to be
    // set before it.
    Station station(dir.path());
    if (!station.start()) {
        progress(QStringLiteral("%1: the station did not start").arg(scenario));
        ::close(master);
        return;
    }
    // Written without blocking: the line goes out as fast as the station
    // reads it, while this side keeps reading the station's console.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // 1,048,576 letters and the line end make 1,048,578 bytes; with the 40 bytes of the next line,
    // 1,048,618 are to be written.
    const QByteArray line = QByteArray(1024 * 1024, 'A') + "\r\n";
    const QByteArray after = "0104000000000000AFTER-THE-LONG-LINE-01\r\n";
    QElapsedTimer clock;
    clock.start();
    qsizetype written = 0;
    double highest_rss = 0.0;
    const QByteArray all = line + after;
    BenchSupport::wait_until(
        [&] {
            // The condition does the writing too: each pass fills the terminal until write() takes
            // no more, then returns so that the station's console is read. The tick in wait_until
            // brings the next try within about 20 ms even if the console is silent.
            while (written < all.size()) {
                const ssize_t n = ::write(master, all.constData() + written, size_t(all.size() - written));
                if (n <= 0)
                    break;
                written += n;
            }
            highest_rss = std::max(highest_rss, station.rss_mb());
            // Waiting for the line behind the long one shows that the station got past the
            // megabyte and went on reading. The long line is all 'A', so it cannot match this
            // start.
            return written == all.size() && station.last_scanner_line.startsWith("0104000000000000AFTER");
        },
        120000);
    const qint64 through_ms = clock.elapsed();
    progress(QStringLiteral("%1: %2 bytes written, %3 lines reached the station, the next line after %4 ms")
                 .arg(scenario)
                 .arg(written)
                 .arg(station.scanner_lines)
                 .arg(through_ms));
    // The result is kept so that master is closed on both paths, and only after stop() returns:
    // closing it earlier would hang up the terminal under a running station.
    const bool stopped = station.stop();
    ::close(master);
    if (!stopped) {
        progress(QStringLiteral("%1: the station did not stop").arg(scenario));
        return;
    }
    figure(scenario, "max_stall_ms", double(station.max_stall_ms));
    figure(scenario, "peak_rss_mb", station.peak_mb);
    figure(scenario, "next_line_ms", double(through_ms));
    // Shows how much of the long line the station prints back: printed whole, it would come to a
    // little over 1024.
    figure(scenario, "longest_console_line_kb", double(station.longest_line) / 1024.0);
#else
    progress(QStringLiteral("%1: needs a pseudo-terminal").arg(scenario));
#endif
}

// A message box would wait for a click that nobody gives here, so the window's errors and warnings
// become progress lines.
class SilentPrompter : public Prompter
{
public:
    void critical(QWidget *, const QString &, const QString &text) override
    {
        progress(QStringLiteral("critical: %1").arg(text));
    }
    void warning(QWidget *, const QString &, const QString &text) override
    {
        progress(QStringLiteral("warning: %1").arg(text));
    }
};

void task_file_100k()
{
    const char *scenario = "task_file_100k";
    constexpr int rows_wanted = 100000;
    QTemporaryDir dir;
    const QByteArray previous_app = qgetenv("TESSARIN_APP_DIR");
    qputenv("TESSARIN_APP_DIR", dir.path().toUtf8());
    write_file(dir.filePath(QStringLiteral("settings.ini")),
               "[Network_Relay]\nsorter_count = 1\nsorter_use_xlsx = True\n");

    QList<QStringList> rows{{QStringLiteral("Надпись на этикетке"), QStringLiteral("Код агрегата"),
                             QStringLiteral("Использован")}};
    // For i = 41 the row is "Коробка 42" with a code ending in 000041. Six digits hold the largest
    // index, 099999, so the codes are unique. The third column stays blank, as no box is used yet.
    for (int i = 0; i < rows_wanted; ++i)
        rows.append({QStringLiteral("Коробка %1").arg(i + 1),
                     QStringLiteral("0104600000000000%1").arg(i, 6, 10, QLatin1Char('0')), QString()});
    const QString path = dir.filePath(QStringLiteral("task.xlsx"));
    if (!XlsxWriter::write_workbook(path, {XlsxSheet{QStringLiteral("Sheet1"), rows, {}, true}}).first) {
        progress(QStringLiteral("%1: the task file could not be written").arg(scenario));
        return;
    }
    // clear() may keep the list's capacity, so squeeze() gives it back. The generator's rows
    // should not sit in memory while the load is measured.
    rows.clear();
    rows.squeeze();

    SilentPrompter prompter;
    MainWindow window(&prompter);
    // Taken after the window is built, so that rss_growth_mb leaves out the window's own memory.
    const double before_mb = BenchSupport::status_mb(0, "VmRSS");
    QElapsedTimer clock;
    clock.start();
    const bool loaded = window.aggregation_manager->load_aggregation_file(path);
    const qint64 load_ms = clock.elapsed();
    // The first box handed out, and one box completed: the file is saved.
    AggregationManager &manager = *window.aggregation_manager;
    manager.active = true;
    const std::optional<QString> box = manager.get_next_aggregation_code();
    clock.restart();
    // The comma operator drops the result of append() and yields true, so mark_code_as_used() runs
    // after it. Without a box neither runs and marked is false. mark_ms covers both calls.
    const bool marked = box && (manager.aggregation_mapping.append(*box, QStringLiteral("code")), true)
                        && manager.mark_code_as_used(*box);
    const qint64 mark_ms = clock.elapsed();
    if (!loaded || !marked) {
        progress(QStringLiteral("%1: load %2, mark %3").arg(scenario).arg(loaded).arg(marked));
        return;
    }
    figure(scenario, "load_ms", double(load_ms));
    figure(scenario, "mark_used_ms", double(mark_ms));
    // Read after the box was marked, so it includes what the saving left in memory as well as the
    // load.
    figure(scenario, "rss_growth_mb", BenchSupport::status_mb(0, "VmRSS") - before_mb);
    // The high-water mark covers the whole life of this process, including the building and
    // writing of the workbook above.
    figure(scenario, "peak_rss_mb", BenchSupport::status_mb(0, "VmHWM"));
    figure(scenario, "file_mb", double(QFileInfo(path).size()) / 1048576.0);
    qputenv("TESSARIN_APP_DIR", previous_app);
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to precede QApplication, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath();
    if (!QFile::exists(bin + QStringLiteral("/tessarin")) || !QFile::exists(bin + QStringLiteral("/linesim"))) {
        progress(QStringLiteral("bench_bounds needs the built station and line simulator in %1").arg(bin));
        return 1;
    }
    // The seconds must come before scenario names. A name in first place converts to 0, is raised
    // to 1 second and leaves the list below empty, so all scenarios run.
    const int seconds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 15;
    QStringList wanted;
    for (int i = 2; i < argc; ++i)
        wanted << QString::fromLocal8Bit(argv[i]);
    // An empty list means every scenario; a name that matches none is passed over without a
    // message.
    const auto want = [&wanted](const char *name) { return wanted.isEmpty() || wanted.contains(QLatin1String(name)); };

    if (want("camera_flood"))
        camera_flood("camera_flood", true, seconds);
    if (want("camera_unterminated"))
        camera_flood("camera_unterminated", false, seconds);
    if (want("scanner_megabyte"))
        scanner_megabyte();
    // Last: it runs in this process and raises its own peak.
    if (want("task_file_100k"))
        task_file_100k();
    // A scenario that gives up prints a progress line and no figures, and the exit code is still
    // 0, so a caller has to look for the figures it expects.
    return 0;
}
