// SPDX-License-Identifier: MIT
#include "devices/DeviceManager.h"

DeviceManager::DeviceManager(DataSignals *signals) : signals(signals) {}

void DeviceManager::start_devices(const SettingsMap &) {}

void DeviceManager::stop_devices() {}
