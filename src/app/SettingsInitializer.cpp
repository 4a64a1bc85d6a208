// SPDX-License-Identifier: MIT
#include "app/SettingsInitializer.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include "base/ApplicationFolder.h"
#include "base/Console.h"
#include "base/DurableFile.h"
#include "settings/IniFile.h"
#include "settings/SettingsFile.h"

// Prepares the application folder at first start: each step looks for its file or folder and
// creates it only when missing, so later starts keep the settings and the batch count. The steps
// share no state and work out their paths anew through get_application_path(). A failure is
// printed to the console and not returned, so the caller cannot react to it.
QString SettingsInitializer::get_application_path()
{
    return ApplicationFolder::path();
}

void SettingsInitializer::initialize_all_settings()
{
    initialize_settings_file();
    initialize_batch_counter();
    initialize_folders();
}

void SettingsInitializer::initialize_settings_file()
{
    const QString path = QDir(get_application_path()).filePath(QStringLiteral("settings.ini"));
    // Existence alone decides: a file that is already there, even an empty one, is kept and not
    // read.
    if (QFileInfo::exists(path)) {
        Console::print(QStringLiteral("Файл настроек уже существует"));
        return;
    }
    Console::print(QStringLiteral("Создание файла настроек..."));
    _create_default_settings(path);
}

void SettingsInitializer::_create_default_settings(const QString &settings_path)
{
    // The defaults are built for the folder that will hold the file, taken from its path without
    // the file name.
    const QString folder = QFileInfo(settings_path).absolutePath();
    const IniFile::Result r = SettingsFile::default_settings(folder).save(settings_path);
    if (r.first)
        Console::print(QStringLiteral("Файл настроек успешно создан"));
    else
        Console::print(QStringLiteral("Ошибка создания файла настроек: %1").arg(r.second));
}

void SettingsInitializer::initialize_batch_counter()
{
    const QString path = QDir(get_application_path()).filePath(QStringLiteral("batch_counter.ini"));
    if (QFileInfo::exists(path)) {
        Console::print(QStringLiteral("Файл счетчика партий уже существует"));
        return;
    }
    Console::print(QStringLiteral("Создание файла счетчика партий..."));
    _create_default_batch_counter(path);
}

void SettingsInitializer::_create_default_batch_counter(const QString &counter_path)
{
    IniFile ini;
    // The day is stored as eight digits, so 5 March 2024 becomes 20240305.
    ini.set(QStringLiteral("Batch"), QStringLiteral("date"),
            QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    ini.set(QStringLiteral("Batch"), QStringLiteral("number"), QStringLiteral("1"));
    const IniFile::Result r = ini.save(counter_path);
    if (r.first)
        Console::print(QStringLiteral("Файл счетчика партий успешно создан"));
    else
        Console::print(QStringLiteral("Ошибка создания файла счетчика партий: %1").arg(r.second));
}

void SettingsInitializer::initialize_folders()
{
    const QDir app(get_application_path());
    for (const QString &name :
         {QStringLiteral("Задания"), QStringLiteral("Отчеты"), QStringLiteral("Архив")}) {
        // A plain file of the same name is not a folder, so it goes on to make_path(), which fails
        // and is reported; the loop then continues with the next name.
        if (QFileInfo(app.filePath(name)).isDir())
            continue;
        Console::print(QStringLiteral("Создание папки: %1").arg(name));
        // The station still starts without the folder; the operator sees why
        // later features fail from this line. Made durable in its parent:
        // the journals and reports flushed into it must not vanish with it.
        QString error;
        if (!DurableFile::make_path(app.filePath(name), &error))
            Console::print(QStringLiteral("Не удалось создать папку: %1").arg(QDir::toNativeSeparators(app.filePath(name))));
    }
}
