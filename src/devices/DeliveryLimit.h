// SPDX-License-Identifier: MIT
#pragma once

#include <QSemaphore>
#include <functional>

// Bounds how many messages a reader thread has handed to the UI thread that
// the UI thread has not taken up yet. A camera can send far faster than
// codes are judged and journalled; without a bound every message it sends
// would wait in the UI thread's event queue, which then grows without end and
// holds timers and input back behind it. With the bound the reader stops
// reading while the UI thread is behind, and the rest waits in the socket,
// where TCP slows the sender down. (The camera reader first keeps what it
// reads in a bounded buffer of its own, stamped as it arrives.)
class DeliveryLimit
{
public:
    explicit DeliveryLimit(int most);

    // Reader thread: waits until one more message may be handed over. False
    // when keep_running turned false while waiting (Stop).
    bool acquire(const std::function<bool()> &keep_running);
    // Reader thread: one more message may be handed over now.
    bool try_acquire() { return _free.tryAcquire(1); }
    // UI thread: one message has been taken up.
    void release();

    int most() const { return _most; }
    int in_flight() const { return _most - _free.available(); }

private:
    const int _most;
    QSemaphore _free;
};
