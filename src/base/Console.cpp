// SPDX-License-Identifier: MIT
#include "base/Console.h"

#include <cstdio>

#include "base/ConsoleSequencer.h"

#ifdef Q_OS_WIN
#  include <windows.h>
#endif

namespace Console {

void print(const QString &line)
{
    ConsoleSequencer::print(line);
}

void write_line(const QString &line)
{
#ifdef Q_OS_WIN
    // A console window shows bytes in its own code page, which is never UTF-8
    // by default: there the line goes as wide text. A pipe or a file gets the
    // UTF-8 bytes, with the CR LF line end of standard output's text mode.
    static const bool to_console = [] {
        DWORD mode = 0;
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        const bool console = out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode);
        if (console)
            SetConsoleOutputCP(CP_UTF8);
        return console;
    }();
    if (to_console) {
        std::fflush(stdout);
        const QString text = line + QStringLiteral("\r\n");
        DWORD written = 0;
        WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), reinterpret_cast<const wchar_t *>(text.utf16()),
                      DWORD(text.size()), &written, nullptr);
        return;
    }
#endif
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace Console
