// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <vector>

// One change committed to a journal: its ops ("add", "remove", "state",
// "delta", "reporting", "reported"), numbered one after another from `first`
// within the journal, and the wall-clock moment the window made the change.
struct JournalEntry
{
    using Json = nlohmann::ordered_json;

    quint64 first = 0;
    qint64 utc_ms = 0;
    int utc_offset_min = 0;
    Json ops = Json::array();

    quint64 last() const { return ops.empty() ? first - 1 : first + ops.size() - 1; }
};

// The bytes of the journal's side log.
//
// A segment starts with a header line that names the journal it belongs to
// (a hash of the journal's identity), then one line per entry:
// "<length> <crc32> <payload>\n", the payload being the JSON array
// [first, utc_ms, utc_offset_min, [ops...]]. JSON never holds a raw line
// feed, so a damaged line can be stepped over: reading goes on at the next
// line feed. Zeros follow the last entry (the segment is made ahead).
//
// Segments of the first version, "TESSARIN-WAL 1 <size> <sha1>", named the
// exact document they continued and held unnumbered entries; they are still
// read, never written.
class JournalRecordFormat
{
public:
    using Json = nlohmann::ordered_json;

    static QByteArray segment_header(const QString &journal_identity);
    static QByteArray encode(const JournalEntry &entry);

    struct Segment
    {
        bool has_header = false;   // a header of this version, whoever's
        QByteArray identity_hash;  // from the header
        std::vector<JournalEntry> entries;
        // Lines that were not whole, sound entries: those after the last
        // sound entry (a write a crash cut short, the zeros of a segment made
        // ahead) are the tail; for every run of them before a sound entry,
        // that entry's first number (damage, if the entry is still needed;
        // else what is left of an older use of the segment).
        std::vector<quint64> damaged_before;
        bool torn_tail = false;
    };
    static Segment parse_segment(const QByteArray &bytes);
    static QByteArray identity_hash(const QString &journal_identity);

    // First version: the header for a document's bytes, and its entries as
    // op arrays in order, up to the first one that is not sound.
    static QByteArray legacy_header(const QByteArray &document_bytes);
    static bool is_legacy(const QByteArray &bytes);
    static std::vector<Json> parse_legacy(const QByteArray &bytes, const QByteArray &document_bytes,
                                          bool *names_document);

    static quint32 crc32(const QByteArray &bytes);

private:
    // One framed line at `pos`; false when it is not whole and sound. `next`
    // is where the following line starts either way (-1: nothing follows).
    static bool _frame(const QByteArray &bytes, qsizetype pos, QByteArray *payload, qsizetype *next);
};
