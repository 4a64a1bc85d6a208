// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// Takes one capture document at a time to its destination and says how it
// went, exactly once per send(), from the thread that owns it.
class DocumentTransport : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Sends the document from its event `first_event` on (the events before
    // it were captured by an earlier send, see progress()).
    virtual void send(const QString &name, const QByteArray &document, int first_event = 0) = 0;
    // Where the documents go, for the event log (never with a secret).
    virtual QString destination() const = 0;

Q_SIGNALS:
    // The destination has the document.
    void delivered(const QString &name);
    // The destination has the document's first `events` events, and the rest
    // is still to go: a send that fails after this resumes from there.
    void progress(const QString &name, int events);
    // The destination will never take it as it is: set it aside.
    void refused(const QString &name, const QString &reason, const QByteArray &answer);
    // The destination will never take these events of the document (a
    // document of them, with its answer); the rest goes on. Said before the
    // progress() that counts them as done.
    void part_refused(const QString &name, const QByteArray &events, const QString &reason,
                      const QByteArray &answer);
    // The destination answered with an internal error of its own (HTTP 500),
    // said before the failed() of the same send: a document that gets it
    // every time may be what the destination cannot digest.
    void server_fault(const QString &name);
    // Not delivered this time (destination away, busy, misconfigured): try again later.
    void failed(const QString &name, const QString &reason);
};
