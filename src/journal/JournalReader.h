// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "journal/JournalDocument.h"
#include "journal/JournalJson.h"
#include "journal/JournalRecordFormat.h"

// Reads a journal as a crash, a power cut or a normal end left it: the
// document, with every change of its side log that the document does not hold
// yet repeated on it. This is how anyone gets the whole batch: the document
// alone may trail the side log (see FoldPolicy).
//
// What cannot be repeated is passed over and named in `notes`, and the rest is
// still applied: a change that does not fit, a damaged entry between sound
// ones, numbers missing between the document and the side log. A torn last
// entry (the write a crash cut short) was never acknowledged and is dropped
// without a note.
class JournalReader
{
public:
    struct Result
    {
        JournalDocument document;
        // The last change the document file itself held.
        quint64 document_checkpoint = 0;
        qint64 document_size = 0;
        // Sound entries of the side log that belong to this journal, in
        // number order, whether or not the document holds them.
        std::vector<JournalEntry> entries;
        // A damaged document read in Salvage mode; `salvage_error` says what.
        bool salvaged = false;
        QString salvage_error;
        // Changes repeated from a side log of the first version, which has
        // no numbers: the document must be written anew before the side log
        // is started again.
        bool legacy_changes = false;
        QStringList notes;
    };

    static bool read(const QString &path, JournalJson::Mode mode, Result *out, QString *error);
    // Every side file a journal may have beside it, of either version.
    static QStringList side_files(const QString &document_path);
};
