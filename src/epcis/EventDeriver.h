// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <vector>

#include "epcis/EpcisEvent.h"
#include "epcis/EventSettings.h"
#include "journal/AggregationSnapshot.h"
#include "journal/JournalStore.h"

// Turns the journal's records of one batch into events, in record order.
//
// - A code added to the batch is commissioned; consecutive additions share
//   one event. A code that is no GS1 element string is counted, not sent; so
//   is a code whose identifier is in the batch already under another spelling
//   (an EPC is never commissioned twice in a batch).
// - A box is packed when the assembly switches away from it with its fill
//   size reached (the station's own rule for a full box). A box left before
//   it is full is no event: it stays available and may be filled later.
// - A code taken out of the batch is unpacked from its packed box and then
//   decommissioned; a packed box that leaves the box state is unpacked with
//   whatever packs it still had; consecutive removals share their events.
//
// Each event's identity is a name-based UUID of the scope (line and batch),
// the record it began with and its kind (and, for the groups of 1,000 codes
// a baseline is cut into, their number), so deriving the same records again
// gives the same identities, and no two events share one. Nothing here reads
// a clock or a file.
class EventDeriver
{
public:
    using Json = nlohmann::ordered_json;
    // One change of the batch as its journal holds it; events are derived
    // from these alone, so that after a crash the same records give the same
    // events.
    using Record = JournalStore::Record;

    // Net figures of the batch so far.
    struct Counts
    {
        qint64 codes_commissioned = 0;  // in the batch and sent
        qint64 codes_decommissioned = 0;
        qint64 codes_not_exported = 0;  // in the batch, no GS1 element string
        qint64 boxes_packed = 0;        // packed and sent, not unpacked since
        qint64 boxes_not_exported = 0;  // packed, but the box code names nothing
        // In the batch under another spelling of an identifier already
        // commissioned (<GS> and 0x1D, with and without a reader's prefix):
        // one item, commissioned once.
        qint64 codes_repeated = 0;
        bool operator==(const Counts &o) const
        {
            return codes_commissioned == o.codes_commissioned && codes_decommissioned == o.codes_decommissioned
                && codes_not_exported == o.codes_not_exported && boxes_packed == o.boxes_packed
                && boxes_not_exported == o.boxes_not_exported && codes_repeated == o.codes_repeated;
        }
    };

    EventDeriver(const QString &scope, const EventSettings &settings);

    // Starts from what a journal held before its first record for the feed:
    // its codes and its box state at record `position` (a new journal: no
    // codes and the box it began with). The codes are commissioned and the
    // boxes that are complete (not current, filled to their size) packed, so
    // a feed switched on in the middle of a batch sends the batch whole.
    void begin(quint64 position, qint64 time_ms, int utc_offset_minutes, const QStringList &codes,
               const Json &box_state);

    // What the batch gained and lost between the deriver's position and a
    // journal's whole state at a later record, when the records between are
    // gone (the journal let them go): codes that are new are commissioned, a
    // packed code that left is unpacked and decommissioned, the boxes are
    // compared as a whole box state would be. A code that left but was in no
    // packed box cannot be named (the state keeps only its identifier's
    // digest): counted, not decommissioned.
    struct CatchUp
    {
        qint64 commissioned = 0;
        qint64 decommissioned = 0;
        qint64 left_unnamed = 0;
    };
    CatchUp catch_up(quint64 position, qint64 time_ms, int utc_offset_minutes, const QStringList &codes,
                     const Json &box_state);

    // Takes the next record. A record that does not fit (not after the last
    // one, an operation that cannot be read) is skipped with the reason.
    bool take(const Record &record, QString *error);
    // Closes the open groups and hands over the events derived so far.
    std::vector<EpcisEvent> take_events();
    // Packs named by the events derived and not yet taken, open groups included.
    qsizetype pending_epcs() const { return _pending_epcs; }
    bool has_events() const { return _pending_epcs > 0 || !_events.empty(); }

    quint64 position() const { return _position; }
    // Codes added in a row, up to the last, that are no GS1 element string,
    // and the last of them.
    int not_exported_run() const { return _not_exported_run; }
    const QString &last_not_exported() const { return _last_not_exported; }
    const Counts &counts() const { return _counts; }
    void set_settings(const EventSettings &settings) { _settings = settings; }

    // What the next record builds on; taken after take_events(), when no group
    // is open. restore() makes a new deriver continue from it.
    Json state() const;
    bool restore(const Json &state, QString *error);

private:
    struct Group
    {
        bool open = false;
        quint64 first_record = 0;
        qint64 time_ms = 0;
        int offset = 0;
        int part = 0;     // commissioning: groups begun at one record (a baseline) are told apart
        QString box;      // unpacking: the box code
        QString box_uri;
        QStringList epcs;
    };
    struct PackedBox
    {
        QString uri;           // empty when the box code names nothing
        QStringList children;  // the codes sent as its packs
    };

    std::optional<QString> _uri(const QString &code) const;
    void _add(const Record &record, const QString &code);
    void _remove(const Record &record, const QString &code);
    bool _box_state(const Record &record, const Json &state, QString *error);
    bool _box_delta(const Record &record, const Json &change, QString *error);
    // Events of the boxes a change touched, then of the box it completed.
    void _box_events(const Record &record, const QList<std::pair<QString, std::optional<QStringList>>> &before,
                     const std::optional<QString> &old_current, qint64 old_size);
    // `tag` tells its events from other box events of the same record.
    void _pack(const Record &record, const QString &box, const QStringList &codes, int *index,
               QChar tag = QLatin1Char('b'));
    void _close(Group &group, EpcisEvent::Kind kind);
    void _close_removals();
    void _close_all();
    QString _event_id(quint64 record, const QString &tag) const;
    EpcisEvent _event(EpcisEvent::Kind kind, quint64 record, const QString &tag, qint64 time_ms,
                      int offset) const;

    QString _scope;
    EventSettings _settings;
    quint64 _position = 0;
    Counts _counts;

    AggregationSnapshot _boxes;
    bool _has_boxes = false;
    QHash<QString, PackedBox> _packed;
    QHash<QString, QString> _child_box;
    // The identifiers in the batch (a 64-bit digest of each URI: 8 bytes a
    // code rather than the URI) and how many spellings of each it holds.
    QHash<quint64, int> _in_batch;

    Group _commission;
    // The record the last commissioning group began with, and its part.
    quint64 _commission_record = 0;
    int _commission_part = -1;
    Group _unpack;
    Group _decommission;
    std::vector<EpcisEvent> _events;
    qsizetype _pending_epcs = 0;
    int _not_exported_run = 0;
    QString _last_not_exported;
};
