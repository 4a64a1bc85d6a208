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

    void write(quint64 ticket, const QString &name, const QByteArray &document)
    {
        QString error;
        bool ok = QDir().mkpath(_folder);
        if (!ok)
            error = QStringLiteral("папка недоступна: %1").arg(QDir::toNativeSeparators(_folder));
        ok = ok && DurableFile::write_atomic(QDir(_folder).filePath(name), document, &error);
        Q_EMIT written(ticket, name, ok, error);
    }

Q_SIGNALS:
    void written(quint64 ticket, const QString &name, bool ok, const QString &error);

private:
    QString _folder;
};

FolderTransport::FolderTransport(const QString &folder, int timeout_ms, QObject *parent)
    : DocumentTransport(parent), _folder(folder), _timeout_ms(timeout_ms), _timer(new QTimer(this)),
      _thread(new QThread)
{
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, [this] {
        const quint64 ticket = _ticket;
        _ticket = 0; // its result, should it ever come, no longer counts
        if (ticket != 0)
            Q_EMIT failed(_name, QStringLiteral("папка не отвечает за %1 с: %2")
                                     .arg(_timeout_ms / 1000.0)
                                     .arg(QDir::toNativeSeparators(_folder)));
    });
    _thread->setObjectName(QStringLiteral("epcis-folder"));
    _writer = new FolderWriter(folder);
    _writer->moveToThread(_thread);
    connect(_thread, &QThread::finished, _writer, &QObject::deleteLater);
    connect(this, &FolderTransport::_write, _writer, &FolderWriter::write, Qt::QueuedConnection);
    connect(_writer, &FolderWriter::written, this,
            [this](quint64 ticket, const QString &name, bool ok, const QString &error) {
                if (ticket != _ticket)
                    return;
                _ticket = 0;
                _timer->stop();
                if (ok)
                    Q_EMIT delivered(name);
                else
                    Q_EMIT failed(name, error);
            },
            Qt::QueuedConnection);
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

void FolderTransport::send(const QString &name, const QByteArray &document, int first_event)
{
    // A file is written whole or not at all: there is never a part to resume from.
    Q_UNUSED(first_event);
    _ticket = ++_last_ticket;
    _name = name;
    _timer->start(_timeout_ms);
    Q_EMIT _write(_ticket, name, document);
}

#include "FolderTransport.moc"
