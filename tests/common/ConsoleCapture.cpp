// SPDX-License-Identifier: MIT
#include "ConsoleCapture.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Standard output is diverted at descriptor level: the constructor points descriptor 1 at a
// temporary file, lines() reads that file back, and the destructor restores the descriptor saved
// in _saved_fd. Each step flushes stdio first, so buffered text lands on the side it was written
// for.
ConsoleCapture::ConsoleCapture()
{
    static int counter = 0;
    _path = QDir::tempPath() + QStringLiteral("/console-%1-%2.txt").arg(::getpid()).arg(++counter);
    std::fflush(stdout);
    _saved_fd = ::dup(STDOUT_FILENO);
    const int fd = ::open(QFile::encodeName(_path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

ConsoleCapture::~ConsoleCapture()
{
    std::fflush(stdout);
    ::dup2(_saved_fd, STDOUT_FILENO);
    ::close(_saved_fd);
    QFile::remove(_path);
}

QStringList ConsoleCapture::lines()
{
    std::fflush(stdout);
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
#ifdef Q_OS_WIN
    // Standard output is in text mode on Windows: each line ends in CR LF.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
#endif
    // The final line end is dropped before splitting, so "a\nb\n" gives two lines, not a third
    // empty one.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}
