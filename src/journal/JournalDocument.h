// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

#include "codes/CodeCounts.h"
#include "journal/AggregationSnapshot.h"
#include "journal/JournalJson.h"

// The backup journal of one batch, in memory. Members keep the order in which
// they were read; the code list and the box state, which grow with the batch,
// are held apart from the other members so that a change to them is a small
// edit rather than a new document.
class JournalDocument
{
public:
    using Json = nlohmann::ordered_json;

    // A new document: batch_number, created_at, empty codes, null box state.
    static JournalDocument fresh(qint64 batch_number, const QString &created_at);

    // Reads a journal. Strict fails on any damage; Salvage keeps what a torn
    // write left whole. A top-level value that is not an object fails, and so
    // does a `codes` member that is not a list.
    static bool from_bytes(const QByteArray &bytes, JournalJson::Mode mode, JournalDocument *doc,
                           QString *error);
    QByteArray to_bytes() const;
    // A copy that can only be written out: it leaves the code index behind,
    // so that the next code added here does not copy the whole index of a
    // long batch while a background write holds the copy.
    JournalDocument copy_for_writing() const;

    // The codes in order (a new list: for loading and tests, not per code).
    QStringList codes() const;
    // The codes in order as the chunks this document shares: a copy costs a
    // reference per 4,096 codes, and the chunks stay as they are while this
    // document goes on (a change copies its chunk). For a reader on another
    // thread.
    const QList<QStringList> &code_chunks() const { return _codes; }
    qsizetype code_count() const { return _code_count; }
    bool contains_code(const QString &code) const { return _code_counts.contains(code); }
    // Appends the code unless the list holds it; true when appended.
    bool add_code(const QString &code);
    // Removes the first occurrence; true when found.
    bool remove_code(const QString &code);
    void set_codes(const QStringList &codes);

    // Whether the text this document was read from had these members.
    bool had_codes() const { return _had_codes; }
    bool had_aggregation_state() const { return _had_state; }
    // The `batch_number` member when it is a whole number.
    std::optional<qint64> batch_number() const;

    // The box state: null, a snapshot in the journal's shape, or something
    // else read from a file, kept as it was.
    bool state_is_snapshot() const { return _state == State::Snapshot; }
    const AggregationSnapshot &snapshot() const { return _snapshot; }
    Json aggregation_state_json() const;
    void set_aggregation_state(const Json &state);
    // Brings the box state up to the manager's and returns the change for the
    // side log (a delta when a snapshot was there, the whole state otherwise).
    Json save_snapshot(const class AggregationManager &manager, const QString &saved_at);

    // Repeats one change of the side log. False when it does not fit.
    bool apply(const Json &op, QString *error);
    static Json add_op(const QString &code);
    static Json remove_op(const QString &code);

    // The number of the last change this document holds (0: none yet). It is
    // written as the member "last_record" once it is above 0, so that a side
    // log replayed onto the document skips what the document already holds
    // and a continued journal numbers on from there.
    quint64 last_record() const { return _last_record; }
    void set_last_record(quint64 number);

    // What names this journal for its whole life: its created_at and its
    // batch_number as written.
    QString identity() const;

    // The batch's reports as the journal knows them: Stop notes the number
    // and the dates it reports the batch under before it writes a report
    // ("reporting"), and that it is done once every report is on the disk
    // ("reported"). Kept as the member "report".
    struct ReportMark
    {
        qint64 batch_number = 0;
        QString number_date; // yyyyMMdd: the day the batch number belongs to
        QString written_on;  // yyyyMMdd: the day of the report names
        bool done = false;
        // The EPCIS feed followed the batch but could never begin it: the
        // journal stays until the feed has taken the batch.
        bool feed_pending = false;
    };
    std::optional<ReportMark> report_mark() const;
    static Json reporting_op(const ReportMark &mark);

    // The journal's form of a moment: local time, ISO 8601 without zone,
    // six-digit fraction left out when zero.
    static QString timestamp(qint64 microseconds_since_epoch);
    static QString now();

private:
    enum class State { Null, Snapshot, Raw };

    void _index_codes();
    void _append_code(const QString &code);

    // A chunk holds this many codes; a new code after a copy was taken
    // copies its chunk only.
    static constexpr qsizetype chunk_size = 4096;

    Json _members = Json::object(); // codes and aggregation_state are placeholders here
    // The code list in chunks that copies share: a background write holds a
    // copy of the document while codes go on being added here, and a single
    // list would be copied whole, every code of a long batch, by the first
    // of them.
    QList<QStringList> _codes;
    qsizetype _code_count = 0;
    CodeCounts _code_counts;
    State _state = State::Null;
    AggregationSnapshot _snapshot;
    Json _raw_state;
    bool _had_codes = true;
    bool _had_state = true;
    quint64 _last_record = 0;
};
