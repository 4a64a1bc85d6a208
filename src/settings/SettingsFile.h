// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <utility>

#include "settings/IniFile.h"
#include "settings/SettingsMap.h"

// The readers and writers of settings.ini. There is no central settings
// object: each consumer reads the file when it needs it and applies its own
// default to every missing key, so the defaults differ between consumers.
namespace SettingsFile {

using Result = std::pair<bool, QString>;

// The initial settings file of a new station. Folder values are absolute
// paths in the given folder, in the platform's own notation.
IniFile default_settings(const QString &folder);

// Fills `checks` from [Checks] and [TCP_Camera] as the main window keeps it:
// a present [Checks] replaces the map as a whole, [TCP_Camera] then sets
// `tcp_separator` and `tcp_terminator`. On failure the map is unchanged
// unless [Checks] had already been taken over.
Result load_checks(const QString &path, SettingsMap *checks);

enum class RelayLoad { Unchanged, Loaded, Failed };
// Replaces `relay` with the sixteen [Network_Relay] keys when the section
// exists, and `late_tolerance` (ms) when the section names it; the error text
// is filled on failure.
RelayLoad load_relay(const QString &path, SettingsMap *relay, QString *error);

// The device map: one sub-map per present device section. Empty on failure
// (with the error text) and when the file is missing.
SettingsMap load_devices(const QString &path, QString *error);

// The report map; a bad value ends the reading, keeping the values read.
SettingsMap load_reports(const QString &path);

// A [Folders] path, or the application directory joined with the default
// name when the file, the section or the key is missing or unreadable; in
// the platform's own notation either way.
QString folder(const QString &path, const QString &key, const QString &default_name);

// Rewrites [Checks] from `checks`, keeping every other section as read.
Result save_checks(const QString &path, const SettingsMap &checks);

} // namespace SettingsFile
