// SPDX-License-Identifier: MIT
// journal_read <backup_HHMMSS.json>: writes the whole batch of the journal to
// standard output, in the journal's own layout, as the station would load
// it: the document with every change of its side log that it does not hold
// yet. Reads only; what could not be repeated goes to standard error.
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#endif

#include "journal/JournalReader.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: journal_read <backup_HHMMSS.json>\n");
        return 2;
    }
    JournalReader::Result read;
    QString error;
    if (!JournalReader::read(args.at(1), JournalJson::Mode::Salvage, &read, &error)) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 1;
    }
    if (read.salvaged)
        std::fprintf(stderr, "%s\n", read.salvage_error.toUtf8().constData());
    for (const QString &note : std::as_const(read.notes))
        std::fprintf(stderr, "%s\n", note.toUtf8().constData());
    const QByteArray bytes = read.document.to_bytes();
#ifdef Q_OS_WIN
    // The document's own CR LF, not one the C runtime's text mode adds.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    return 0;
}
