// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

// The feed's durable outbox. Every capture document is written here, whole
// and flushed, before anything is sent, and leaves only when its destination
// has taken it (or, refused as invalid, to the folder of refused documents
// with the receiver's answer beside it). A crash at any moment leaves each
// document either absent (and derived again from the journal) or complete.
//
// Layout under the feed's folder:
//   Исходящие/NNNNNNNN_<batch>_<first>-<last>.json  documents waiting, sent in
//       number order; the name tells the batch and the journal records the
//       document was derived from (the documents of one record range, when
//       its events were more than one document holds, share it)
//   Исходящие/<same name>.progress  how many of its first events the
//       destination has, for a document sent in parts
//   Отклоненные/<same name> and <same name>.answer.txt  refused documents
//   Состояние/<batch>.ledger  one line per document put into the outbox
//   Состояние/<batch>.checkpoint.json  what the feed had derived up to a record
//   Состояние/<batch>.records  the journal's records taken since (FeedRecordLog)
//   Состояние/<batch>.journal.json  the journal the batch comes from
class EpcisOutbox
{
public:
    using Json = nlohmann::ordered_json;

    struct Entry
    {
        QString name;
        quint64 seq = 0;
        QString batch;
        quint64 first_record = 0;
        quint64 last_record = 0;
    };

    struct BatchCounts
    {
        qint64 documents = 0;
        qint64 pending = 0;
        qint64 refused = 0;
        qint64 refused_codes = 0; // codes the refused documents commission: never delivered
        qint64 delivered() const { return documents - pending - refused; }
    };

    static const QString kOutboxFolder;
    static const QString kRefusedFolder;
    static const QString kStateFolder;

    // Opens (creating the folders) and takes stock: the waiting documents,
    // the next number; leftovers of interrupted writes are removed.
    bool open(const QString &folder, QString *error);
    QString folder() const { return _folder; }
    QString outbox_path() const;
    QString refused_path() const;

    // Writes the document durably as the next entry and notes it in the
    // batch's ledger; only with both on the disk does the entry wait (and
    // may be sent). A ledger line that cannot be written takes the document
    // back out.
    bool put(const QString &batch, quint64 first_record, quint64 last_record, const QByteArray &document,
             Entry *entry, QString *error);
    const std::deque<Entry> &pending() const { return _pending; }
    bool read(const Entry &entry, QByteArray *document, QString *error) const;
    // The destination has the document.
    bool remove_delivered(const Entry &entry, QString *error);
    // How many of the document's first events the destination has (0 when
    // nothing is known), and noting it.
    int progress(const Entry &entry) const;
    bool set_progress(const Entry &entry, int events, QString *error);
    // The destination refused it: kept with its answer, never sent again
    // (unless someone moves it back into the outbox).
    bool set_aside(const Entry &entry, const QByteArray &answer, QString *path, QString *error);
    // The destination refused these events of the entry: kept as a document
    // of their own, under the next number and the entry's records, with the
    // answer; the entry goes on.
    bool set_aside_part(const Entry &entry, const QByteArray &events, const QByteArray &answer, QString *path,
                        QString *error);

    // The last journal record of the batch whose events are in a document.
    quint64 position(const QString &batch) const;
    BatchCounts counts(const QString &batch) const;
    // The documents of the batch that end at record `last` (the parts of one
    // record range), and the first record of that range.
    qint64 documents_ending_at(const QString &batch, quint64 last, quint64 *first) const;
    // What open() found out of step: documents the ledger lacked (written
    // into it then), progress notes without their document (removed).
    int reconciled() const { return _reconciled; }

    // `size`, when given, gets the bytes written.
    bool write_checkpoint(const QString &batch, const Json &checkpoint, QString *error, qint64 *size = nullptr);
    std::optional<Json> read_checkpoint(const QString &batch, qint64 *size = nullptr) const;
    QString record_log_path(const QString &batch) const;

    // The batches whose state is kept, with the journal each comes from.
    struct BatchInfo
    {
        QString batch;
        QString identity;
        QString journal;
    };
    bool write_batch_info(const BatchInfo &info, QString *error);
    QList<BatchInfo> batches() const;
    // Drops the state of the batch (its documents wait on).
    void forget_batch(const QString &batch);

    // A batch name made of what a file name may hold.
    static QString batch_tag(const QString &identity);
    static bool parse_name(const QString &name, Entry *entry);

private:
    QString _state_file(const QString &batch, const QString &suffix) const;
    // The ledger's lines that were written whole.
    QList<Json> _ledger(const QString &batch) const;

    void _reconcile();
    bool _append_ledger(const Entry &entry, QString *error);

    QString _folder;
    std::deque<Entry> _pending;
    int _reconciled = 0;
    quint64 _next_seq = 1;
};
