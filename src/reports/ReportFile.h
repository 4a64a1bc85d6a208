// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <utility>

class QIODevice;

// Puts one report file in place. The content goes into "<name>.tmp" beside
// the final name, is flushed to the disk and is moved over it only when
// complete (the move made durable in its folder, and retried while someone
// holds the target open), so a downstream system watching the folder never
// picks up a half-written report, and a failed rewrite leaves an earlier file
// of the same name as it was.
class ReportFile
{
public:
    // Fills the device; returns an empty text on success, else the error.
    using Filler = std::function<QString(QIODevice &device)>;

    // (success, error text).
    static std::pair<bool, QString> write(const QString &path, const Filler &fill);
    static std::pair<bool, QString> write(const QString &path, const QByteArray &content);
};
