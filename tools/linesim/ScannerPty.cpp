// SPDX-License-Identifier: MIT
#include "ScannerPty.h"

#include <QFile>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#endif

ScannerPty::ScannerPty(QObject *parent) : QObject(parent)
{
}

ScannerPty::~ScannerPty()
{
#ifdef Q_OS_UNIX
    if (_master >= 0)
        ::close(_master);
    if (_slave >= 0)
        ::close(_slave);
#endif
    if (!_link_path.isEmpty())
        QFile::remove(_link_path);
}

bool ScannerPty::available()
{
#ifdef Q_OS_UNIX
    return true;
#else
    return false;
#endif
}

ScannerPty::Result ScannerPty::open(const QString &link_path)
{
#ifdef Q_OS_UNIX
    char name[256] = {};
    termios raw {};
    cfmakeraw(&raw);
    if (openpty(&_master, &_slave, name, &raw, nullptr) != 0)
        return {false, QStringLiteral("cannot open a pseudo-terminal: %1").arg(QString::fromLocal8Bit(strerror(errno)))};
    // Our own slave descriptor stays open for the whole run: without it the
    // pair would hang up whenever the station closes the port between batches,
    // and lines typed meanwhile would be lost instead of waiting for it.
    ::fcntl(_master, F_SETFL, ::fcntl(_master, F_GETFL) | O_NONBLOCK);
    _device_path = QString::fromLocal8Bit(name);
    if (!link_path.isEmpty()) {
        QFile::remove(link_path);
        if (!QFile::link(_device_path, link_path))
            return {false, QStringLiteral("cannot make the link %1 to %2").arg(link_path, _device_path)};
        _link_path = link_path;
    }
    return {true, QString()};
#else
    Q_UNUSED(link_path);
    return {false, QStringLiteral("the scanner needs a pseudo-terminal, which this platform does not have")};
#endif
}

ScannerPty::Result ScannerPty::forward_standard_input()
{
#ifdef Q_OS_UNIX
    if (_input_notifier)
        return {true, QString()};
    // Started with "&" from an interactive shell, a read of the terminal would
    // stop the whole simulator (SIGTTIN), camera and relay included.
    if (::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) != ::getpgrp())
        return {false, QStringLiteral("standard input is a terminal of another job (running in the background?)")};
    _input_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(_input_notifier, &QSocketNotifier::activated, this, &ScannerPty::_on_standard_input);
    return {true, QString()};
#else
    return {false, QStringLiteral("no scanner on this platform")};
#endif
}

bool ScannerPty::send_line(const QString &line)
{
#ifdef Q_OS_UNIX
    if (_master < 0) {
        Q_EMIT line_dropped(line, QStringLiteral("the scanner is not open"));
        return false;
    }
    const QByteArray bytes = line.toUtf8() + "\r\n";
    const ssize_t written = ::write(_master, bytes.constData(), size_t(bytes.size()));
    if (written != bytes.size()) {
        // The terminal's buffer is full: the station has not read for a while.
        const QString reason = written < 0 ? QString::fromLocal8Bit(strerror(errno))
                                           : QStringLiteral("only part of the line fit");
        Q_EMIT line_dropped(line, reason);
        return false;
    }
    Q_EMIT line_sent(line);
    return true;
#else
    Q_EMIT line_dropped(line, QStringLiteral("no scanner on this platform"));
    return false;
#endif
}

void ScannerPty::_on_standard_input()
{
#ifdef Q_OS_UNIX
    char chunk[4096];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    if (got <= 0) {
        // End of input (or a closed pipe): scripts may run us with nothing on
        // standard input, which must not end the run.
        _input_notifier->setEnabled(false);
        if (!_input_buffer.trimmed().isEmpty())
            send_line(QString::fromUtf8(_input_buffer.trimmed()));
        _input_buffer.clear();
        return;
    }
    _input_buffer.append(chunk, int(got));
    int end;
    while ((end = _input_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = _input_buffer.left(end).trimmed();
        _input_buffer.remove(0, end + 1);
        if (!line.isEmpty())
            send_line(QString::fromUtf8(line));
    }
#endif
}
