// SPDX-License-Identifier: MIT
#include "journal/JournalRecordFormat.h"

#include <QCryptographicHash>
#include <array>

#include "journal/JournalJson.h"

namespace {

// Encodes journal changes as checksummed text lines and reads them back from logs that may be
// damaged. Both log formats share _frame, which checks one line's length and CRC and tells where
// the next line starts. parse_segment steps over bad lines and records where they stood, while
// parse_legacy stops at the first one. The headers tie a log to its journal: the current one by a
// hash of the journal's identity, the older one by the size and hash of the document's bytes.
const QByteArray kMagic = QByteArrayLiteral("TESSARIN-WAL 2 ");
// Unlike kMagic this has no trailing space; the places that use it add one.
const QByteArray kLegacyMagic = QByteArrayLiteral("TESSARIN-WAL 1");

bool read_entry(const QByteArray &payload, JournalEntry *entry)
{
    nlohmann::ordered_json value;
    if (!JournalJson::parse(payload, JournalJson::Mode::Strict, &value, nullptr))
        return false;
    // Types are checked before any get. An entry without ops is refused because it would cover no
    // number: last() would be first - 1.
    if (!value.is_array() || value.size() != 4 || !value[0].is_number_unsigned() || !value[1].is_number_integer()
        || !value[2].is_number_integer() || !value[3].is_array() || value[3].empty())
        return false;
    const quint64 first = value[0].get<quint64>();
    const qint64 offset = value[2].get<qint64>();
    // Numbers count from 1, and the last one of the entry must not wrap.
    if (first == 0 || first > (quint64(1) << 62) || offset < -24 * 60 || offset > 24 * 60)
        return false;
    entry->first = first;
    entry->utc_ms = value[1].get<qint64>();
    entry->utc_offset_min = static_cast<int>(offset);
    entry->ops = std::move(value[3]);
    return true;
}

} // namespace

// The common reflected CRC-32, as in zlib: it starts from all ones and is inverted at the end, so
// "123456789" gives cbf43926 and empty input gives 0. Any change here makes existing logs fail
// their checks.
quint32 JournalRecordFormat::crc32(const QByteArray &bytes)
{
    // Built once, on the first call; C++ makes the initialisation of a local static thread-safe.
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : bytes)
        crc = table[(crc ^ static_cast<quint8>(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

QByteArray JournalRecordFormat::identity_hash(const QString &journal_identity)
{
    return QCryptographicHash::hash(journal_identity.toUtf8(), QCryptographicHash::Sha1).toHex();
}

QByteArray JournalRecordFormat::segment_header(const QString &journal_identity)
{
    // The hash is hex text, so the first line feed in a segment is the one that ends its header;
    // parse_segment depends on that.
    return kMagic + identity_hash(journal_identity) + '\n';
}

QByteArray JournalRecordFormat::encode(const JournalEntry &entry)
{
    // dump() without an indent writes one line and escapes line feeds inside strings, which keeps
    // an entry on a single line. First number 7, time 1000, offset 180 and ops ["x"] give
    // [7,1000,180,["x"]], so the line starts with length 18.
    const QByteArray payload = QByteArray::fromStdString(
        Json::array({entry.first, entry.utc_ms, entry.utc_offset_min, entry.ops}).dump());
    return QByteArray::number(payload.size()) + ' '
        + QByteArray::number(crc32(payload), 16).rightJustified(8, '0') + ' ' + payload + '\n';
}

bool JournalRecordFormat::_frame(const QByteArray &bytes, qsizetype pos, QByteArray *payload, qsizetype *next)
{
    // Sets the way on for a failed line first: just past the next line feed, or -1 if there is
    // none. Success replaces it with the end of the payload.
    const qsizetype line_end = bytes.indexOf('\n', pos);
    *next = line_end < 0 ? -1 : line_end + 1;
    const qsizetype space1 = bytes.indexOf(' ', pos);
    const qsizetype space2 = space1 < 0 ? -1 : bytes.indexOf(' ', space1 + 1);
    if (space2 < 0)
        return false;
    bool ok_len = false;
    bool ok_crc = false;
    // The payload needs `length` bytes plus its line feed after space2. In 30 bytes with space2 at
    // 11, at most 17 fit, which puts the line feed at index 29, the last byte.
    const qint64 length = bytes.mid(pos, space1 - pos).toLongLong(&ok_len);
    const quint32 crc = bytes.mid(space1 + 1, space2 - space1 - 1).toUInt(&ok_crc, 16);
    // Compared with what is left rather than added to the position: a damaged
    // length may hold any number up to 2^63-1.
    if (!ok_len || !ok_crc || length < 0 || length > bytes.size() - (space2 + 2)
        || bytes.at(space2 + 1 + length) != '\n')
        return false;
    *payload = bytes.mid(space2 + 1, length);
    // By now *payload is already filled, so callers may use it only when the result is true.
    if (crc32(*payload) != crc)
        return false;
    *next = space2 + 1 + length + 1;
    return true;
}

JournalRecordFormat::Segment JournalRecordFormat::parse_segment(const QByteArray &bytes)
{
    Segment segment;
    const qsizetype header_end = bytes.indexOf('\n');
    // Without the magic or a complete header line, the returned segment is empty and has_header
    // stays false.
    if (!bytes.startsWith(kMagic) || header_end < 0)
        return segment;
    segment.has_header = true;
    segment.identity_hash = bytes.mid(kMagic.size(), header_end - kMagic.size());
    qsizetype pos = header_end + 1;
    int bad_since_sound = 0;
    // A zero byte where a line should start marks the unused space of the segment. Each pass moves
    // pos forward or sets it to -1, so the loop ends.
    while (pos >= 0 && pos < bytes.size() && bytes.at(pos) != '\0') {
        QByteArray payload;
        qsizetype next = -1;
        JournalEntry entry;
        // A line with a correct checksum whose JSON is not a valid entry counts as bad too.
        if (_frame(bytes, pos, &payload, &next) && read_entry(payload, &entry)) {
            // A whole run of bad lines leaves one mark. Sound 1, two bad lines, sound 5 and a last
            // bad line give damaged_before {5} and a torn tail.
            if (bad_since_sound > 0)
                segment.damaged_before.push_back(entry.first);
            bad_since_sound = 0;
            segment.entries.push_back(std::move(entry));
        } else {
            ++bad_since_sound;
        }
        pos = next;
    }
    segment.torn_tail = bad_since_sound > 0;
    return segment;
}

QByteArray JournalRecordFormat::legacy_header(const QByteArray &document_bytes)
{
    return kLegacyMagic + ' ' + QByteArray::number(document_bytes.size()) + ' '
        + QCryptographicHash::hash(document_bytes, QCryptographicHash::Sha1).toHex() + '\n';
}

bool JournalRecordFormat::is_legacy(const QByteArray &bytes)
{
    // The added space keeps a longer version number that also begins with 1 from matching.
    return bytes.startsWith(kLegacyMagic + ' ');
}

std::vector<JournalRecordFormat::Json> JournalRecordFormat::parse_legacy(const QByteArray &bytes,
                                                                         const QByteArray &document_bytes,
                                                                         bool *names_document)
{
    std::vector<Json> entries;
    // The expected header is computed from the document and compared as bytes, so the old header
    // needs no parsing. *names_document tells a matching log without entries from one that belongs
    // to another document.
    const QByteArray header = legacy_header(document_bytes);
    *names_document = bytes.startsWith(header);
    if (!*names_document)
        return entries;
    // The first version stopped at the first entry that was not sound: what
    // followed it was never acknowledged.
    qsizetype pos = header.size();
    while (pos >= 0 && pos < bytes.size()) {
        QByteArray payload;
        qsizetype next = -1;
        if (!_frame(bytes, pos, &payload, &next))
            break;
        Json ops;
        // The payload here is the bare op array, without number or time, so read_entry does not
        // apply.
        if (!JournalJson::parse(payload, JournalJson::Mode::Strict, &ops, nullptr) || !ops.is_array())
            break;
        entries.push_back(std::move(ops));
        pos = next;
    }
    return entries;
}
