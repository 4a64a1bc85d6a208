// SPDX-License-Identifier: MIT
#include "epcis/FolderTransport.h"

#include <QDir>

#include "base/DurableFile.h"

// Writes on the transport's own thread.
class FolderWriter : public QObject
{
    Q_OBJECT
public:
    explicit FolderWriter(const QString &folder) : _folder(folder) {}

    void write(const QString &name, const QByteArray &document)
    {
        QString error;
        bool ok = QDir().mkpath(_folder);
        if (!ok)
            error = QStringLiteral("папка недоступна: %1").arg(QDir::toNativeSeparators(_folder));
        ok = ok && DurableFile::write_atomic(QDir(_folder).filePath(name), document, &error);
        Q_EMIT written(name, ok, error);
    }

Q_SIGNALS:
    void written(const QString &name, bool ok, const QString &error);

private:
    QString _folder;
};

FolderTransport::FolderTransport(const QString &folder, QObject *parent)
    : DocumentTransport(parent), _folder(folder), _thread(new QThread)
{
    _thread->setObjectName(QStringLiteral("epcis-folder"));
    _writer = new FolderWriter(folder);
    _writer->moveToThread(_thread);
    connect(_thread, &QThread::finished, _writer, &QObject::deleteLater);
    connect(this, &FolderTransport::_write, _writer, &FolderWriter::write, Qt::QueuedConnection);
    connect(_writer, &FolderWriter::written, this, [this](const QString &name, bool ok, const QString &error) {
        if (ok)
            Q_EMIT delivered(name);
        else
            Q_EMIT failed(name, error);
    }, Qt::QueuedConnection);
    _thread->start();
}

FolderTransport::~FolderTransport()
{
    disconnect(_writer, nullptr, this, nullptr);
    _thread->quit();
    // A write into a share that hangs may never return, and the process must
    // still be able to end: such a thread is left to the system.
    if (_thread->wait(5000))
        delete _thread;
}

QString FolderTransport::destination() const
{
    return QDir::toNativeSeparators(_folder);
}

void FolderTransport::send(const QString &name, const QByteArray &document)
{
    Q_EMIT _write(name, document);
}

#include "FolderTransport.moc"
