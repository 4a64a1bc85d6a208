// SPDX-License-Identifier: MIT
#include "epcis/EventDeriver.h"

#include <QSet>
#include <QUuid>
#include <QtEndian>
#include <algorithm>

#include "epcis/Gs1Code.h"

namespace {

using Json = EventDeriver::Json;

// The namespace of the station's event identities (a random UUID, fixed once).
const QUuid kEventNamespace(QStringLiteral("{5b8f3c1e-2d7a-4e9b-a6c4-93f0d1e27b58}"));

// A value that is not a string makes get() throw; take() and restore() catch that and turn it into
// their error text, so callers need no type check first.
QString text_of(const Json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// The order of the list is kept, since a box's children are written in the order they were packed.
Json code_list(const QStringList &codes)
{
    Json list = Json::array();
    for (const QString &code : codes)
        list.push_back(utf8(code));
    return list;
}

// FNV-1a over the URI's UTF-16: the same digest on every run and platform,
// since it is kept in the checkpoint.
quint64 digest(const QString &uri)
{
    quint64 hash = 14695981039346656037ULL;
    for (QChar c : uri) {
        // Mixes in a whole 16-bit unit per step, not single bytes. Digests already stored depend
        // on exactly this, so a change here would stop restored identities from matching. The
        // multiplication wraps modulo 2^64, which is defined for unsigned types.
        hash ^= c.unicode();
        hash *= 1099511628211ULL;
    }
    return hash;
}

} // namespace

EventDeriver::EventDeriver(const QString &scope, const EventSettings &settings)
    : _scope(scope), _settings(settings)
{
}

// Works by feeding the existing content through the same _add() and _pack() that later records
// use, all under the one record number `position`. Nothing is cleared first, so it expects a
// deriver that has taken nothing yet.
void EventDeriver::begin(quint64 position, qint64 time_ms, int utc_offset_minutes, const QStringList &codes,
                         const Json &box_state)
{
    // A stand-alone record that only carries the number and time the helpers read; its operation
    // stays unset because the helpers are called directly.
    Record start;
    start.number = position;
    start.utc_ms = time_ms;
    start.utc_offset_min = utc_offset_minutes;
    for (const QString &code : codes)
        _add(start, code);
    std::optional<AggregationSnapshot> snapshot;
    // Without a readable box state _has_boxes stays false, and deltas are refused until a whole
    // state arrives.
    if (box_state.is_object())
        snapshot = AggregationSnapshot::from_json(box_state);
    if (snapshot) {
        _boxes = std::move(*snapshot);
        _has_boxes = true;
        // One counter runs over all boxes packed here, so their tags at this record are b0, b1, b2
        // and so on, and each gets its own identity.
        int index = 0;
        const qint64 size = _boxes.codes_per_aggregation;
        for (const auto &[box, box_codes] : _boxes.aggregation_mapping.entries()) {
            // The current box is left out even when it is full: it is packed when the assembly
            // switches away from it, in _box_events(). A fill size of 0 or less means that no box
            // counts as complete.
            if (box != _boxes.current_aggregation_code && size > 0 && box_codes.size() >= size)
                _pack(start, box, box_codes, &index);
        }
    }
    _position = position;
}

// The order of the steps matters: removals come first, then the counts of spellings are brought in
// line, then additions, and the boxes last, so that codes which joined a box are commissioned
// before they are packed.
EventDeriver::CatchUp EventDeriver::catch_up(quint64 position, qint64 time_ms, int utc_offset_minutes,
                                            const QStringList &codes, const Json &box_state)
{
    CatchUp caught;
    // A state that is not ahead of the deriver holds nothing new, so all figures stay zero and the
    // position does not move back.
    if (position <= _position)
        return caught;
    Record at;
    at.number = position;
    at.utc_ms = time_ms;
    at.utc_offset_min = utc_offset_minutes;
    // The spellings of each identifier the journal holds now.
    QHash<quint64, int> now;
    now.reserve(codes.size());
    for (const QString &code : codes)
        if (const std::optional<QString> uri = _uri(code))
            ++now[digest(*uri)];
    // Packed codes that left: named, so unpacked and decommissioned as a
    // removal would have done.
    QStringList packed_gone;
    // Only collects the codes: _remove() erases from _child_box, which must not happen while it is
    // being iterated. A code whose identifier is still present under another spelling is not
    // collected.
    for (auto it = _child_box.cbegin(); it != _child_box.cend(); ++it) {
        const std::optional<QString> uri = _uri(it.key());
        if (uri && !now.contains(digest(*uri)))
            packed_gone.append(it.key());
    }
    // QHash iterates in no fixed order. Sorting makes the removals, and so the grouping and
    // content of their events, the same each time.
    packed_gone.sort();
    const qint64 decommissioned = _counts.codes_decommissioned;
    // Goes through _remove() so that the unpacking, the decommissioning and the counts follow the
    // same path as a journal removal. The figure reported is the growth of the running count.
    for (const QString &code : std::as_const(packed_gone))
        _remove(at, code);
    caught.decommissioned = _counts.codes_decommissioned - decommissioned;
    // Other identifiers that left, or spellings of them.
    for (auto it = _in_batch.begin(); it != _in_batch.end();) {
        // value() gives 0 for an identifier the journal no longer holds, without inserting it.
        const int kept = now.value(it.key());
        if (kept >= it.value()) {
            ++it;
            continue;
        }
        if (kept == 0) {
            // Still commissioned at the site, and counted so.
            ++caught.left_unnamed;
            it = _in_batch.erase(it);
        } else {
            // Example: 3 spellings were held and 1 is left, so 2 repeats have gone; the item
            // itself stays commissioned.
            _counts.codes_repeated = qMax<qint64>(0, _counts.codes_repeated - (it.value() - kept));
            it.value() = kept;
            ++it;
        }
    }
    // Codes (or spellings) the batch gained.
    QHash<quint64, int> seen;
    const qint64 commissioned = _counts.codes_commissioned;
    for (const QString &code : codes) {
        const std::optional<QString> uri = _uri(code);
        if (!uri)
            continue;
        const quint64 id = digest(*uri);
        // Adds only what exceeds the spellings already held. With 1 held and 2 in the journal, the
        // first gives 1 > 1 and is passed over; the second gives 2 > 1 and goes to _add(), which
        // counts it as a repeat. A new identifier gives 1 > 0 and is commissioned.
        if (++seen[id] > _in_batch.value(id))
            _add(at, code);
    }
    caught.commissioned = _counts.codes_commissioned - commissioned;
    // _has_boxes is checked after the call because _box_state() also returns true for a state it
    // could not read, and then there is nothing reliable to pack from.
    if (box_state.is_object() && _box_state(at, box_state, nullptr) && _has_boxes) {
        // Boxes completed meanwhile that the comparison did not pack (it
        // packs the box being left, as a record of the switch would).
        int index = 0;
        const qint64 size = _boxes.codes_per_aggregation;
        for (const auto &[box, box_codes] : _boxes.aggregation_mapping.entries()) {
            // The tag letter k is needed because _box_state() may just have used b0, b1 and so on
            // at this same record, while the index here starts again at 0. With b, two events
            // would get the same identity.
            if (box != _boxes.current_aggregation_code && size > 0 && box_codes.size() >= size
                && !_packed.contains(box))
                _pack(at, box, box_codes, &index, QLatin1Char('k'));
        }
    }
    _position = position;
    return caught;
}

bool EventDeriver::take(const Record &record, QString *error)
{
    // A record already taken would be counted and sent twice. This is the one refusal that leaves
    // the position where it was.
    if (record.number <= _position) {
        if (error)
            *error = QStringLiteral("запись %1 не после записи %2").arg(record.number).arg(_position);
        return false;
    }
    bool ok = true;
    try {
        // Each operation is an array with its kind first and its argument second. A missing
        // element or a wrong type throws and ends in the catch below.
        const std::string kind = record.op.at(0).get<std::string>();
        if (kind == "add") {
            _add(record, text_of(record.op.at(1)));
        } else if (kind == "remove") {
            _remove(record, text_of(record.op.at(1)));
        } else if (kind == "state") {
            ok = _box_state(record, record.op.at(1), error);
        } else if (kind == "delta") {
            ok = _box_delta(record, record.op.at(1), error);
        } else if (kind == "reporting" || kind == "reported") {
            // Stop's notes on the reports: nothing happened to a pack.
        } else {
            ok = false;
            if (error)
                *error = QStringLiteral("неизвестная запись: %1").arg(QString::fromStdString(kind));
        }
    } catch (const std::exception &ex) {
        ok = false;
        if (error)
            *error = QString::fromUtf8(ex.what());
    }
    // A record that cannot be read is passed over all the same: the journal
    // holds it, and the next records must not wait for it forever.
    _position = record.number;
    return ok;
}

// An empty result means the code has no identifier to send. The serial length comes from the
// settings, so the same code can give another result once they change.
std::optional<QString> EventDeriver::_uri(const QString &code) const
{
    return Gs1Code::marking_uri(code, _settings.serial_length);
}

void EventDeriver::_add(const Record &record, const QString &code)
{
    const std::optional<QString> uri = _uri(code);
    if (!uri) {
        // The run counts such codes in a row and is reset below by the next code that has an
        // identifier, even a repeated one; the total in the counts falls only when such a code is
        // removed.
        ++_counts.codes_not_exported;
        ++_not_exported_run;
        _last_not_exported = code;
        return;
    }
    _not_exported_run = 0;
    // The post-increment records the spelling and tests for earlier ones at once: the first
    // spelling finds 0 and goes on, the second finds 1 and is only counted as a repeat.
    if (_in_batch[digest(*uri)]++ > 0) {
        ++_counts.codes_repeated;
        return;
    }
    // An open removal group holds earlier records, so it has to enter the event list before this
    // addition. Otherwise a code removed and added again could appear commissioned first and
    // decommissioned after.
    _close_removals();
    // Checked before appending, so a full group is closed only when a further code needs room.
    if (_commission.open && _commission.epcs.size() >= _settings.max_epcs_per_event)
        _close(_commission, EpcisEvent::Kind::Commissioning);
    if (!_commission.open) {
        _commission.open = true;
        _commission.first_record = record.number;
        // Numbers the groups that begin at one record. With a limit of 1000, a baseline of 2500
        // codes gives parts 0, 1 and 2, tagged c, c1 and c2; a group begun at another record
        // starts at 0 again. The initial part of -1 makes a baseline at record 0, which equals the
        // initial _commission_record, start at 0 as well.
        _commission_part = record.number == _commission_record ? _commission_part + 1 : 0;
        _commission_record = record.number;
        _commission.part = _commission_part;
    }
    // The event carries the time of its last addition, while its identity comes from the record of
    // its first.
    _commission.time_ms = record.utc_ms;
    _commission.offset = record.utc_offset_min;
    _commission.epcs.append(*uri);
    ++_pending_epcs;
    ++_counts.codes_commissioned;
}

void EventDeriver::_remove(const Record &record, const QString &code)
{
    const std::optional<QString> uri = _uri(code);
    if (!uri) {
        // Such a code was never commissioned, so only the count is taken back, with zero as its
        // floor.
        _counts.codes_not_exported = qMax<qint64>(0, _counts.codes_not_exported - 1);
        return;
    }
    const auto spellings = _in_batch.find(digest(*uri));
    if (spellings != _in_batch.end() && *spellings > 1) {
        // Another spelling of the item stays in the batch: so does the item.
        --*spellings;
        _counts.codes_repeated = qMax<qint64>(0, _counts.codes_repeated - 1);
        return;
    }
    // An identifier that is not in the table, as after restoring a checkpoint without identities,
    // is still decommissioned below.
    if (spellings != _in_batch.end())
        _in_batch.erase(spellings);
    // The code may sit in the commissioning group that is still open; closing it first puts its
    // commissioning ahead of its removal.
    _close(_commission, EpcisEvent::Kind::Commissioning);
    // Both groups are closed together when either is full, which keeps the unpacking of a pack
    // ahead of its decommissioning.
    if (_decommission.epcs.size() >= _settings.max_epcs_per_event
        || _unpack.epcs.size() >= _settings.max_epcs_per_event)
        _close_removals();

    // The packs of one box leave it together, and then the batch together;
    // a removal of another box, or of a code in no box, starts anew.
    QString box;
    // Looked up by the spelling that was packed, as _child_box is keyed by code and not by
    // identifier.
    const auto owner = _child_box.constFind(code);
    if (owner != _child_box.constEnd()) {
        box = *owner;
        _child_box.erase(owner);
        PackedBox &packed = _packed[box];
        packed.children.removeOne(code);
        // No packing event was sent for a box without a URI, so there is nothing to unpack: the
        // code is then treated like one in no box.
        if (packed.uri.isEmpty())
            box.clear();
    }
    // With packs of box A open, a code from box B or from no box closes both groups. With only
    // loose removals open, a boxed code closes them, while another loose code joins them.
    if (_unpack.open ? _unpack.box != box : (_decommission.open && !box.isEmpty()))
        _close_removals();
    if (!box.isEmpty()) {
        if (!_unpack.open) {
            _unpack.open = true;
            _unpack.first_record = record.number;
            _unpack.box = box;
            _unpack.box_uri = _packed.value(box).uri;
        }
        _unpack.time_ms = record.utc_ms;
        _unpack.offset = record.utc_offset_min;
        _unpack.epcs.append(*uri);
        // A pack from a box is counted here and again below, because two events will name it.
        ++_pending_epcs;
    }
    if (!_decommission.open) {
        _decommission.open = true;
        _decommission.first_record = record.number;
    }
    _decommission.time_ms = record.utc_ms;
    _decommission.offset = record.utc_offset_min;
    _decommission.epcs.append(*uri);
    ++_pending_epcs;
    --_counts.codes_commissioned;
    ++_counts.codes_decommissioned;
}

bool EventDeriver::_box_state(const Record &record, const Json &state, QString *error)
{
    Q_UNUSED(error);
    std::optional<AggregationSnapshot> snapshot;
    if (!state.is_null())
        snapshot = AggregationSnapshot::from_json(state);
    if (!snapshot) {
        // No box state, or one this station did not write: the boxes are not
        // known, which is no reason to unpack what was packed. The last state
        // known stays, so that the next whole state is compared with it.
        _has_boxes = false;
        return true;
    }
    QList<std::pair<QString, std::optional<QStringList>>> before;
    QSet<QString> seen;
    // The old codes are copied out before _boxes is replaced, and boxes that are new get no old
    // list. Together the two loops cover each box of either state once, old ones first in their
    // own order.
    for (const auto &entry : _boxes.aggregation_mapping.entries()) {
        before.append({entry.first, entry.second});
        seen.insert(entry.first);
    }
    for (const auto &entry : snapshot->aggregation_mapping.entries())
        if (!seen.contains(entry.first))
            before.append({entry.first, std::nullopt});
    // Both values must be taken before the move below overwrites them; they decide whether the box
    // just left was complete.
    const std::optional<QString> old_current = _boxes.current_aggregation_code;
    const qint64 old_size = _boxes.codes_per_aggregation;
    _boxes = std::move(*snapshot);
    _has_boxes = true;
    _box_events(record, before, old_current, old_size);
    return true;
}

bool EventDeriver::_box_delta(const Record &record, const Json &change, QString *error)
{
    if (!_has_boxes) {
        if (error)
            *error = QStringLiteral("изменение состояния агрегации без состояния");
        return false;
    }
    QList<std::pair<QString, std::optional<QStringList>>> before;
    QSet<QString> seen;
    // Only the boxes named by the change are compared. Several operations may name one box; it is
    // entered once, with its codes from before the whole change, so that its events are not
    // derived twice.
    for (const Json &op : change.at("m")) {
        const QString box = text_of(op.at(1));
        if (seen.contains(box))
            continue;
        seen.insert(box);
        before.append({box, _boxes.aggregation_mapping.contains(box)
                                ? std::optional<QStringList>(_boxes.aggregation_mapping.codes(box))
                                : std::nullopt});
    }
    const std::optional<QString> old_current = _boxes.current_aggregation_code;
    const qint64 old_size = _boxes.codes_per_aggregation;
    if (!_boxes.apply_change(change, error)) {
        // Half applied: the next whole state puts the boxes right again.
        _has_boxes = false;
        return false;
    }
    _box_events(record, before, old_current, old_size);
    return true;
}

// Expects _boxes to hold the new state already, with `before` and the old values describing the
// one it replaced. Boxes that were never packed give no events in the loop; they matter only for
// the completion test at the end.
void EventDeriver::_box_events(const Record &record,
                               const QList<std::pair<QString, std::optional<QStringList>>> &before,
                               const std::optional<QString> &old_current, qint64 old_size)
{
    int index = 0;
    const AggregationMapping &mapping = _boxes.aggregation_mapping;
    for (const auto &[box, old_codes] : before) {
        const auto packed_it = _packed.find(box);
        if (packed_it == _packed.end())
            continue;
        PackedBox &packed = *packed_it;
        if (!mapping.contains(box)) {
            // The packed box has left the box state: whatever it still held
            // comes out with it.
            for (const QString &code : std::as_const(packed.children))
                _child_box.remove(code);
            if (packed.uri.isEmpty()) {
                --_counts.boxes_not_exported;
            } else {
                if (!packed.children.isEmpty()) {
                    EpcisEvent event = _event(EpcisEvent::Kind::Unpacking, record.number,
                                              QStringLiteral("b%1").arg(index++), record.utc_ms,
                                              record.utc_offset_min);
                    event.parent = packed.uri;
                    // The identifier is used without a check because _pack() and the filter for
                    // `added` below let in only codes that have one.
                    for (const QString &code : std::as_const(packed.children))
                        event.epcs.append(*_uri(code));
                    // Open groups hold earlier additions and removals, so they are put into the
                    // list ahead of this event.
                    _close_all();
                    _pending_epcs += event.epcs.size();
                    _events.push_back(std::move(event));
                }
                // Lowered even when the box had no packs left and no event was sent, since the
                // count covers boxes still packed.
                --_counts.boxes_packed;
            }
            // Ends the life of `packed`, which refers into this entry; nothing may use it
            // afterwards.
            _packed.erase(packed_it);
            continue;
        }
        const QStringList now = mapping.codes(box);
        const QSet<QString> now_set(now.cbegin(), now.cend());
        // Compared with the packs recorded as sent, not with the box's old list, so a code already
        // unpacked by _remove() is not unpacked again.
        QStringList dropped;
        for (const QString &code : std::as_const(packed.children))
            if (!now_set.contains(code))
                dropped.append(code);
        // Codes that joined the box in this change (not ones it listed
        // already, such as a code taken out of the batch but left in the box).
        const QStringList old_list = old_codes.value_or(QStringList());
        const QSet<QString> old_set(old_list.cbegin(), old_list.cend());
        const QSet<QString> children(packed.children.cbegin(), packed.children.cend());
        QStringList added;
        for (const QString &code : now)
            if (!old_set.contains(code) && !children.contains(code) && !added.contains(code)
                && _uri(code))
                added.append(code);
        // The bookkeeping is updated before the URI test, so boxes that are not exported keep a
        // correct list of children too.
        for (const QString &code : std::as_const(dropped)) {
            packed.children.removeOne(code);
            _child_box.remove(code);
        }
        for (const QString &code : std::as_const(added)) {
            packed.children.append(code);
            _child_box.insert(code, box);
        }
        if (packed.uri.isEmpty())
            continue;
        // Unpacking comes before packing: when pack A is swapped for pack B in one change, b0
        // takes A out and b1 puts B in.
        for (const auto &[kind, codes] : {std::pair{EpcisEvent::Kind::Unpacking, dropped},
                                          std::pair{EpcisEvent::Kind::Packing, added}}) {
            if (codes.isEmpty())
                continue;
            EpcisEvent event = _event(kind, record.number, QStringLiteral("b%1").arg(index++), record.utc_ms,
                                      record.utc_offset_min);
            event.parent = packed.uri;
            for (const QString &code : codes)
                event.epcs.append(*_uri(code));
            _close_all();
            _pending_epcs += event.epcs.size();
            _events.push_back(std::move(event));
        }
    }

    // The box the assembly has just left is complete when it reached its
    // fill size (the fill size it was filled to, before the switch).
    const std::optional<QString> &current = _boxes.current_aggregation_code;
    // With an old fill size of 10, a box left with 10 codes is packed and one left with 9 is not.
    // If the same change raises the size to 12, the box with 10 still counts as complete. A box
    // already packed is skipped, as the loop above has dealt with its changes.
    if (old_current && !old_current->isEmpty() && current != old_current && mapping.contains(*old_current)
        && !_packed.contains(*old_current) && old_size > 0 && mapping.codes(*old_current).size() >= old_size)
        _pack(record, *old_current, mapping.codes(*old_current), &index);
}

// `index` is shared with the caller and moves on only when an event is made, so the box events of
// one call keep distinct tags.
void EventDeriver::_pack(const Record &record, const QString &box, const QStringList &codes, int *index, QChar tag)
{
    PackedBox packed;
    QStringList uris;
    QSet<QString> seen; // identifiers: two spellings of one item are one pack
    for (const QString &code : codes) {
        const std::optional<QString> uri = _uri(code);
        if (!uri || seen.contains(*uri))
            continue;
        seen.insert(*uri);
        packed.children.append(code);
        uris.append(*uri);
    }
    // Nothing is recorded for a box without a usable code, so it can still be packed later.
    if (packed.children.isEmpty())
        return;
    packed.uri = Gs1Code::box_uri(box, _settings.box_uri_prefix, _settings.serial_length).value_or(QString());
    for (const QString &code : std::as_const(packed.children))
        _child_box.insert(code, box);
    // The box is remembered all the same, so that it is not counted twice and its codes can be
    // released later.
    if (packed.uri.isEmpty()) {
        ++_counts.boxes_not_exported;
    } else {
        EpcisEvent event = _event(EpcisEvent::Kind::Packing, record.number, tag + QString::number((*index)++),
                                  record.utc_ms, record.utc_offset_min);
        event.parent = packed.uri;
        event.epcs = uris;
        _close_all();
        _pending_epcs += event.epcs.size();
        _events.push_back(std::move(event));
        ++_counts.boxes_packed;
    }
    _packed.insert(box, std::move(packed));
}

QString EventDeriver::_event_id(quint64 record, const QString &tag) const
{
    // A version 5 UUID depends only on the namespace and this name. Scope S, record 42 and tag b0
    // give the name S/42/b0. Changing its layout would give events derived again from the same
    // records new identities.
    const QString name = _scope + QLatin1Char('/') + QString::number(record) + QLatin1Char('/') + tag;
    return QStringLiteral("urn:uuid:") + QUuid::createUuidV5(kEventNamespace, name).toString(QUuid::WithoutBraces);
}

// Fills what all kinds have in common; the caller adds the parent and the packs. Lot and expiry go
// only with commissioning.
EpcisEvent EventDeriver::_event(EpcisEvent::Kind kind, quint64 record, const QString &tag, qint64 time_ms,
                                int offset) const
{
    EpcisEvent event;
    event.kind = kind;
    event.event_id = _event_id(record, tag);
    event.time_ms = time_ms;
    event.utc_offset_minutes = offset;
    event.read_point = _settings.read_point;
    event.biz_location = _settings.biz_location;
    if (kind == EpcisEvent::Kind::Commissioning) {
        event.lot = _settings.lot;
        event.expiry = _settings.expiry;
    }
    return event;
}

void EventDeriver::_close(Group &group, EpcisEvent::Kind kind)
{
    if (!group.open)
        return;
    // Indexed by the numeric value of the kind, so the order here must match the enumerators. The
    // letters are part of the identities and have to stay stable.
    static const QString tags[] = {QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("p"),
                                   QStringLiteral("u")};
    QString tag = tags[static_cast<int>(kind)];
    // The first group at a record carries no number, so its tag is plain c and the next is c1.
    if (group.part > 0)
        tag += QString::number(group.part);
    EpcisEvent event = _event(kind, group.first_record, tag, group.time_ms, group.offset);
    event.parent = group.box_uri;
    event.epcs = std::move(group.epcs);
    _events.push_back(std::move(event));
    // Resets the open flag, the box and the part along with the packs, whose list was moved out
    // above. _pending_epcs is left alone, as the packs now wait in _events.
    group = Group();
}

void EventDeriver::_close_removals()
{
    // A pack leaves its box before it leaves the batch.
    _close(_unpack, EpcisEvent::Kind::Unpacking);
    _close(_decommission, EpcisEvent::Kind::Decommissioning);
}

void EventDeriver::_close_all()
{
    _close(_commission, EpcisEvent::Kind::Commissioning);
    _close_removals();
}

std::vector<EpcisEvent> EventDeriver::take_events()
{
    // Open groups must be closed before the swap, or their packs would be dropped from the pending
    // count without being handed over.
    _close_all();
    std::vector<EpcisEvent> events;
    events.swap(_events);
    _pending_epcs = 0;
    return events;
}

EventDeriver::Json EventDeriver::state() const
{
    Json packed = Json::object();
    // Sorted, so that the same state is written as the same bytes.
    QStringList boxes = _packed.keys();
    boxes.sort();
    for (const QString &box : std::as_const(boxes)) {
        const PackedBox &entry = _packed[box];
        packed[utf8(box)] = Json{{"uri", utf8(entry.uri)}, {"children", code_list(entry.children)}};
    }
    // The identifiers in the batch, each as often as it is spelled, sorted,
    // as little-endian 64-bit digests in base64.
    std::vector<quint64> digests;
    digests.reserve(size_t(_in_batch.size()));
    // An identifier with 2 spellings is written twice, taking 16 bytes; restore() gets the number
    // back by counting equal digests.
    for (auto it = _in_batch.cbegin(); it != _in_batch.cend(); ++it)
        for (int k = 0; k < it.value(); ++k)
            digests.push_back(it.key());
    std::sort(digests.begin(), digests.end());
    QByteArray raw(qsizetype(digests.size() * sizeof(quint64)), Qt::Uninitialized);
    // Fills the whole buffer, which was created uninitialised. The fixed byte order lets the state
    // be read on any platform.
    for (size_t i = 0; i < digests.size(); ++i)
        qToLittleEndian(digests[i], raw.data() + i * sizeof(quint64));
    return Json{{"position", _position},
                {"identities", raw.toBase64().toStdString()},
                {"counts",
                 {{"codes_commissioned", _counts.codes_commissioned},
                  {"codes_decommissioned", _counts.codes_decommissioned},
                  {"codes_not_exported", _counts.codes_not_exported},
                  {"boxes_packed", _counts.boxes_packed},
                  {"boxes_not_exported", _counts.boxes_not_exported},
                  {"codes_repeated", _counts.codes_repeated}}},
                {"has_boxes", _has_boxes},
                {"boxes", _boxes.to_json()},
                {"packed", std::move(packed)}};
}

bool EventDeriver::restore(const Json &state, QString *error)
{
    try {
        const std::optional<AggregationSnapshot> boxes = AggregationSnapshot::from_json(state.at("boxes"));
        if (!boxes)
            throw std::runtime_error("bad box state");
        const Json &counts = state.at("counts");
        Counts restored;
        restored.codes_commissioned = counts.at("codes_commissioned").get<qint64>();
        restored.codes_decommissioned = counts.at("codes_decommissioned").get<qint64>();
        restored.codes_not_exported = counts.at("codes_not_exported").get<qint64>();
        restored.boxes_packed = counts.at("boxes_packed").get<qint64>();
        restored.boxes_not_exported = counts.at("boxes_not_exported").get<qint64>();
        // The key may be absent in a stored state, and then counting starts at 0.
        restored.codes_repeated = counts.value("codes_repeated", qint64(0));
        // A checkpoint of an earlier version has no identities: repeats are
        // then found among the codes added from here on.
        QHash<quint64, int> in_batch;
        if (state.contains("identities")) {
            const QByteArray raw = QByteArray::fromBase64(
                QByteArray::fromStdString(state.at("identities").get<std::string>()));
            in_batch.reserve(raw.size() / qsizetype(sizeof(quint64)));
            // Stops when fewer than 8 bytes are left, so an incomplete digest at the end is
            // ignored.
            for (qsizetype at = 0; at + qsizetype(sizeof(quint64)) <= raw.size(); at += sizeof(quint64))
                ++in_batch[qFromLittleEndian<quint64>(raw.constData() + at)];
        }
        QHash<QString, PackedBox> packed;
        QHash<QString, QString> child_box;
        for (auto it = state.at("packed").begin(); it != state.at("packed").end(); ++it) {
            const QString box = QString::fromStdString(it.key());
            PackedBox entry;
            entry.uri = text_of(it.value().at("uri"));
            for (const Json &code : it.value().at("children")) {
                entry.children.append(text_of(code));
                // The index from code to box is not stored; it is rebuilt here from the children
                // of each box.
                child_box.insert(entry.children.back(), box);
            }
            packed.insert(box, std::move(entry));
        }
        _position = state.at("position").get<quint64>();
        _counts = restored;
        _has_boxes = state.at("has_boxes").get<bool>();
        _boxes = *boxes;
        _packed = std::move(packed);
        _child_box = std::move(child_box);
        _in_batch = std::move(in_batch);
        // Open groups and events not yet taken are not part of the state, so they are discarded
        // and the numbering of parts starts afresh.
        _commission = _unpack = _decommission = Group();
        _commission_record = 0;
        _commission_part = -1;
        _events.clear();
        _pending_epcs = 0;
        return true;
    } catch (const std::exception &ex) {
        if (error)
            *error = QString::fromUtf8(ex.what());
        return false;
    }
}
