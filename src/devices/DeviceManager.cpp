// SPDX-License-Identifier: MIT
#include "devices/DeviceManager.h"

#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include <algorithm>
#include <chrono>

#include "devices/CameraReader.h"
#include "devices/DataSignals.h"
#include "devices/ScannerReader.h"

namespace {
// Readers notice the cleared flag within about 100 ms; this only bounds a
// reader stuck in the platform (a slow name lookup or driver), so that
// neither Stop nor closing the window can hang on it.
constexpr int EXIT_WAIT_MS = 2000;

bool enabled(const SettingsMap &settings, const QString &device)
{
    return settings.contains(device)
           && settings.value(device).toMap().value(QStringLiteral("enabled"), false).toBool();
}
} // namespace

DeviceManager::DeviceManager(DataSignals *signals)
    : _shared(std::make_shared<SharedState>()),
      signals(signals),
      scanner_serial(_shared->scanner_serial),
      camera_socket(_shared->camera_socket),
      is_running(_shared->is_running),
      camera_delivery(_shared->camera_delivery)
{
    // Queued like the window's own handler, so a message counts as taken up
    // when the UI thread gets to it, not when it is emitted.
    if (signals) {
        QObject::connect(signals, &DataSignals::camera_data_received, &_delivery_context,
                         [this] { camera_delivery.release(); }, Qt::QueuedConnection);
    }
}

DeviceManager::~DeviceManager()
{
    is_running = false;
    ++_shared->run_generation;
    _wake_readers();
    _join_readers(QDeadlineTimer(EXIT_WAIT_MS), true);
}

void DeviceManager::_join_readers(const QDeadlineTimer &deadline, bool abandon)
{
    for (Reader &reader : _threads) {
        if (!reader.thread)
            continue;
        if (!reader.thread->wait(deadline)) {
            // Still inside a platform call: leave it to the process exit rather
            // than block it. Deleting a running QThread would abort. The reader
            // holds the shared state, so when the call returns it finds the run
            // over and ends quietly.
            if (abandon)
                (void)reader.thread.release();
        } else {
            (void)reader.ended->load(std::memory_order_acquire);
        }
    }
}

void DeviceManager::start_devices(const SettingsMap &settings)
{
    ++_shared->run_generation;
    _wake_readers();
    is_running = true;
    if (enabled(settings, QStringLiteral("com_scanner")))
        _start_scanner(settings.value(QStringLiteral("com_scanner")).toMap());
    if (enabled(settings, QStringLiteral("tcp_camera")))
        _start_camera(settings.value(QStringLiteral("tcp_camera")).toMap());
}

void DeviceManager::stop_devices()
{
    is_running = false;
    _wake_readers();
    // A scanner port stays busy until its reader closes it, and a camera may
    // take one client only: whatever comes next must find both free.
    _join_readers(QDeadlineTimer(EXIT_WAIT_MS), false);
}

void DeviceManager::_wake_readers()
{
    // Taking the lock orders the flag change before a reader's next look at
    // it, so a reader about to pause cannot miss the wake-up.
    { const std::lock_guard<std::mutex> lock(_shared->wake_mutex); }
    _shared->wake.notify_all();
}

void DeviceManager::_start_scanner(const SettingsMap &scanner_settings)
{
    auto reader = std::make_shared<ScannerReader>(signals, scanner_settings, _keep_running_check(),
                                                  _pause_function(), &scanner_serial);
    scanner_thread = _launch("scanner reader", [reader] { reader->run(); });
}

void DeviceManager::_start_camera(const SettingsMap &camera_settings)
{
    auto reader = std::make_shared<CameraReader>(signals, camera_settings, _keep_running_check(),
                                                 &camera_socket, &camera_delivery);
    camera_thread = _launch("camera reader", [reader] { reader->run(); });
}

std::function<bool()> DeviceManager::_keep_running_check()
{
    const unsigned generation = _shared->run_generation.load();
    return [shared = _shared, generation] {
        return shared->is_running.load() && shared->run_generation.load() == generation;
    };
}

std::function<void(int)> DeviceManager::_pause_function()
{
    return [shared = _shared, keep_running = _keep_running_check()](int ms) {
        std::unique_lock<std::mutex> lock(shared->wake_mutex);
        shared->wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !keep_running(); });
    };
}

QThread *DeviceManager::_launch(const char *name, std::function<void()> body)
{
    // Reap readers that have ended, except the ones the fields still name.
    _threads.erase(std::remove_if(_threads.begin(), _threads.end(),
                                  [this](const Reader &r) {
                                      return r.thread->isFinished()
                                             && r.ended->load(std::memory_order_acquire)
                                             && r.thread.get() != scanner_thread
                                             && r.thread.get() != camera_thread;
                                  }),
                   _threads.end());
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<QThread> thread(QThread::create([body = std::move(body), ended] {
        body();
        ended->store(true, std::memory_order_release);
    }));
    thread->setObjectName(QString::fromLatin1(name));
    QThread *started = thread.get();
    _threads.push_back({std::move(thread), std::move(ended)});
    started->start();
    return started;
}
