// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <utility>

class QSocketNotifier;

// The hand scanner: the master side of a pseudo-terminal. The station opens
// the slave side by its path as if it were a serial port; every line typed on
// the simulator's standard input goes to it as one scan, ended by CR LF as
// scanners send it. Pseudo-terminals exist on POSIX systems only.
class ScannerPty : public QObject
{
    Q_OBJECT

public:
    using Result = std::pair<bool, QString>;

    explicit ScannerPty(QObject *parent = nullptr);
    ~ScannerPty() override;

    static bool available();

    // Opens the pair and, with a link path, makes a symbolic link to the
    // device (replacing an old link), so a settings file can name a fixed path.
    Result open(const QString &link_path);
    QString device_path() const { return _device_path; }

    // Starts passing standard input to the scanner line by line. Fails when
    // reading standard input would stop the process.
    Result forward_standard_input();
    bool send_line(const QString &line);

Q_SIGNALS:
    void line_sent(const QString &line);
    void line_dropped(const QString &line, const QString &reason);

private:
    void _on_standard_input();

    int _master = -1;
    int _slave = -1;
    QString _device_path;
    QString _link_path;
    QSocketNotifier *_input_notifier = nullptr;
    QByteArray _input_buffer;
};
