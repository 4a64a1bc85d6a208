// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QSocketNotifier;

// Turns Ctrl-C and SIGTERM (Ctrl-C, Ctrl-Break and console close on Windows)
// into a Qt signal on the main thread, so the run ends through the event loop
// and the summary is still printed.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

Q_SIGNALS:
    void stop_requested();

private:
    QSocketNotifier *_notifier = nullptr;
};
