// SPDX-License-Identifier: MIT
#include "app/SettingsInitializer.h"

#include <QCoreApplication>
#include <QDir>

QString SettingsInitializer::get_application_path()
{
    const QString overridden = qEnvironmentVariable("TESSARIN_APP_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    return QCoreApplication::applicationDirPath();
}

void SettingsInitializer::initialize_all_settings()
{
    initialize_settings_file();
    initialize_batch_counter();
    initialize_folders();
}

void SettingsInitializer::initialize_settings_file() {}
void SettingsInitializer::initialize_batch_counter() {}
void SettingsInitializer::initialize_folders() {}
void SettingsInitializer::_create_default_settings(const QString &) {}
void SettingsInitializer::_create_default_batch_counter(const QString &) {}
