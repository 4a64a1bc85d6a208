// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// First-start preparation: creates a missing settings file, a missing batch
// counter file and the three default folders in the application directory.
class SettingsInitializer
{
public:
    static void initialize_all_settings();

    // The folder that holds the executable, or TESSARIN_APP_DIR (ApplicationFolder).
    static QString get_application_path();

    static void initialize_settings_file();
    static void initialize_batch_counter();
    static void initialize_folders();

    static void _create_default_settings(const QString &settings_path);
    static void _create_default_batch_counter(const QString &counter_path);
};
