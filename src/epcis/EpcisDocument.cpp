// SPDX-License-Identifier: MIT
#include "epcis/EpcisDocument.h"

#include <QDateTime>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Turns feed events into EPCIS JSON text and reads that text back to count, cut or shorten it.
// to_bytes() builds an object per event, wraps the list in the envelope and serialises it; the
// functions given stored bytes parse them afresh, go to epcisBody.eventList and write any
// resulting document through the same bytes_of(). No state is kept between calls. In those
// functions a parse error or a missing key becomes a return value, not an exception.
const char kContext[] = "https://ref.gs1.org/standards/epcis/2.0.0/epcis-context.jsonld";

std::string utf8(const QString &text)
{
    return text.toStdString();
}

Json uri_list(const QStringList &uris)
{
    Json list = Json::array();
    for (const QString &uri : uris)
        list.push_back(utf8(uri));
    return list;
}

// The kind comes down to two independent choices: object_event picks the type and its identifier
// fields, adds picks the action. Unpacking has both false and becomes an AggregationEvent with
// DELETE. Keys are written in the order assigned.
Json event_json(const EpcisEvent &event)
{
    using Kind = EpcisEvent::Kind;
    const bool object_event = event.kind == Kind::Commissioning || event.kind == Kind::Decommissioning;
    const bool adds = event.kind == Kind::Commissioning || event.kind == Kind::Packing;
    Json json = Json::object();
    json["type"] = object_event ? "ObjectEvent" : "AggregationEvent";
    json["eventTime"] = utf8(EpcisDocument::event_time(event.time_ms, event.utc_offset_minutes));
    json["eventTimeZoneOffset"] = utf8(EpcisDocument::time_zone_offset(event.utc_offset_minutes));
    json["eventID"] = utf8(event.event_id);
    if (object_event) {
        json["epcList"] = uri_list(event.epcs);
    } else {
        json["parentID"] = utf8(event.parent);
        json["childEPCs"] = uri_list(event.epcs);
    }
    json["action"] = adds ? "ADD" : "DELETE";
    switch (event.kind) {
    case Kind::Commissioning:
        json["bizStep"] = "commissioning";
        json["disposition"] = "active";
        break;
    case Kind::Decommissioning:
        json["bizStep"] = "decommissioning";
        json["disposition"] = "inactive";
        break;
    case Kind::Packing:
        json["bizStep"] = "packing";
        break;
    case Kind::Unpacking:
        json["bizStep"] = "unpacking";
        break;
    }
    if (!event.read_point.isEmpty())
        json["readPoint"] = Json{{"id", utf8(event.read_point)}};
    if (!event.biz_location.isEmpty())
        json["bizLocation"] = Json{{"id", utf8(event.biz_location)}};
    // The block appears only when it has something in it: a lot without an expiry gives the lot
    // number alone, and with neither the key is left out.
    if (event.kind == Kind::Commissioning && (!event.lot.isEmpty() || !event.expiry.isEmpty())) {
        Json ilmd = Json::object();
        if (!event.lot.isEmpty())
            ilmd["cbvmda:lotNumber"] = utf8(event.lot);
        if (!event.expiry.isEmpty())
            ilmd["cbvmda:itemExpirationDate"] = utf8(event.expiry);
        json["ilmd"] = std::move(ilmd);
    }
    return json;
}

Json document_json(Json events, qint64 created_ms)
{
    const QString created = QDateTime::fromMSecsSinceEpoch(created_ms, Qt::UTC).toString(Qt::ISODateWithMs);
    return Json{{"@context", Json::array({kContext})},
                {"type", "EPCISDocument"},
                {"schemaVersion", "2.0"},
                {"creationDate", utf8(created)},
                {"epcisBody", Json{{"eventList", std::move(events)}}}};
}

QByteArray bytes_of(const Json &document)
{
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw, and
    // to_bytes() has no catch.
    const std::string text = document.dump(1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QString EpcisDocument::time_zone_offset(int minutes)
{
    // The sign is written separately, so the division works on the magnitude: -210 gives 3 and 30,
    // hence "-03:30", not a minus in both fields.
    const int magnitude = qAbs(minutes);
    return QStringLiteral("%1%2:%3")
        .arg(minutes < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
        .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

QString EpcisDocument::event_time(qint64 time_ms, int utc_offset_minutes)
{
    // The instant is moved by the offset but still labelled UTC, so the wall clock at the event is
    // printed whatever zone the computer is in: 11:30:05.123 UTC with 180 minutes prints as
    // 14:30:05.123, followed by +03:00.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(time_ms, Qt::UTC).addSecs(utc_offset_minutes * 60);
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + time_zone_offset(utc_offset_minutes);
}

QByteArray EpcisDocument::to_bytes(const std::vector<EpcisEvent> &events, qint64 created_ms)
{
    Json list = Json::array();
    for (const EpcisEvent &event : events)
        list.push_back(event_json(event));
    return bytes_of(document_json(std::move(list), created_ms));
}

int EpcisDocument::event_count(const QByteArray &document)
{
    try {
        const Json json = Json::parse(document.constData(), document.constData() + document.size());
        return static_cast<int>(json.at("epcisBody").at("eventList").size());
    } catch (const std::exception &) {
        // Keeps broken bytes apart from a document with an empty list, which counts 0.
        return -1;
    }
}

QList<QByteArray> EpcisDocument::split(const QByteArray &document, int max_events)
{
    QList<QByteArray> parts;
    try {
        Json json = Json::parse(document.constData(), document.constData() + document.size());
        // A copy, since the loop overwrites eventList in json and reuses the rest as the envelope;
        // the parts thus share the original's context and creation date.
        const Json events = json.at("epcisBody").at("eventList");
        // At least 1, or a limit of 0 would leave `from` standing still and the loop would not
        // end. Five events with a limit of 2 give parts of 2, 2 and 1.
        const size_t step = static_cast<size_t>(qMax(1, max_events));
        for (size_t from = 0; from < events.size(); from += step) {
            Json part = Json::array();
            for (size_t i = from; i < events.size() && i < from + step; ++i)
                part.push_back(events[i]);
            json["epcisBody"]["eventList"] = std::move(part);
            parts.append(bytes_of(json));
        }
    } catch (const std::exception &) {
        parts.clear();
    }
    return parts;
}

QByteArray EpcisDocument::tail(const QByteArray &document, int from)
{
    try {
        Json json = Json::parse(document.constData(), document.constData() + document.size());
        Json &events = json.at("epcisBody").at("eventList");
        // Of 5 events, from = 3 leaves the last two and from = 5 gives empty bytes. The check also
        // keeps erase() within the list.
        if (from < 0 || size_t(from) >= events.size())
            return QByteArray();
        events.erase(events.begin(), events.begin() + from);
        return bytes_of(json);
    } catch (const std::exception &) {
        return QByteArray();
    }
}

qint64 EpcisDocument::commissioned_codes(const QByteArray &document)
{
    try {
        const Json json = Json::parse(document.constData(), document.constData() + document.size());
        qint64 codes = 0;
        // Codes are counted, not events: one commissioning event with 50 entries in epcList adds
        // 50.
        for (const Json &event : json.at("epcisBody").at("eventList"))
            if (event.value("bizStep", std::string()) == "commissioning" && event.contains("epcList"))
                codes += qint64(event.at("epcList").size());
        return codes;
    } catch (const std::exception &) {
        return 0;
    }
}
