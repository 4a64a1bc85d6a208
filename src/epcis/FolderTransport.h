// SPDX-License-Identifier: MIT
#pragma once

#include <QThread>
#include <QTimer>

#include "epcis/DocumentTransport.h"

class FolderWriter;

// Delivers documents as files into a folder, for a site whose system collects
// files or a line without a network: each document is written beside its
// place as "<name>.tmp", flushed and renamed, so a collector never sees half
// a file. The folder may be a network share that hangs: the writing runs on a
// thread of its own, so the feed never waits for it, and a write that has
// not ended within the timeout is a failure (tried again later; a write
// still hanging holds the next ones up behind it, each failing in turn, until
// the share answers).
class FolderTransport : public DocumentTransport
{
    Q_OBJECT
public:
    explicit FolderTransport(const QString &folder, int timeout_ms = 30000, QObject *parent = nullptr);
    ~FolderTransport() override;

    void send(const QString &name, const QByteArray &document, int first_event = 0) override;
    QString destination() const override;

Q_SIGNALS:
    void _write(quint64 ticket, const QString &name, const QByteArray &document);

private:
    QString _folder;
    int _timeout_ms = 30000;
    quint64 _ticket = 0; // the write whose result counts
    quint64 _last_ticket = 0;
    QString _name;
    QTimer *_timer = nullptr;
    QThread *_thread = nullptr;
    FolderWriter *_writer = nullptr; // lives on _thread
};
