// SPDX-License-Identifier: MIT
#include "reports/ReportFile.h"

#include <QFileInfo>
#include <QSaveFile>

#include "base/DurableFile.h"

std::pair<bool, QString> ReportFile::write(const QString &path, const Filler &fill)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {false, file.errorString()};
    const QString fill_error = fill(file);
    if (!fill_error.isEmpty()) {
        file.cancelWriting();
        return {false, fill_error};
    }
    if (!file.commit())
        return {false, file.errorString()};
    // The report's name must last as the file's flushed bytes do: Stop counts
    // the batch as reported once its reports are written.
    QString error;
    if (!DurableFile::sync_folder(QFileInfo(path).absolutePath(), &error))
        return {false, error};
    return {true, QString()};
}

std::pair<bool, QString> ReportFile::write(const QString &path, const QByteArray &content)
{
    return write(path, [&content](QIODevice &device) {
        if (device.write(content) != content.size())
            return device.errorString().isEmpty() ? QStringLiteral("запись не завершена")
                                                  : device.errorString();
        return QString();
    });
}
