// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include "settings/SettingsMap.h"

// Typed reads from a settings map, each with the caller's value for an absent
// key. A hand-edited settings file may leave a key empty or non-numeric; such
// a value counts as absent rather than as 0.
namespace SettingsValues {

inline bool to_bool(const SettingsMap &map, const char *key, bool fallback)
{
    const auto it = map.constFind(QLatin1String(key));
    if (it == map.constEnd() || !it->isValid())
        return fallback;
    if (it->typeId() == QMetaType::QString) {
        const QString text = it->toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes") || text == QLatin1String("on"))
            return true;
        if (text == QLatin1String("false") || text == QLatin1String("0") || text == QLatin1String("no") || text == QLatin1String("off"))
            return false;
        return fallback;
    }
    return it->toBool();
}

inline int to_int(const SettingsMap &map, const char *key, int fallback)
{
    const auto it = map.constFind(QLatin1String(key));
    if (it == map.constEnd() || !it->isValid())
        return fallback;
    bool ok = false;
    const int value = it->typeId() == QMetaType::QString ? it->toString().trimmed().toInt(&ok)
                                                          : it->toInt(&ok);
    return ok ? value : fallback;
}

inline QString to_text(const SettingsMap &map, const char *key, const QString &fallback)
{
    const auto it = map.constFind(QLatin1String(key));
    if (it == map.constEnd() || !it->isValid())
        return fallback;
    return it->toString();
}

} // namespace SettingsValues
