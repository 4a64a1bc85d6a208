// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <vector>

#include "epcis/EpcisEvent.h"

// An EPCIS 2.0 capture document in JSON-LD: the events of one outbox entry.
class EpcisDocument
{
public:
    // The document as it is stored and sent, created at the given moment.
    static QByteArray to_bytes(const std::vector<EpcisEvent> &events, qint64 created_ms);

    // The number of events of a stored document; -1 when it is no document.
    static int event_count(const QByteArray &document);
    // The same document cut into documents of at most `max_events` events
    // each, in order, for a receiver that takes no more at once. Empty when
    // the bytes are no document.
    static QList<QByteArray> split(const QByteArray &document, int max_events);
    // The codes the document's commissioning events name (0 when it is no document).
    static qint64 commissioned_codes(const QByteArray &document);
    // The same document without its first `from` events; empty when the
    // bytes are no document or it has no more events.
    static QByteArray tail(const QByteArray &document, int from);

    // "2026-03-05T14:30:05.123+03:00" and "+03:00".
    static QString event_time(qint64 time_ms, int utc_offset_minutes);
    static QString time_zone_offset(int utc_offset_minutes);
};
