// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QStringList>

#include "devices/DataSignals.h"

// Records what the readers emit, on the test's own thread: the connections
// are queued just as the main window's are, so the order seen here is the
// order the window would see.
class SignalLog : public QObject
{
public:
    explicit SignalLog(DataSignals *hub)
    {
        connect(hub, &DataSignals::scanner_data_received, this,
                [this](const QString &line) { scanner.append(line); });
        connect(hub, &DataSignals::camera_data_received, this,
                [this](const QString &message) { camera.append(message); });
        connect(hub, &DataSignals::status_update, this,
                [this](const QString &text) { status.append(text); });
    }

    QStringList scanner;
    QStringList camera;
    QStringList status;
};
