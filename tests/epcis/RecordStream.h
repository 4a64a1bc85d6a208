// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "journal/JournalStore.h"

// The journal's records of a batch, built as the station writes them, for the
// feed's tests.
namespace RecordStream {

using Json = nlohmann::ordered_json;
using Record = JournalStore::Record;

// Marking codes as a camera sends them (verification tail after the
// separator) and SSCC box codes; the tests name them by their short names.
inline QString code(const QString &serial)
{
    return "0104607012345677" "21" + serial + QChar(0x1d) + "93Ab1x";
}
const QString A = "146000000000000012";
const QString B = "146000000000000029";
const QString C = "146000000000000036";

// The journal's records of a batch, as the station writes them: each
// accepted code is an "add" followed by the box change it made.
struct Stream
{
    std::vector<Record> records;
    qint64 time_ms = 1767225600000; // 2026-01-01T00:00:00Z
    int n = 3;

    void push(Json op)
    {
        Record record;
        record.number = records.size() + 1;
        record.utc_ms = (time_ms += 250);
        record.utc_offset_min = 180;
        record.op = std::move(op);
        records.push_back(std::move(record));
    }
    void add(const QString &c) { push(Json::array({"add", c.toStdString()})); }
    void remove(const QString &c) { push(Json::array({"remove", c.toStdString()})); }
    // A box change: the current box after it and what happened to the boxes.
    void boxes(const std::optional<QString> &current, Json changes = Json::array())
    {
        push(Json::array({"delta",
                          Json{{"p", "task.xlsx"},
                               {"c", current ? Json(current->toStdString()) : Json(nullptr)},
                               {"s", 0},
                               {"u", 0},
                               {"t", 0},
                               {"n", n},
                               {"at", "2026-01-01T03:00:00"},
                               {"m", std::move(changes)}}}));
    }
    static Json plus(const QString &box, const QString &c)
    {
        return Json::array({"+", box.toStdString(), Json::array({c.toStdString()})});
    }
    static Json set(const QString &box, const QStringList &codes = {})
    {
        Json list = Json::array();
        for (const QString &c : codes)
            list.push_back(c.toStdString());
        return Json::array({"=", box.toStdString(), list});
    }
    static Json gone(const QString &box) { return Json::array({"-", box.toStdString()}); }

    // A code into the current box; the box that it fills is left for `next`.
    void pack(const QString &c, const QString &box, int filled, const QString &next)
    {
        add(c);
        if (filled < n)
            boxes(box, Json::array({plus(box, c)}));
        else
            boxes(next, Json::array({plus(box, c), set(next)}));
    }
};

// The batch's codes after the first `count` records, as its journal holds them.
inline QStringList codes_after(const Stream &stream, size_t count)
{
    QStringList codes;
    for (size_t i = 0; i < count && i < stream.records.size(); ++i) {
        const Json &op = stream.records[i].op;
        const QString code = QString::fromStdString(op.at(1).is_string() ? op.at(1).get<std::string>() : "");
        if (op.at(0) == "add")
            codes << code;
        else if (op.at(0) == "remove")
            codes.removeOne(code);
    }
    return codes;
}

// The box state a new journal begins with: the first box, empty and current.
inline Json first_box_state(const QString &box, int n)
{
    return Json{{"aggregation_file_path", "task.xlsx"},
                {"aggregation_mapping", Json{{box.toStdString(), Json::array()}}},
                {"current_aggregation_code", box.toStdString()},
                {"scanned_in_current_aggregation", 0},
                {"used_codes_count", 0},
                {"total_codes_count", 3},
                {"codes_per_aggregation", n},
                {"saved_at", "2026-01-01T03:00:00"}};
}

// Boxes of three: A filled by S1-S3, B by S4-S6 (one code of them not
// exported), C gets S7; then S7 is removed by hand and box A as a whole.
inline Stream batch_with_removals()
{
    Stream s;
    s.pack(code("S1"), A, 1, B);
    s.pack(code("S2"), A, 2, B);
    s.pack(code("S3"), A, 3, B);
    s.pack(code("S4"), B, 1, C);
    s.pack("НЕ-GS1-КОД", B, 2, C);
    s.pack(code("S6"), B, 3, C);
    s.pack(code("S7"), C, 1, C);
    s.remove(code("S7"));
    s.boxes(C);
    for (const char *serial : {"S1", "S2", "S3"}) {
        s.remove(code(serial));
        s.boxes(C);
    }
    s.boxes(C, Json::array({Stream::gone(A)}));
    return s;
}

} // namespace RecordStream
