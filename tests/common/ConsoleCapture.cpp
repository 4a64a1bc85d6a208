// SPDX-License-Identifier: MIT
#include "ConsoleCapture.h"

#include <QDir>
#include <QFile>
#include <QUuid>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

ConsoleCapture::ConsoleCapture()
{
    _path = QDir::temp().filePath(QStringLiteral("console-%1.txt")
                                      .arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
#ifdef Q_OS_UNIX
    std::fflush(stdout);
    const int fd = ::open(QFile::encodeName(_path).constData(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0)
        return;
    _saved_fd = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
#endif
}

ConsoleCapture::~ConsoleCapture()
{
#ifdef Q_OS_UNIX
    std::fflush(stdout);
    if (_saved_fd >= 0) {
        ::dup2(_saved_fd, STDOUT_FILENO);
        ::close(_saved_fd);
    }
#endif
    // Hand the captured text on, so that test failures reported meanwhile
    // still reach the log.
    QFile file(_path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray captured = file.readAll();
        std::fwrite(captured.constData(), 1, static_cast<size_t>(captured.size()), stdout);
        std::fflush(stdout);
    }
    QFile::remove(_path);
}

QStringList ConsoleCapture::lines() const
{
    std::fflush(stdout);
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList result = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}
