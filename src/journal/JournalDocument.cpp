// SPDX-License-Identifier: MIT
#include "journal/JournalDocument.h"

#include <QDateTime>
#include <chrono>

#include "aggregation/AggregationManager.h"

namespace {
// Reads, changes and writes the journal of one batch. The codes, the box state and the last record
// number live in fields of their own, while _members holds null placeholders that only fix where
// each is written. from_bytes splits a parsed object up this way, and to_bytes walks _members and
// fills the placeholders from the fields. Changes are described as small arrays, a kind followed
// by its value, which apply repeats on a loaded document. _codes, _code_count and the index
// _code_counts describe the same list and have to change together.
const char *const kCodes = "codes";
const char *const kState = "aggregation_state";
const char *const kLastRecord = "last_record";
const char *const kReport = "report";

// 2^63 as a double: every double below it and at or above -2^63 fits qint64.
constexpr double kTwoTo63 = 9223372036854775808.0;

bool has_member(const nlohmann::ordered_json &object, const char *name)
{
    return object.find(name) != object.end();
}
} // namespace

JournalDocument JournalDocument::fresh(qint64 batch_number, const QString &created_at)
{
    JournalDocument doc;
    JournalJson::push_member(doc._members, "batch_number", batch_number);
    JournalJson::push_member(doc._members, "created_at", created_at.toStdString());
    JournalJson::push_member(doc._members, kCodes, nullptr);
    JournalJson::push_member(doc._members, kState, nullptr);
    return doc;
}

// The result is built aside and moved into doc at the very end, so a failed read leaves the
// caller's document as it was.
bool JournalDocument::from_bytes(const QByteArray &bytes, JournalJson::Mode mode,
                                 JournalDocument *doc, QString *error)
{
    Json root;
    if (!JournalJson::parse(bytes, mode, &root, error))
        return false;
    if (!root.is_object()) {
        if (error)
            *error = QStringLiteral("документ бекапа не является объектом JSON");
        return false;
    }
    JournalDocument result;
    auto &members = root.get_ref<Json::object_t &>();
    for (auto &member : members) {
        if (member.first == kCodes) {
            // _had_codes still has its default true during the loop, so the placeholder alone
            // decides whether this is a repeat.
            if (result._had_codes && has_member(result._members, kCodes))
                continue; // a repeated member: the first one counts
            if (!member.second.is_array()) {
                if (error)
                    *error = QStringLiteral("поле codes не является списком");
                return false;
            }
            // An item that is not a string is kept as its JSON text: the number 123 becomes the
            // code "123" and is written back as a string. Codes repeated in the text are all kept,
            // since _append_code does not look for them.
            for (const auto &item : member.second)
                result._append_code(item.is_string()
                                        ? QString::fromStdString(item.get_ref<const std::string &>())
                                        : QString::fromStdString(item.dump()));
            JournalJson::push_member(result._members, kCodes, nullptr);
        } else if (member.first == kState) {
            if (has_member(result._members, kState))
                continue;
            result.set_aggregation_state(member.second);
            JournalJson::push_member(result._members, kState, nullptr);
        } else if (member.first == kLastRecord) {
            if (has_member(result._members, kLastRecord))
                continue;
            // Anything but a whole number here was not written by a station;
            // the document then counts as holding no numbered change.
            if (member.second.is_number_unsigned())
                result._last_record = member.second.get<quint64>();
            // The placeholder is added even when the value was refused. The number then stays 0,
            // to_bytes leaves the member out, and a later set_last_record takes up the same place.
            JournalJson::push_member(result._members, kLastRecord, nullptr);
        } else {
            JournalJson::push_member(result._members, member.first, std::move(member.second));
        }
    }
    // Taken before the missing placeholders are added below; afterwards both would be true for
    // every document.
    result._had_codes = has_member(result._members, kCodes);
    result._had_state = has_member(result._members, kState);
    // A rewritten document gains what it lacked, at the end.
    if (!result._had_codes)
        JournalJson::push_member(result._members, kCodes, nullptr);
    if (!result._had_state)
        JournalJson::push_member(result._members, kState, nullptr);
    result._index_codes();
    *doc = std::move(result);
    return true;
}

QByteArray JournalDocument::to_bytes() const
{
    QByteArray out;
    // Only a size hint against repeated growth. Beside its characters a code takes four spaces,
    // two quotes, a comma and a line end, 9 bytes, which the 10 below covers; escapes and
    // non-ASCII text may take more, and the array then grows.
    qsizetype estimate = 256;
    for (const QStringList &chunk : _codes) {
        for (const QString &code : chunk)
            estimate += code.size() + 10;
    }
    if (_state == State::Snapshot)
        estimate += estimate;
    out.reserve(estimate);
    out.append("{\r\n");
    bool first = true;
    for (auto it = _members.begin(); it != _members.end(); ++it) {
        // Skipped before the separator is written, otherwise a comma would stand there without a
        // member after it.
        if (it.key() == kLastRecord && _last_record == 0)
            continue;
        if (!first)
            out.append(",\r\n");
        first = false;
        out.append("  ");
        JournalJson::append_string(out, it.key());
        out.append(": ");
        if (it.key() == kCodes) {
            if (_code_count == 0) {
                out.append("[]");
            } else {
                out.append("[\r\n");
                // Counts down across all chunks, because the end of a chunk is not the end of the
                // list. With two codes, left drops to 1 after the first, which gets a comma, and
                // to 0 after the second, which gets none. A _code_count that differs from the
                // chunks would break the JSON here.
                qsizetype left = _code_count;
                for (const QStringList &chunk : _codes) {
                    for (const QString &code : chunk) {
                        out.append("    ");
                        JournalJson::append_string(out, code);
                        out.append(--left > 0 ? ",\r\n" : "\r\n");
                    }
                }
                out.append("  ]");
            }
        } else if (it.key() == kLastRecord) {
            out.append(QByteArray::number(_last_record));
        } else if (it.key() == kState) {
            if (_state == State::Snapshot)
                _snapshot.append_to(out, 1);
            else if (_state == State::Raw)
                JournalJson::append_value(out, _raw_state, 1);
            else
                out.append("null");
        } else {
            JournalJson::append_value(out, it.value(), 1);
        }
    }
    out.append("\r\n}");
    return out;
}

// In the copy codes() is complete but contains_code finds nothing, so add_code on it would append
// codes it already holds.
JournalDocument JournalDocument::copy_for_writing() const
{
    // Member by member, every member but the index (a copy of it would copy
    // every code of the batch); a member added to the class belongs here too.
    JournalDocument copy;
    copy._members = _members;
    copy._codes = _codes;
    copy._code_count = _code_count;
    copy._state = _state;
    copy._snapshot = _snapshot;
    copy._raw_state = _raw_state;
    copy._had_codes = _had_codes;
    copy._had_state = _had_state;
    copy._last_record = _last_record;
    return copy;
}

// The index answers whether the code is there, so the chunks are not searched for every new code.
bool JournalDocument::add_code(const QString &code)
{
    if (_code_counts.contains(code))
        return false;
    _append_code(code);
    _code_counts.add(code);
    return true;
}

bool JournalDocument::remove_code(const QString &code)
{
    // A code the index does not know ends here, without a search through the chunks.
    if (!_code_counts.remove(code))
        return false;
    for (qsizetype i = 0; i < _codes.size(); ++i) {
        const qsizetype at = _codes.at(i).indexOf(code);
        if (at < 0)
            continue;
        // Writing through the non-const operator detaches this one chunk if a copy shares it; the
        // other chunks stay shared.
        _codes[i].removeAt(at);
        // Empty chunks are dropped, and the break below keeps the loop from going on with shifted
        // positions. A chunk that is merely shorter stays so, because new codes go to the last
        // chunk only; chunk sizes therefore say nothing about a code's position.
        if (_codes.at(i).isEmpty())
            _codes.removeAt(i);
        --_code_count;
        break;
    }
    return true;
}

// Takes the list as given, duplicates included, unlike add_code. The index is rebuilt once at the
// end.
void JournalDocument::set_codes(const QStringList &codes)
{
    _codes.clear();
    _code_count = 0;
    for (const QString &code : codes)
        _append_code(code);
    _index_codes();
}

QStringList JournalDocument::codes() const
{
    QStringList all;
    all.reserve(_code_count);
    for (const QStringList &chunk : _codes)
        all.append(chunk);
    return all;
}

// Leaves the index alone: add_code adds the one code itself, while set_codes and from_bytes call
// _index_codes after their last append.
void JournalDocument::_append_code(const QString &code)
{
    // constLast reads the size without detaching a list that a copy shares.
    if (_codes.isEmpty() || _codes.constLast().size() >= chunk_size) {
        _codes.append(QStringList());
        _codes.last().reserve(chunk_size);
    }
    _codes.last().append(code);
    ++_code_count;
}

// A number written with a fraction part counts when it is whole: 12.0 gives 12, while 12.5 is cast
// to 12, differs from it and gives nothing. Text such as "12" gives nothing either.
std::optional<qint64> JournalDocument::batch_number() const
{
    const auto it = _members.find("batch_number");
    if (it == _members.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_float()) {
        // Checked before the cast: converting a double outside qint64's range
        // (1e19, say) is undefined.
        const double value = it->get<double>();
        // The upper bound is strict because 2^63 itself is one more than qint64 can hold, while
        // -2^63 just fits.
        if (value >= -kTwoTo63 && value < kTwoTo63 && value == static_cast<double>(static_cast<qint64>(value)))
            return static_cast<qint64>(value);
    }
    return std::nullopt;
}

// The member is only a null placeholder; to_bytes writes the number from _last_record. It is added
// once, so later numbers keep its place.
void JournalDocument::set_last_record(quint64 number)
{
    _last_record = number;
    if (number > 0 && !has_member(_members, kLastRecord))
        JournalJson::push_member(_members, kLastRecord, nullptr);
}

// Strings are taken without quotes and other values as their JSON text, so created_at "A" with
// batch number 17 gives A/17. A missing member reads as null. The number does not go through
// batch_number(), hence 17 and 17.0 name different journals.
QString JournalDocument::identity() const
{
    const auto text = [this](const char *name) {
        const auto it = _members.find(name);
        if (it == _members.end())
            return QStringLiteral("null");
        return it->is_string() ? QString::fromStdString(it->get_ref<const std::string &>())
                               : QString::fromStdString(it->dump());
    };
    return text("created_at") + QLatin1Char('/') + text("batch_number");
}

std::optional<JournalDocument::ReportMark> JournalDocument::report_mark() const
{
    const auto it = _members.find(kReport);
    if (it == _members.end() || !it->is_object())
        return std::nullopt;
    const Json &mark = *it;
    const auto number = mark.find("batch_number");
    const auto number_date = mark.find("number_date");
    const auto written_on = mark.find("written_on");
    const auto done = mark.find("done");
    // All four members must be there with the right type; a mark that is only partly usable counts
    // as no mark at all.
    if (number == mark.end() || !number->is_number_integer() || number_date == mark.end()
        || !number_date->is_string() || written_on == mark.end() || !written_on->is_string()
        || done == mark.end() || !done->is_boolean())
        return std::nullopt;
    ReportMark result;
    result.batch_number = number->get<qint64>();
    result.number_date = QString::fromStdString(number_date->get<std::string>());
    result.written_on = QString::fromStdString(written_on->get<std::string>());
    result.done = done->get<bool>();
    const auto pending = mark.find("epcis_pending");
    // Optional, as reporting_op writes it only when true: missing or not a boolean means false.
    result.feed_pending = pending != mark.end() && pending->is_boolean() && pending->get<bool>();
    return result;
}

JournalDocument::Json JournalDocument::reporting_op(const ReportMark &mark)
{
    Json value = Json::object();
    value["batch_number"] = mark.batch_number;
    value["number_date"] = mark.number_date.toStdString();
    value["written_on"] = mark.written_on.toStdString();
    value["done"] = mark.done;
    // Written only when set: every other mark keeps its earlier form.
    if (mark.feed_pending)
        value["epcis_pending"] = true;
    // The kind repeats what "done" says, and on replay apply goes by the kind.
    return Json::array({mark.done ? "reported" : "reporting", std::move(value)});
}

JournalDocument::Json JournalDocument::aggregation_state_json() const
{
    switch (_state) {
    case State::Snapshot: return _snapshot.to_json();
    case State::Raw: return _raw_state;
    case State::Null: break;
    }
    return Json(nullptr);
}

void JournalDocument::set_aggregation_state(const Json &state)
{
    // Both forms are emptied first, so that nothing of the former state remains beside the new
    // one.
    _raw_state = Json();
    _snapshot = AggregationSnapshot();
    if (state.is_null()) {
        _state = State::Null;
    } else if (auto snapshot = AggregationSnapshot::from_json(state)) {
        _state = State::Snapshot;
        _snapshot = std::move(*snapshot);
    } else {
        // A shape that is not a snapshot is kept unchanged, and to_bytes writes it back. The next
        // save_snapshot replaces it with a whole state.
        _state = State::Raw;
        _raw_state = state;
    }
}

// The document already holds the change when this returns. The returned entries have to be
// replayed in the order they were made, since each delta starts from the snapshot the previous one
// left.
JournalDocument::Json JournalDocument::save_snapshot(const AggregationManager &manager,
                                                     const QString &saved_at)
{
    // apply refuses a delta without a snapshot under it, so from a null or raw state the first
    // save returns the whole state and later ones return deltas.
    if (_state == State::Snapshot)
        return Json::array({"delta", _snapshot.update_from(manager, saved_at)});
    _state = State::Snapshot;
    _raw_state = Json();
    _snapshot = AggregationSnapshot::capture(manager, saved_at);
    return Json::array({"state", _snapshot.to_json()});
}

// Does not touch _last_record; numbering the changes is up to the caller. An entry that is too
// short or has a value of the wrong type throws in at() or get() and comes back as false with the
// exception's text.
bool JournalDocument::apply(const Json &op, QString *error)
{
    try {
        const std::string kind = op.at(0).get<std::string>();
        if (kind == "add") {
            // The result is ignored on purpose of replay: adding a code that is there, or removing
            // one that is not, changes nothing and still counts as applied.
            add_code(QString::fromStdString(op.at(1).get<std::string>()));
        } else if (kind == "remove") {
            remove_code(QString::fromStdString(op.at(1).get<std::string>()));
        } else if (kind == "state") {
            set_aggregation_state(op.at(1));
        } else if (kind == "delta") {
            if (_state != State::Snapshot) {
                if (error)
                    *error = QStringLiteral("изменение состояния агрегации без состояния");
                return false;
            }
            return _snapshot.apply_change(op.at(1), error);
        } else if (kind == "reporting" || kind == "reported") {
            // A copy, because op is const and "done" is set below.
            Json mark = op.at(1);
            if (!mark.is_object()) {
                if (error)
                    *error = QStringLiteral("отметка об отчетах не является объектом");
                return false;
            }
            // The kind decides, whatever the value itself says, so report_mark later finds a
            // boolean here.
            mark["done"] = kind == "reported";
            // A later mark replaces the earlier one in its place, so "reporting" followed by
            // "reported" leaves one member, the finished one. Its other fields are not checked
            // until report_mark reads them.
            const auto it = _members.find(kReport);
            if (it != _members.end())
                *it = std::move(mark);
            else
                JournalJson::push_member(_members, kReport, std::move(mark));
        } else {
            if (error)
                *error = QStringLiteral("неизвестная запись: %1").arg(QString::fromStdString(kind));
            return false;
        }
        return true;
    } catch (const std::exception &ex) {
        if (error)
            *error = QString::fromStdString(ex.what());
        return false;
    }
}

JournalDocument::Json JournalDocument::add_op(const QString &code)
{
    return Json::array({"add", code.toStdString()});
}

JournalDocument::Json JournalDocument::remove_op(const QString &code)
{
    return Json::array({"remove", code.toStdString()});
}

QString JournalDocument::timestamp(qint64 microseconds_since_epoch)
{
    // The second modulo keeps the fraction from going negative before 1970: -1 gives 999999, and
    // the whole part below becomes -1000 ms, the second before.
    const qint64 fraction = ((microseconds_since_epoch % 1000000) + 1000000) % 1000000;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(
        (microseconds_since_epoch - fraction) / 1000, Qt::LocalTime);
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Padded to six digits, since 42 microseconds must read .000042 and not .42.
    if (fraction != 0)
        text += QStringLiteral(".%1").arg(fraction, 6, 10, QLatin1Char('0'));
    return text;
}

QString JournalDocument::now()
{
    using namespace std::chrono;
    return timestamp(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

void JournalDocument::_index_codes()
{
    // Cleared first, or codes of a replaced list would still be found. Each occurrence is added,
    // so a code listed twice is added twice.
    _code_counts.clear();
    for (const QStringList &chunk : _codes) {
        for (const QString &code : chunk)
            _code_counts.add(code);
    }
}
