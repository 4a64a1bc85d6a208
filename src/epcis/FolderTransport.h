// SPDX-License-Identifier: MIT
#pragma once

#include <QThread>

#include "epcis/DocumentTransport.h"

class FolderWriter;

// Delivers documents as files into a folder, for a site whose system collects
// files or a line without a network: each document is written beside its
// place as "<name>.tmp", flushed and renamed, so a collector never sees half
// a file. The folder may be a network share that hangs: the writing runs on a
// thread of its own, so the feed never waits for it.
class FolderTransport : public DocumentTransport
{
    Q_OBJECT
public:
    explicit FolderTransport(const QString &folder, QObject *parent = nullptr);
    ~FolderTransport() override;

    void send(const QString &name, const QByteArray &document) override;
    QString destination() const override;

Q_SIGNALS:
    void _write(const QString &name, const QByteArray &document);

private:
    QString _folder;
    QThread *_thread = nullptr;
    FolderWriter *_writer = nullptr; // lives on _thread
};
