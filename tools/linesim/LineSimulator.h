// SPDX-License-Identifier: MIT
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <memory>
#include <utility>

#include "CodeGenerator.h"
#include "SimulatorOptions.h"
#include "SimulatorSummary.h"
#include "WriteLog.h"

class CameraServer;
class RelayServer;
class ScannerPty;

// Puts the camera, the relay and the scanner together for one run and tells
// the user what happens on standard output.
class LineSimulator : public QObject
{
    Q_OBJECT

public:
    using Result = std::pair<bool, QString>;

    explicit LineSimulator(const SimulatorOptions &options, QObject *parent = nullptr);
    ~LineSimulator() override;

    // Opens every part; on failure nothing keeps running.
    Result start();
    // Stops serving and prints the summary.
    void finish();

private:
    void _on_write(qint64 elapsed_ms, int function, int address, int value);
    static QString _visible(const QString &text);

    const SimulatorOptions _options;
    QElapsedTimer _clock;
    CodeGenerator _generator;
    SimulatorSummary _summary;
    WriteLog _write_log;
    std::unique_ptr<CameraServer> _camera;
    std::unique_ptr<RelayServer> _relay;
    std::unique_ptr<ScannerPty> _scanner;
    bool _finished = false;
    bool _outage_planned = false;
};
