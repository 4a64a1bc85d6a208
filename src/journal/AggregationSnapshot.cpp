// SPDX-License-Identifier: MIT
#include "journal/AggregationSnapshot.h"

#include <QSet>

#include "aggregation/AggregationManager.h"
#include "journal/JournalJson.h"

namespace {

using Json = AggregationSnapshot::Json;

// The order here is the order in the journal: from_json() compares keys position by position, and
// the writers pick names by number. Entries 3 to 6 are the four integer counters, which
// append_to() and from_json() walk as a range, so a moved or inserted name needs those indices
// changed too.
const char *const kMembers[] = {"aggregation_file_path", "aggregation_mapping",
                                "current_aggregation_code", "scanned_in_current_aggregation",
                                "used_codes_count", "total_codes_count", "codes_per_aggregation",
                                "saved_at"};

// Gives the same answer as a == b; the pointer test first spares reading the text when both
// strings share one buffer.
inline bool same_text(const QString &a, const QString &b)
{
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

// Asks about the buffer, not the text: equal strings held in separate buffers give false, which
// update_from() takes as a reason to rebuild its map.
inline bool shares(const QString &a, const QString &b)
{
    return a.constData() == b.constData() && a.size() == b.size();
}

std::string utf8(const QString &text) { return text.toStdString(); }

// Lists the codes from index `from` to the end: five codes with from = 3 give the last two. `from`
// must not exceed the size, or the reserve below would be asked for a negative count turned into a
// huge one.
Json code_list(const QStringList &codes, qsizetype from = 0)
{
    Json list = Json::array();
    auto &items = list.get_ref<Json::array_t &>();
    items.reserve(static_cast<size_t>(codes.size() - from));
    for (qsizetype i = from; i < codes.size(); ++i)
        items.emplace_back(utf8(codes[i]));
    return list;
}

// Appends to `codes` and stops at the first item that is not a string, so after false the list may
// be partly filled; callers pass a new list and drop it on failure.
bool read_codes(const Json &value, QStringList *codes)
{
    if (!value.is_array())
        return false;
    codes->reserve(codes->size() + static_cast<qsizetype>(value.size()));
    for (const auto &item : value) {
        if (!item.is_string())
            return false;
        codes->append(QString::fromStdString(item.get_ref<const std::string &>()));
    }
    return true;
}

// `list` must be at least as long as `prefix`, since it is indexed without a check; update_from()
// compares the sizes first. An empty prefix matches, so an empty box that gets its first codes
// counts as extended.
bool starts_with(const QStringList &list, const QStringList &prefix)
{
    for (qsizetype i = 0; i < prefix.size(); ++i)
        if (!same_text(list[i], prefix[i]))
            return false;
    return true;
}

} // namespace

// A path that is set but empty counts as no task file.
bool AggregationSnapshot::is_savable(const AggregationManager &manager)
{
    return manager.aggregation_file_path.has_value() && !manager.aggregation_file_path->isEmpty()
        && !manager.aggregation_mapping.isEmpty();
}

// Starting from an empty snapshot, every box is entered as new; the returned change has no older
// copy to be applied to and is dropped.
AggregationSnapshot AggregationSnapshot::capture(const AggregationManager &manager,
                                                 const QString &saved_at)
{
    AggregationSnapshot snapshot;
    snapshot.update_from(manager, saved_at);
    return snapshot;
}

// The plain fields go into the change in full each time; only the boxes are compared. With A:[1,2]
// here and A:[1,2,5], C:[7] in the manager, "m" becomes [["+","A",["5"]],["=","C",["7"]]]. The
// operations are worked out before the map is touched, because they need its old content.
Json AggregationSnapshot::update_from(const AggregationManager &manager, const QString &time)
{
    Json change = Json::object();
    aggregation_file_path = manager.aggregation_file_path.value_or(QString());
    current_aggregation_code = manager.current_aggregation_code;
    scanned_in_current_aggregation = manager.scanned_in_current_aggregation;
    used_codes_count = manager.used_codes_count;
    total_codes_count = manager.total_codes_count;
    codes_per_aggregation = manager.codes_per_aggregation;
    saved_at = time;
    // These short keys are read back by name in apply_change(); both sides must change together.
    JournalJson::push_member(change, "p", utf8(aggregation_file_path));
    // Null stands for no current code, which keeps it apart from a code that is an empty string.
    JournalJson::push_member(change, "c",
                             current_aggregation_code ? Json(utf8(*current_aggregation_code))
                                                      : Json(nullptr));
    JournalJson::push_member(change, "s", scanned_in_current_aggregation);
    JournalJson::push_member(change, "u", used_codes_count);
    JournalJson::push_member(change, "t", total_codes_count);
    JournalJson::push_member(change, "n", codes_per_aggregation);
    JournalJson::push_member(change, "at", utf8(saved_at));

    Json ops = Json::array();
    const auto &theirs = manager.aggregation_mapping.entries();
    const auto &ours = aggregation_mapping.entries();
    std::vector<size_t> changed;
    // Set when a box has equal content in a buffer of its own, as after from_json() or
    // apply_change(). Nothing is journalled for such a box, but the map is rebuilt so that the
    // next comparison can go by pointer.
    bool unshared = false;
    size_t i = 0;
    for (; i < ours.size() && i < theirs.size(); ++i) {
        const QString &box = theirs[i].first;
        // Boxes are matched by position, so one missing box ends the in-place part. With A, B, C
        // here and A, C in the manager it stops at 1 and yields "-" B, "-" C, "=" C.
        if (!same_text(ours[i].first, box))
            break;
        const QStringList &old_codes = ours[i].second;
        const QStringList &new_codes = theirs[i].second;
        unshared = unshared || !shares(ours[i].first, box);
        if (old_codes.constData() == new_codes.constData() && old_codes.size() == new_codes.size())
            continue;
        if (old_codes == new_codes) {
            unshared = true;
            continue;
        }
        // Only a list that grew at its end is sent as its tail: two old codes and three new ones
        // send the code at index 2. A removed, replaced or reordered code sends the whole list.
        if (new_codes.size() > old_codes.size() && starts_with(new_codes, old_codes))
            ops.push_back(Json::array({"+", utf8(box), code_list(new_codes, old_codes.size())}));
        else
            ops.push_back(Json::array({"=", utf8(box), code_list(new_codes)}));
        changed.push_back(i);
    }
    // From the first box that differs in place, the boxes are taken out and
    // entered again in the manager's order (entries go to the end when added).
    const size_t first_moved = i;
    // Removals come before the entries below, because a box may be in both tails: entered first,
    // it would then be deleted by its own removal. Being adjacent, they also form the run that
    // apply_change() handles in one pass.
    for (size_t j = first_moved; j < ours.size(); ++j)
        ops.push_back(Json::array({"-", utf8(ours[j].first)}));
    for (size_t j = first_moved; j < theirs.size(); ++j)
        ops.push_back(Json::array({"=", utf8(theirs[j].first), code_list(theirs[j].second)}));

    // Taking boxes out one by one re-indexes the map each time; past the
    // first moved box the whole map is rebuilt once instead.
    if (unshared || first_moved < ours.size()) {
        // Rebuilt from the manager's own strings and lists, so that from now
        // on unchanged boxes are recognised by pointer.
        aggregation_mapping.clear();
        // `ours` refers to the map just cleared and must not be used from here on; `theirs`
        // belongs to the manager and stays valid.
        for (const auto &entry : theirs)
            aggregation_mapping.set(entry.first, entry.second);
    } else {
        // Relies on set() leaving a known box in its place, so the order still matches the
        // manager's; boxes added at the end follow.
        for (size_t k : changed)
            aggregation_mapping.set(theirs[k].first, theirs[k].second);
        for (size_t j = first_moved; j < theirs.size(); ++j)
            aggregation_mapping.set(theirs[j].first, theirs[j].second);
    }
    JournalJson::push_member(change, "m", std::move(ops));
    return change;
}

// Fields and boxes are assigned as they are read, and a missing member or a wrong text type
// throws. After false the snapshot may therefore hold part of the change and no longer matches
// either state.
bool AggregationSnapshot::apply_change(const Json &change, QString *error)
{
    try {
        aggregation_file_path = QString::fromStdString(change.at("p").get<std::string>());
        const Json &current = change.at("c");
        current_aggregation_code = current.is_null()
            ? std::nullopt
            : std::optional<QString>(QString::fromStdString(current.get<std::string>()));
        scanned_in_current_aggregation = change.at("s").get<qint64>();
        used_codes_count = change.at("u").get<qint64>();
        total_codes_count = change.at("t").get<qint64>();
        codes_per_aggregation = change.at("n").get<qint64>();
        saved_at = QString::fromStdString(change.at("at").get<std::string>());
        const Json &ops = change.at("m");
        // Counted by index because the removal branch moves n forward itself.
        for (size_t n = 0; n < ops.size(); ++n) {
            const Json &op = ops.at(n);
            const std::string kind = op.at(0).get<std::string>();
            const QString box = QString::fromStdString(op.at(1).get<std::string>());
            if (kind == "-") {
                // A run of removals is applied in one pass over the map.
                QSet<QString> gone{box};
                // Leaves n on the last removal of the run, and the loop's own step goes past it.
                // For "-" B, "-" C, "=" C starting at 0, n ends at 1 and "=" C is handled next.
                while (n + 1 < ops.size() && ops.at(n + 1).at(0).get<std::string>() == "-")
                    gone.insert(QString::fromStdString(ops.at(++n).at(1).get<std::string>()));
                // The remaining boxes keep their relative order, on which later
                // position-by-position comparisons depend.
                AggregationMapping kept;
                for (const auto &entry : aggregation_mapping.entries())
                    if (!gone.contains(entry.first))
                        kept.set(entry.first, entry.second);
                aggregation_mapping = std::move(kept);
                continue;
            }
            QStringList codes;
            if (!read_codes(op.at(2), &codes))
                throw std::runtime_error("bad code list");
            // The tail goes after the codes already in the box: [1,2] with "+" [5] becomes
            // [1,2,5]. Applying the same change twice would add the tail twice.
            if (kind == "+") {
                QStringList all = aggregation_mapping.codes(box);
                all += codes;
                aggregation_mapping.set(box, all);
            } else if (kind == "=") {
                // Serves both a list replaced in place and a box entered at the end; which one it
                // is depends on whether an earlier removal took the box out.
                aggregation_mapping.set(box, codes);
            } else {
                // An unknown kind fails the change instead of being skipped, since later
                // operations build on the earlier ones.
                throw std::runtime_error("unknown box change " + kind);
            }
        }
        return true;
    } catch (const std::exception &ex) {
        if (error)
            *error = QString::fromStdString(ex.what());
        return false;
    }
}

// Writes the text straight into the buffer, without building a JSON tree, in the same member order
// as to_json(). The opening brace gets no indent and the closing one no line break, as the object
// may follow a key. With level 1, members are indented at 2, boxes at 3 and codes at 4.
void AggregationSnapshot::append_to(QByteArray &out, int level) const
{
    // The name is not escaped, which holds only for plain names such as those in kMembers.
    const auto member = [&](const char *name) {
        JournalJson::append_indent(out, level + 1);
        out.append('"').append(name).append("\": ");
    };
    out.append("{\r\n");
    member(kMembers[0]);
    JournalJson::append_string(out, aggregation_file_path);
    out.append(",\r\n");
    member(kMembers[1]);
    const auto &entries = aggregation_mapping.entries();
    if (entries.empty()) {
        out.append("{}");
    } else {
        out.append("{\r\n");
        for (size_t i = 0; i < entries.size(); ++i) {
            JournalJson::append_indent(out, level + 2);
            JournalJson::append_string(out, entries[i].first);
            out.append(": ");
            const QStringList &codes = entries[i].second;
            if (codes.isEmpty()) {
                out.append("[]");
            } else {
                out.append("[\r\n");
                for (qsizetype k = 0; k < codes.size(); ++k) {
                    JournalJson::append_indent(out, level + 3);
                    JournalJson::append_string(out, codes[k]);
                    out.append(k + 1 < codes.size() ? ",\r\n" : "\r\n");
                }
                JournalJson::append_indent(out, level + 2);
                out.append(']');
            }
            out.append(i + 1 < entries.size() ? ",\r\n" : "\r\n");
        }
        JournalJson::append_indent(out, level + 1);
        out.append('}');
    }
    out.append(",\r\n");
    member(kMembers[2]);
    if (current_aggregation_code)
        JournalJson::append_string(out, *current_aggregation_code);
    else
        out.append("null");
    // Must stay in the order of kMembers[3] to kMembers[6], as value and name are paired by index.
    const qint64 numbers[] = {scanned_in_current_aggregation, used_codes_count, total_codes_count,
                              codes_per_aggregation};
    for (int k = 0; k < 4; ++k) {
        // The comma comes first here because the member before was left without one.
        out.append(",\r\n");
        member(kMembers[3 + k]);
        out.append(QByteArray::number(numbers[k]));
    }
    out.append(",\r\n");
    member(kMembers[7]);
    JournalJson::append_string(out, saved_at);
    out.append("\r\n");
    JournalJson::append_indent(out, level);
    out.append('}');
}

// The ordered JSON type keeps members as inserted, and from_json() accepts them in this order
// only.
Json AggregationSnapshot::to_json() const
{
    Json state = Json::object();
    JournalJson::push_member(state, kMembers[0], utf8(aggregation_file_path));
    Json mapping = Json::object();
    for (const auto &entry : aggregation_mapping.entries())
        JournalJson::push_member(mapping, utf8(entry.first), code_list(entry.second));
    JournalJson::push_member(state, kMembers[1], std::move(mapping));
    JournalJson::push_member(state, kMembers[2],
                             current_aggregation_code ? Json(utf8(*current_aggregation_code))
                                                      : Json(nullptr));
    JournalJson::push_member(state, kMembers[3], scanned_in_current_aggregation);
    JournalJson::push_member(state, kMembers[4], used_codes_count);
    JournalJson::push_member(state, kMembers[5], total_codes_count);
    JournalJson::push_member(state, kMembers[6], codes_per_aggregation);
    JournalJson::push_member(state, kMembers[7], utf8(saved_at));
    return state;
}

std::optional<AggregationSnapshot> AggregationSnapshot::from_json(const Json &value)
{
    // The exact count also keeps k within kMembers in the loop below.
    if (!value.is_object() || value.size() != 8)
        return std::nullopt;
    size_t k = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++k)
        if (it.key() != kMembers[k])
            return std::nullopt;
    const Json &path = value.at(kMembers[0]);
    const Json &mapping = value.at(kMembers[1]);
    const Json &current = value.at(kMembers[2]);
    const Json &saved = value.at(kMembers[7]);
    if (!path.is_string() || !mapping.is_object() || !(current.is_string() || current.is_null())
        || !saved.is_string())
        return std::nullopt;
    // A number with a fraction part, even 5.0, is refused, so get<qint64>() below never rounds a
    // counter.
    for (int n = 3; n < 7; ++n)
        if (!value.at(kMembers[n]).is_number_integer())
            return std::nullopt;
    AggregationSnapshot snapshot;
    snapshot.aggregation_file_path = QString::fromStdString(path.get<std::string>());
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        const QString box = QString::fromStdString(it.key());
        QStringList codes;
        // A box named twice is refused, because a second set() would replace the first list and
        // lose its codes.
        if (snapshot.aggregation_mapping.contains(box) || !read_codes(it.value(), &codes))
            return std::nullopt;
        snapshot.aggregation_mapping.set(box, codes);
    }
    if (current.is_string())
        snapshot.current_aggregation_code = QString::fromStdString(current.get<std::string>());
    snapshot.scanned_in_current_aggregation = value.at(kMembers[3]).get<qint64>();
    snapshot.used_codes_count = value.at(kMembers[4]).get<qint64>();
    snapshot.total_codes_count = value.at(kMembers[5]).get<qint64>();
    snapshot.codes_per_aggregation = value.at(kMembers[6]).get<qint64>();
    snapshot.saved_at = QString::fromStdString(saved.get<std::string>());
    return snapshot;
}

// Box order and the saving time count too: the same state captured at two different times compares
// unequal.
bool AggregationSnapshot::operator==(const AggregationSnapshot &o) const
{
    return aggregation_file_path == o.aggregation_file_path
        && aggregation_mapping.entries() == o.aggregation_mapping.entries()
        && current_aggregation_code == o.current_aggregation_code
        && scanned_in_current_aggregation == o.scanned_in_current_aggregation
        && used_codes_count == o.used_codes_count && total_codes_count == o.total_codes_count
        && codes_per_aggregation == o.codes_per_aggregation && saved_at == o.saved_at;
}
