// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>

// The hub that carries reader-thread data to the UI thread. The main window
// connects each signal once; Qt queues every emission to the UI thread and
// delivers them in emission order.
class DataSignals : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void scanner_data_received(const QString &line);
    void camera_data_received(const QString &message);
    void status_update(const QString &text);
};
