// SPDX-License-Identifier: MIT
#include "reports/ReportFile.h"

#include <QBuffer>
#include <QFile>

#include "base/DurableFile.h"

std::pair<bool, QString> ReportFile::write(const QString &path, const Filler &fill)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const QString fill_error = fill(buffer);
    if (!fill_error.isEmpty())
        return {false, fill_error};
    return write(path, buffer.data());
}

std::pair<bool, QString> ReportFile::write(const QString &path, const QByteArray &content)
{
    // Stop counts the batch as reported once its reports are written: the
    // content and the report's name must both be on the disk by then. A
    // flush the disk fails is a failed report, never a written one.
    QString error;
    if (!DurableFile::write_atomic(path, content, &error)) {
        QFile::remove(path + QStringLiteral(".tmp"));
        return {false, error};
    }
    return {true, QString()};
}
