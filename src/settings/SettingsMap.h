// SPDX-License-Identifier: MIT
#pragma once

#include <QVariantMap>

// A settings map: key to a boolean, integer or text value. Every consumer
// supplies its own default for an absent key. The device map nests one such
// map per device under `tcp_camera`, `com_scanner` and `network_relay`.
using SettingsMap = QVariantMap;
