// SPDX-License-Identifier: MIT
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/DeliveryLimit.h"
#include "settings/SettingsMap.h"

class DataSignals;
class QSerialPort;
class QThread;
class TcpClientSocket;

// Runs the scanner and camera reader threads of a batch. The readers own
// their handles and close them themselves; the UI thread only raises and
// clears the run flag and wakes readers that are pausing. The scanner
// notices Stop within a few milliseconds, the camera within about 100 ms, and
// Stop waits for them, so no handle is used across threads and a port or a
// connection is free again once Stop returns.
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
        // Wakes a reader pausing between reads when the run ends.
        std::mutex wake_mutex;
        std::condition_variable wake;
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
    // Clears the run flag and returns once the readers have ended and let go
    // of their port and socket (or after a short bound, should a reader be
    // stuck inside the platform), so a Test or Start right after finds the
    // devices free.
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
    // A reader's pause: returns after ms, or at once when its run ends.
    std::function<void(int)> _pause_function();
    void _wake_readers();
    // Waits for every reader thread to end, up to the deadline. With
    // `abandon`, a reader still running then is left to the process exit.
    void _join_readers(const QDeadlineTimer &deadline, bool abandon);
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
