// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <cstring>

// Windows has no pseudo-terminals: tests that need one skip there with this.
#define PSEUDO_TERMINAL_SKIP_REASON "a pseudo-terminal stands in for the scanner's port, and Windows has none"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// A pseudo-terminal pair standing in for a scanner on a serial line: the
// station opens the slave by its path, the test writes to the master.
class PseudoTerminal
{
public:
    PseudoTerminal()
    {
        int slave = -1;
        char name[256] = {};
        termios raw{};
        cfmakeraw(&raw);
        if (::openpty(&_master, &slave, name, &raw, nullptr) == 0) {
            _path = QString::fromLocal8Bit(name);
            // Only the station holds the slave open, so its closing shows on
            // the master as a hang-up.
            ::close(slave);
        } else {
            _error = QString::fromLocal8Bit(::strerror(errno));
        }
    }
    ~PseudoTerminal()
    {
        if (_master >= 0)
            ::close(_master);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool ok() const { return _master >= 0 && !_path.isEmpty(); }
    // Why openpty() failed, when it did.
    QString error() const { return _error; }
    QString path() const { return _path; }

    bool write(const QByteArray &bytes) const
    {
        return ::write(_master, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // True while some process holds the slave side open.
    bool slave_open() const
    {
        pollfd pfd{_master, POLLIN, 0};
        ::poll(&pfd, 1, 0);
        return !(pfd.revents & POLLHUP);
    }

    void close_master()
    {
        ::close(_master);
        _master = -1;
    }

private:
    int _master = -1;
    QString _path;
    QString _error;
};
#else
// Never ok(): a test checks PSEUDO_TERMINAL_AVAILABLE and skips first.
class PseudoTerminal
{
public:
    bool ok() const { return false; }
    QString path() const { return {}; }
    bool write(const QByteArray &) const { return false; }
    bool slave_open() const { return false; }
    QString error() const { return QStringLiteral(PSEUDO_TERMINAL_SKIP_REASON); }
    void close_master() {}
};
#endif
