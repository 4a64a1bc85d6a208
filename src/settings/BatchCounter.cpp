// SPDX-License-Identifier: MIT
#include "settings/BatchCounter.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <limits>

#include "base/ApplicationFolder.h"
#include "base/Console.h"
#include "settings/IniFile.h"

namespace {

// Shared by loading and saving. IniFile matches section names with exact case, unlike keys.
const QString section = QStringLiteral("Batch");

// Written to the file and compared as text. With another format the stored date would no longer
// match, and the day's count would restart at 1.
QString today()
{
    return QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
}

} // namespace

BatchCounter::BatchCounter() : counter_file(_get_counter_file_path())
{
    load_counter();
}

QString BatchCounter::_get_counter_file_path() const
{
    return QDir(ApplicationFolder::path()).filePath(QStringLiteral("batch_counter.ini"));
}

// Never fails towards the caller: an unreadable file is reported on the console and the count
// starts at 1, with the file left as it is until the next save.
void BatchCounter::load_counter()
{
    if (!QFileInfo::exists(counter_file)) {
        batch_number = 1;
        last_date = today();
        save_counter();
        return;
    }
    IniFile ini;
    IniFile::Result r = IniFile::load(counter_file, &ini);
    QString stored_date;
    if (r.first)
        r = ini.text_or(section, QStringLiteral("date"), QString(), &stored_date);
    qint64 number = 1;
    // The number is read just when the date is today's, so a bad number from an earlier day raises
    // no error.
    if (r.first && stored_date == today())
        r = ini.int_or(section, QStringLiteral("number"), qint64(1), &number);
    if (!r.first) {
        Console::print(QStringLiteral("Ошибка загрузки счетчика: %1").arg(r.second));
        number = 1;
    }
    batch_number = stored_date == today() && r.first ? number : 1;
    last_date = today();
}

std::pair<bool, QString> BatchCounter::save_counter()
{
    // Built from nothing, so anything else that stood in the file is dropped by the save.
    IniFile ini;
    ini.set(section, QStringLiteral("date"), last_date.value_or(today()));
    ini.set(section, QStringLiteral("number"), QString::number(batch_number));
    const IniFile::Result r = ini.save(counter_file);
    if (!r.first)
        Console::print(QStringLiteral("Ошибка сохранения счетчика: %1").arg(r.second));
    return r;
}

std::pair<bool, QString> BatchCounter::increment_batch()
{
    const QString now = today();
    // An unset last_date also differs from today and starts the count at 1.
    if (last_date != now) {
        batch_number = 1;
        last_date = now;
    } else if (batch_number == std::numeric_limits<qint64>::max()) {
        // Only a hand-edited file gets here. Starting again at 1 keeps the
        // number positive and the next batch's reports apart from this one's.
        Console::print(QStringLiteral("Номер партии достиг наибольшего значения %1, нумерация начата с 1")
                           .arg(batch_number));
        batch_number = 1;
    } else {
        ++batch_number;
    }
    // The number in memory has already moved on even if this write fails.
    return save_counter();
}

QString BatchCounter::format_number(qint64 number)
{
    // Zero-padded to a width of four; a sign, if any, counts toward the width.
    return QStringLiteral("%1").arg(number, 4, 10, QLatin1Char('0'));
}
