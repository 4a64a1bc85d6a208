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

    virtual void send(const QString &name, const QByteArray &document) = 0;
    // Where the documents go, for the event log (never with a secret).
    virtual QString destination() const = 0;

Q_SIGNALS:
    // The destination has the document.
    void delivered(const QString &name);
    // The destination will never take it as it is: set it aside.
    void refused(const QString &name, const QString &reason, const QByteArray &answer);
    // Not delivered this time (destination away, busy, misconfigured): try again later.
    void failed(const QString &name, const QString &reason);
};
