// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <chrono>

// The hub that carries reader-thread data to the UI thread. The main window
// connects each signal once; Qt queues every emission to the UI thread and
// delivers them in emission order.
//
// A camera message carries the moment the reader received it, on the
// monotonic clock: the relay's delays count from there, however long the
// message then waits for the UI thread. A message without a stamp (the
// default) counts from when it is handled. A message the reader could only
// read after it had stopped reading for a while (the UI thread far behind)
// carries `untrusted_receipt()`: when it arrived is not known, so no pulse can
// be timed for its pack.
class DataSignals : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    static constexpr std::chrono::steady_clock::time_point untrusted_receipt()
    {
        return std::chrono::steady_clock::time_point::max();
    }

Q_SIGNALS:
    void scanner_data_received(const QString &line);
    void camera_data_received(const QString &message,
                              std::chrono::steady_clock::time_point received = {});
    void status_update(const QString &text);
};
