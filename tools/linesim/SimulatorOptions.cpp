// SPDX-License-Identifier: MIT
#include "SimulatorOptions.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include "settings/IniFile.h"

namespace {

// Lets a shell pass a CR LF terminator or a tab separator as "\r\n" or "\t".
QString unescape(const QString &text)
{
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A backslash that ends the text has no partner and falls into this branch, so it is kept
        // as it stands. The test also keeps the at(++i) below inside the text.
        if (c != QLatin1Char('\\') || i + 1 == text.size()) {
            out += c;
            continue;
        }
        // Advancing i here consumes the escaped character, so it is not looked at a second time:
        // two backslashes followed by n become one backslash and a plain n, not a line feed. An
        // unknown pair such as \x comes out unchanged, backslash included.
        const QChar next = text.at(++i);
        if (next == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else if (next == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (next == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else
            out += QString(c) + next;
    }
    return out;
}

// Reads a decimal port from 0 to 65535. Zero passes because the options use it for "pick a free
// one". *out is written only on success, so a refused text such as 65536 or 20a leaves the
// caller's number alone.
bool parse_port(const QString &text, int *out)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || value > 65535)
        return false;
    *out = value;
    return true;
}

// A framing text must not be able to occur inside a code, or the station
// would cut codes apart.
QString check_framing(const QString &what, const QString &text, const GeneratorSettings &generator)
{
    // An empty result means the text is accepted; anything else is the message for the user. The
    // empty case has to come first: every string contains the empty string, so the test at the end
    // would otherwise blame the product number.
    if (text.isEmpty())
        return QStringLiteral("the %1 must not be empty").arg(what);
    // Codes are letters and digits, so a framing text without any can never
    // be formed by a code and its neighbours.
    for (const QChar c : text) {
        // This is the Unicode test, so letters and digits outside ASCII are refused as well.
        if (c.isLetterOrNumber())
            return QStringLiteral("the %1 must not hold letters or digits").arg(what);
    }
    // These two texts are configurable and may hold more than letters and digits, so the character
    // test above does not cover them. With the unread-mark text No-Read, a separator of "-" is
    // refused here, as it would split that text into No and Read.
    if (generator.product_number.contains(text) || generator.noread_text.contains(text))
        return QStringLiteral("the %1 occurs in the product number or the unread-mark text").arg(what);
    return QString();
}

} // namespace

// Gives back the same words that parse() accepts for --relay-mode, so the two have to change
// together. The switch has no default, which lets compilers warn when a new mode is not handled;
// the empty string after it is reached only by a value outside the enum.
QString SimulatorOptions::relay_mode_name(RelayMode mode)
{
    switch (mode) {
    case RelayMode::Normal:
        return QStringLiteral("normal");
    case RelayMode::Exception:
        return QStringLiteral("exception");
    case RelayMode::Silent:
        return QStringLiteral("silent");
    }
    return QString();
}

// Fills a local copy and assigns it to *out as the last step, so a failure or a help request
// leaves the caller's options untouched. The order inside matters: settings file first, explicit
// texts over it, and the checks only once the values they compare are final.
SimulatorOptions::Result SimulatorOptions::parse(const QStringList &arguments, SimulatorOptions *out,
                                                 QString *help_text)
{
    SimulatorOptions options;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Stands in for a packaging line on this machine: a camera (TCP server sending\n"
        "code messages), a Modbus TCP relay module (unit 1, logs every write) and a\n"
        "hand scanner (a pseudo-terminal fed from standard input). Stops on Ctrl-C,\n"
        "SIGTERM or after --duration and prints a summary."));
    // Help is an ordinary option here, and the code further down calls the parser's parse()
    // instead of process(). That way neither help nor an error prints or ends the process from
    // inside; both go back to the caller.
    const QCommandLineOption help_option({QStringLiteral("h"), QStringLiteral("help")},
                                         QStringLiteral("Show this help."));
    parser.addOption(help_option);

    // The last argument of an option is its default text, which value() returns when the option is
    // absent, so given and default values pass through the same conversion below. The defaults
    // named in the descriptions are typed by hand and must be kept in step with the struct.
    const QCommandLineOption listen({QStringLiteral("listen-address")},
                                    QStringLiteral("Address the camera and relay listen on (default 127.0.0.1)."),
                                    QStringLiteral("ip"), options.listen_address);
    const QCommandLineOption camera_port({QStringLiteral("camera-port")},
                                         QStringLiteral("Camera TCP port; 0 picks a free one (default 2002)."),
                                         QStringLiteral("port"), QString::number(options.camera_port));
    const QCommandLineOption relay_port({QStringLiteral("relay-port")},
                                        QStringLiteral("Relay Modbus TCP port; 0 picks a free one (default 5020)."),
                                        QStringLiteral("port"), QString::number(options.relay_port));
    // The default is the literal "2" and not options.rate. Since the parsed value always
    // overwrites the field, changing only the struct's initial rate would have no effect on a
    // parsed command line. The same goes for the other options whose default is a literal here.
    const QCommandLineOption rate({QStringLiteral("rate")},
                                  QStringLiteral("Camera messages per second (default 2); 0 sends as fast as the "
                                                 "connection takes them (a flooding camera)."),
                                  QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption count({QStringLiteral("count")},
                                   QStringLiteral("Send this many messages, then stop sending (default 0: no limit)."),
                                   QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption connect_delay(
        {QStringLiteral("connect-delay")},
        QStringLiteral("Milliseconds to wait after the station connects before sending, so that "
                       "the short connection of its connection test gets nothing (default 500)."),
        QStringLiteral("ms"), QString::number(options.connect_delay_ms));
    const QCommandLineOption codes({QStringLiteral("codes-per-message")},
                                   QStringLiteral("Codes in one camera message (default 1)."),
                                   QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption length({QStringLiteral("code-length")},
                                    QStringLiteral("Characters per code, at least 17 (default 38)."),
                                    QStringLiteral("n"), QStringLiteral("38"));
    const QCommandLineOption product({QStringLiteral("product-number")},
                                     QStringLiteral("The 14-character product number after \"01\" (default 04000000000000)."),
                                     QStringLiteral("text"), options.generator.product_number);
    const QCommandLineOption gs1({QStringLiteral("gs1")},
                                 QStringLiteral("Send GS1 element strings: \"01\", the product number, \"21\", the "
                                                "serial, the group separator and \"93\" with four characters "
                                                "(at least 26 characters; the product number a GTIN)."));
    const QCommandLineOption share({QStringLiteral("defect-share")},
                                   QStringLiteral("Share of messages with one defect, 0 to 1 (default 0.1)."),
                                   QStringLiteral("share"), QStringLiteral("0.1"));
    const QCommandLineOption defects({QStringLiteral("defects")},
                                     QStringLiteral("Defect kinds to draw from, comma-separated: "
                                                    "noread, length, jtin, duplicate, count (default all)."),
                                     QStringLiteral("kinds"),
                                     QStringLiteral("noread,length,jtin,duplicate,count"));
    // There is no default text on purpose of the logic below: isSet() decides whether the option
    // replaces what the generator or the settings file already supplied. The separator and the
    // terminator work the same way.
    const QCommandLineOption noread({QStringLiteral("noread-text")},
                                    QStringLiteral("Text sent for an unread mark (default NoRead, or the "
                                                   "noread_value of --settings)."),
                                    QStringLiteral("text"));
    const QCommandLineOption seed({QStringLiteral("seed")},
                                  QStringLiteral("Seed of the code and defect stream (default 1)."),
                                  QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption separator({QStringLiteral("separator")},
                                       QStringLiteral("Text between codes; \\r \\n \\t are understood (default ~)."),
                                       QStringLiteral("text"));
    const QCommandLineOption terminator({QStringLiteral("terminator")},
                                        QStringLiteral("Text ending a message; \\r \\n \\t are understood (default |)."),
                                        QStringLiteral("text"));
    // Without a value name this is a plain switch, read with isSet() only. It takes no argument,
    // so a word after it counts as a positional argument and is refused.
    const QCommandLineOption unterminated(
        {QStringLiteral("unterminated")},
        QStringLiteral("Never send the terminator: the codes run on as one endless message."));
    const QCommandLineOption settings({QStringLiteral("settings")},
                                      QStringLiteral("Take separator, terminator and unread-mark text from the "
                                                     "station's settings.ini; explicit options still win."),
                                      QStringLiteral("path"));
    const QCommandLineOption relay_mode({QStringLiteral("relay-mode")},
                                        QStringLiteral("normal: acknowledge; exception: answer every request with "
                                                       "exception 02 (illegal data address); silent: never answer. Writes are logged in every mode."),
                                        QStringLiteral("mode"), QStringLiteral("normal"));
    const QCommandLineOption relay_outage({QStringLiteral("relay-outage")},
                                          QStringLiteral("AFTER:SECONDS: the relay answers nothing for SECONDS, from "
                                                         "AFTER seconds after the camera's first message; then it "
                                                         "answers as its mode says again."),
                                          QStringLiteral("after:seconds"));
    const QCommandLineOption relay_lose({QStringLiteral("relay-lose")},
                                        QStringLiteral("N: every Nth write request is taken and never answered nor "
                                                       "acted on, as a request lost on the wire (default 0: none)."),
                                        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption duration({QStringLiteral("duration")},
                                      QStringLiteral("Stop after this many seconds (default 0: run until Ctrl-C)."),
                                      QStringLiteral("s"), QStringLiteral("0"));
    const QCommandLineOption write_log({QStringLiteral("write-log")},
                                       QStringLiteral("Write one line per relay write received: "
                                                      "\"<ms since start> <function> <address> <value>\"."),
                                       QStringLiteral("file"));
    const QCommandLineOption no_scanner({QStringLiteral("no-scanner")},
                                        QStringLiteral("Do not open the scanner pseudo-terminal."));
    const QCommandLineOption scanner_link({QStringLiteral("scanner-link")},
                                          QStringLiteral("Also make a symbolic link with this path to the scanner's device."),
                                          QStringLiteral("path"));
    const QCommandLineOption quiet({QStringLiteral("quiet")},
                                   QStringLiteral("Do not print every message and connection; writes and the "
                                                  "summary are still printed."));
    // An option takes part only if it is in this list; one that is declared above but left out
    // would be rejected as unknown when a user gives it.
    parser.addOptions({listen, camera_port, relay_port, rate, count, connect_delay, codes, length, product, gs1,
                       share, defects, noread, seed, separator, terminator, unterminated, settings, relay_mode,
                       relay_outage, relay_lose, duration,
                       write_log, no_scanner, scanner_link, quiet});

    // Fails on unknown options and on missing values. This comes before the help test, so --help
    // together with a misspelt option reports the error instead of showing the help.
    if (!parser.parse(arguments))
        return {false, parser.errorText()};
    // Help returns before any value is converted, so --help works even next to a bad value such as
    // --rate x. Since the result is a success although *out is not filled, the caller must look at
    // the help text before using the options.
    if (parser.isSet(help_option)) {
        if (help_text)
            *help_text = parser.helpText();
        return {true, QString()};
    }
    if (!parser.positionalArguments().isEmpty())
        return {false, QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first())};

    options.listen_address = parser.value(listen);
    if (!parse_port(parser.value(camera_port), &options.camera_port))
        return {false, QStringLiteral("bad camera port: %1").arg(parser.value(camera_port))};
    if (!parse_port(parser.value(relay_port), &options.relay_port))
        return {false, QStringLiteral("bad relay port: %1").arg(parser.value(relay_port))};

    // One flag serves the conversions that follow. Each conversion overwrites it, so it has to be
    // tested before the next one runs.
    bool ok = false;
    options.rate = parser.value(rate).toDouble(&ok);
    if (!ok || !(options.rate >= 0.0) || options.rate > 100000.0)
        return {false, QStringLiteral("bad rate: %1 (messages per second, 0 to flood)").arg(parser.value(rate))};
    // The switch is stored inverted. The terminator text itself stays set and still has to pass
    // the framing checks below.
    options.terminated = !parser.isSet(unterminated);
    options.count = parser.value(count).toLongLong(&ok);
    if (!ok || options.count < 0)
        return {false, QStringLiteral("bad count: %1").arg(parser.value(count))};
    options.connect_delay_ms = parser.value(connect_delay).toInt(&ok);
    if (!ok || options.connect_delay_ms < 0)
        return {false, QStringLiteral("bad connect delay: %1").arg(parser.value(connect_delay))};
    options.duration_s = parser.value(duration).toDouble(&ok);
    if (!ok || options.duration_s < 0.0)
        return {false, QStringLiteral("bad duration: %1").arg(parser.value(duration))};

    GeneratorSettings &generator = options.generator;
    // For the generator's numbers only the conversion is tested here. Whether the values make
    // sense, alone and together, is left to CodeGenerator::validate() further down, once all of
    // them are filled in.
    generator.codes_per_message = parser.value(codes).toInt(&ok);
    if (!ok)
        return {false, QStringLiteral("bad codes per message: %1").arg(parser.value(codes))};
    generator.code_length = parser.value(length).toInt(&ok);
    if (!ok)
        return {false, QStringLiteral("bad code length: %1").arg(parser.value(length))};
    generator.product_number = parser.value(product);
    generator.gs1 = parser.isSet(gs1);
    generator.defect_share = parser.value(share).toDouble(&ok);
    if (!ok)
        return {false, QStringLiteral("bad defect share: %1").arg(parser.value(share))};
    // The unsigned conversion refuses a negative seed instead of wrapping it round to a large one.
    generator.seed = parser.value(seed).toUInt(&ok);
    if (!ok)
        return {false, QStringLiteral("bad seed: %1").arg(parser.value(seed))};
    // The list is rebuilt from the option alone. When --defects is absent its default text names
    // all five kinds, so a new kind must be added to that text to be drawn by default.
    generator.defect_kinds.clear();
    for (const QString &name : parser.value(defects).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        DefectKind kind;
        if (!defect_kind_from_name(name, &kind))
            return {false, QStringLiteral("unknown defect kind: %1").arg(name.trimmed())};
        // A repeated name adds nothing: "noread,length,noread" gives noread and length, in the
        // order of first mention. Empty parts, as in "noread,,length", were already dropped by the
        // split.
        if (!generator.defect_kinds.contains(kind))
            generator.defect_kinds << kind;
    }

    if (parser.isSet(settings)) {
        // Read as the station reads it: a missing key or section means the
        // station's own fallbacks, a bad file means no run at all.
        IniFile ini;
        const QString path = parser.value(settings);
        const IniFile::Result loaded = IniFile::load(path, &ini);
        if (!loaded.first)
            return {false, QStringLiteral("cannot read %1: %2").arg(path, loaded.second)};
        // The fallbacks differ from the simulator's own defaults. With --settings and a file that
        // lacks the separator key, the separator becomes ";" and not "~".
        IniFile::Result read = ini.text_or(QStringLiteral("TCP_Camera"), QStringLiteral("separator"),
                                           QStringLiteral(";"), &options.separator);
        // Each later read runs only if the one before succeeded, so read still holds the first
        // failure when it is tested after the chain, and its message reaches the user.
        if (read.first)
            read = ini.text_or(QStringLiteral("TCP_Camera"), QStringLiteral("terminator"), QStringLiteral("@"),
                               &options.terminator);
        if (read.first)
            read = ini.text_or(QStringLiteral("Checks"), QStringLiteral("noread_value"), QStringLiteral("NoRead"),
                               &generator.noread_text);
        if (!read.first)
            return {false, QStringLiteral("cannot read %1: %2").arg(path, read.second)};
    }
    // Explicit texts come after the settings file and so replace what it gave. The test is isSet()
    // and not an empty value, so an explicitly empty separator is not ignored but refused by
    // check_framing(). Only command-line texts are unescaped here; those from the file are used as
    // IniFile returned them.
    if (parser.isSet(separator))
        options.separator = unescape(parser.value(separator));
    if (parser.isSet(terminator))
        options.terminator = unescape(parser.value(terminator));
    // Unlike the framing texts, this one is taken literally: \t stays a backslash and a t.
    if (parser.isSet(noread))
        generator.noread_text = parser.value(noread);

    // Must follow every assignment to the generator, including the unread-mark text from the file
    // or the option. An empty string means the settings are accepted. The framing checks then
    // compare against these final texts.
    const QString generator_error = CodeGenerator::validate(generator);
    if (!generator_error.isEmpty())
        return {false, generator_error};
    QString framing_error = check_framing(QStringLiteral("separator"), options.separator, generator);
    // Runs only if the separator passed, so the first error found is the one reported.
    if (framing_error.isEmpty())
        framing_error = check_framing(QStringLiteral("terminator"), options.terminator, generator);
    // A separator of "||" with the terminator "|" would end the message at every gap between
    // codes. Two equal texts are caught here too, as a string contains itself.
    if (framing_error.isEmpty() && options.separator.contains(options.terminator))
        framing_error = QStringLiteral("the separator must not contain the terminator");
    if (!framing_error.isEmpty())
        return {false, framing_error};

    // Case and surrounding blanks do not matter, so " Silent" is understood. The error message
    // quotes the text as the user typed it.
    const QString mode = parser.value(relay_mode).trimmed().toLower();
    if (mode == QLatin1String("normal"))
        options.relay_mode = RelayMode::Normal;
    else if (mode == QLatin1String("exception"))
        options.relay_mode = RelayMode::Exception;
    else if (mode == QLatin1String("silent"))
        options.relay_mode = RelayMode::Silent;
    else
        return {false, QStringLiteral("unknown relay mode: %1 (normal, exception or silent)").arg(parser.value(relay_mode))};

    // Without the option both outage fields keep 0.0, which stands for no outage.
    if (parser.isSet(relay_outage)) {
        const QStringList parts = parser.value(relay_outage).split(QLatin1Char(':'));
        bool after_ok = false;
        bool length_ok = false;
        // Both flags start as false, so a text with the wrong number of parts, such as "30" or
        // "30:10:5", fails in the test below just like a part that is no number.
        if (parts.size() == 2) {
            options.outage_after_s = parts[0].toDouble(&after_ok);
            options.outage_s = parts[1].toDouble(&length_ok);
        }
        // "30:10" means silence from second 30 to second 40 after the first message. A start of 0
        // is allowed, but the length must be above 0, because a zero length would silently mean no
        // outage at all.
        if (!after_ok || !length_ok || options.outage_after_s < 0.0 || !(options.outage_s > 0.0))
            return {false, QStringLiteral("bad relay outage: %1 (AFTER:SECONDS)").arg(parser.value(relay_outage))};
    }

    bool lose_ok = false;
    options.lose_every = parser.value(relay_lose).toInt(&lose_ok);
    if (!lose_ok || options.lose_every < 0)
        return {false, QStringLiteral("bad relay loss: %1 (a whole number, 0 for none)").arg(parser.value(relay_lose))};

    // Left empty when the option is absent, as it has no default text. The same holds for the
    // scanner link, and ScannerPty::open() makes no link for an empty path.
    options.write_log_path = parser.value(write_log);
    options.scanner = !parser.isSet(no_scanner);
    options.scanner_link = parser.value(scanner_link);
    options.quiet = parser.isSet(quiet);
    *out = options;
    return {true, QString()};
}
