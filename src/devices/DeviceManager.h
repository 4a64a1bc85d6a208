// SPDX-License-Identifier: MIT
#pragma once

#include "storage/SettingsMap.h"

class DataSignals;

// Runs the scanner and camera reader threads of a batch.
class DeviceManager
{
public:
    explicit DeviceManager(DataSignals *signals);

    void start_devices(const SettingsMap &settings);
    void stop_devices();

    DataSignals *signals;
};
