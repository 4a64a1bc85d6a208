// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

#include "CodeGenerator.h"

enum class RelayMode { Normal, Exception, Silent };

// Everything the simulator can be told on its command line, with the defaults
// that match a freshly initialised station on the same machine.
struct SimulatorOptions
{
    QString listen_address = QStringLiteral("127.0.0.1");
    int camera_port = 2002;
    int relay_port = 5020;
    double rate = 2.0;              // camera messages per second; 0 floods
    bool terminated = true;         // false: the camera never sends its terminator
    qint64 count = 0;               // messages to send, 0 for no limit
    int connect_delay_ms = 500;     // quiet time after the station connects
    GeneratorSettings generator;
    QString separator = QStringLiteral("~");
    QString terminator = QStringLiteral("|");
    RelayMode relay_mode = RelayMode::Normal;
    // The relay answers nothing for outage_s seconds, beginning outage_after_s
    // seconds after the camera's first message; 0 s: no outage.
    double outage_after_s = 0.0;
    double outage_s = 0.0;
    // Every Nth write request is taken and never answered nor acted on (a
    // request lost on the wire); 0: none.
    int lose_every = 0;
    double duration_s = 0.0;        // 0 runs until Ctrl-C
    QString write_log_path;
    bool scanner = true;
    QString scanner_link;
    bool quiet = false;

    using Result = std::pair<bool, QString>;

    // Parses the arguments (argv[0] first). On --help, *help_text is filled and
    // the result is a success; the caller prints it and ends.
    static Result parse(const QStringList &arguments, SimulatorOptions *out, QString *help_text);

    static QString relay_mode_name(RelayMode mode);
};
