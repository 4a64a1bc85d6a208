// SPDX-License-Identifier: MIT
#include "devices/DeliveryLimit.h"

#include <algorithm>

namespace {
// How often a waiting reader looks at the run flag.
constexpr int WAIT_SLICE_MS = 50;
} // namespace

DeliveryLimit::DeliveryLimit(int most) : _most(std::max(1, most)), _free(_most) {}

bool DeliveryLimit::acquire(const std::function<bool()> &keep_running)
{
    while (!_free.tryAcquire(1, WAIT_SLICE_MS)) {
        if (!keep_running())
            return false;
    }
    return true;
}

void DeliveryLimit::release()
{
    // A message that did not come through acquire (emitted by hand) frees
    // nothing: the bound never widens.
    if (_free.available() < _most)
        _free.release();
}
