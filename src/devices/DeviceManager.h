// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "devices/DeliveryLimit.h"
#include "storage/SettingsMap.h"

class DataSignals;
class QSerialPort;
class QThread;
class TcpClientSocket;

// Runs the scanner and camera reader threads of a batch. The readers own
// their handles and close them themselves; the UI thread only raises and
// clears the run flag. A reader looks at the flag every 100 ms (the scanner
// at the latest when its 1-second line read ends), so Stop is noticed within
// about a second in every state without a handle being used across threads.
class DeviceManager
{
    // What the reader threads share with the manager. Each reader holds it
    // too, so a reader still stuck in a platform call (a slow name lookup or
    // driver) after the manager is gone reads a cleared flag rather than
    // freed memory, and ends without a word.
    struct SharedState
    {
        std::atomic<QSerialPort *> scanner_serial{nullptr};
        std::atomic<TcpClientSocket *> camera_socket{nullptr};
        std::atomic<bool> is_running{false};
        std::atomic<unsigned> run_generation{0};
        DeliveryLimit camera_delivery{CAMERA_MESSAGES_IN_FLIGHT};
    };
    std::shared_ptr<SharedState> _shared;

public:
    explicit DeviceManager(DataSignals *signals);
    // Tells the readers to stop and gives them a short while to end, so no
    // reader outlives the hub it emits on; it never keeps the process alive.
    ~DeviceManager();
    DeviceManager(const DeviceManager &) = delete;
    DeviceManager &operator=(const DeviceManager &) = delete;

    void start_devices(const SettingsMap &settings);
    void stop_devices();
    void _start_scanner(const SettingsMap &scanner_settings);
    void _start_camera(const SettingsMap &camera_settings);

    DataSignals *signals;
    // The open port and socket of the current readers, set and cleared by the
    // reader threads themselves; never dereferenced by the UI thread.
    std::atomic<QSerialPort *> &scanner_serial;
    std::atomic<TcpClientSocket *> &camera_socket;
    std::atomic<bool> &is_running;
    QThread *scanner_thread = nullptr;
    QThread *camera_thread = nullptr;
    // Camera messages on their way to the UI thread. Each one is taken up
    // within a few milliseconds, so a short queue keeps the UI thread busy
    // while its event loop still turns between them.
    static constexpr int CAMERA_MESSAGES_IN_FLIGHT = 16;
    DeliveryLimit &camera_delivery;

private:
    // The check a reader makes on every turn. Each start begins a new run, so
    // a reader of an earlier run that has not yet noticed Stop ends even when
    // Start is pressed again at once and cannot read beside its successor.
    std::function<bool()> _keep_running_check();
    QThread *_launch(const char *name, std::function<void()> body);

    // A reader thread and the flag it raises as its very last step. QThread
    // reports a thread's end through Qt's own locks, which a race checker
    // cannot follow; the UI thread reads the flag once QThread says the reader
    // ended, so the reader's last writes are ordered before whatever the UI
    // thread does next (reusing or freeing this manager) in plain C++ terms.
    struct Reader
    {
        std::unique_ptr<QThread> thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    // Receives the "taken up" calls; going first in destruction, it takes
    // any still queued with it.
    QObject _delivery_context;
    // Every reader thread not yet reaped, the current ones included.
    std::vector<Reader> _threads;
};
