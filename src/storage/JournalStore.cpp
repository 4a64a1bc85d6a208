// SPDX-License-Identifier: MIT
#include "storage/JournalStore.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>

#include "app/Console.h"

namespace {

const QByteArray kMagic = QByteArrayLiteral("TESSARIN-WAL 1");
constexpr qint64 kMinimumLogBeforeRewrite = 64 * 1024;

quint32 crc32(const QByteArray &bytes)
{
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

QByteArray header_for(const QByteArray &document_bytes)
{
    return kMagic + ' ' + QByteArray::number(document_bytes.size()) + ' '
        + QCryptographicHash::hash(document_bytes, QCryptographicHash::Sha1).toHex() + '\n';
}

QByteArray record_for(const QByteArray &payload)
{
    return QByteArray::number(payload.size()) + ' '
        + QByteArray::number(crc32(payload), 16).rightJustified(8, '0') + ' ' + payload + '\n';
}

bool read_file(const QString &path, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

QString JournalStore::side_log_path(const QString &document_path)
{
    return document_path + QStringLiteral(".wal");
}

bool JournalStore::load(const QString &path, JournalJson::Mode mode, QString *error, bool *salvaged)
{
    close();
    QByteArray bytes;
    if (!read_file(path, &bytes, error))
        return false;
    JournalDocument document;
    QString strict_error;
    bool was_salvaged = false;
    if (!JournalDocument::from_bytes(bytes, JournalJson::Mode::Strict, &document, &strict_error)) {
        if (mode == JournalJson::Mode::Strict
            || !JournalDocument::from_bytes(bytes, JournalJson::Mode::Salvage, &document, nullptr)) {
            if (error)
                *error = strict_error;
            return false;
        }
        was_salvaged = true;
        if (error)
            *error = strict_error;
    }
    if (salvaged)
        *salvaged = was_salvaged;
    _document = std::move(document);
    _path = path;
    _open = true;
    _document_size = bytes.size();
    _needs_full_write = was_salvaged;
    _replay(bytes);
    _take_stamps();
    return true;
}

void JournalStore::_replay(const QByteArray &document_bytes)
{
    _log_size = 0;
    QByteArray log;
    if (!QFile::exists(side_log_path(_path)) || !read_file(side_log_path(_path), &log, nullptr)) {
        _needs_full_write = true;
        return;
    }
    const QByteArray header = header_for(document_bytes);
    if (!log.startsWith(header)) {
        // Another document's side log: what it holds is already in that
        // document or was never acknowledged. The next write replaces it.
        _needs_full_write = true;
        return;
    }
    qsizetype pos = header.size();
    int applied = 0;
    while (pos < log.size()) {
        const qsizetype space1 = log.indexOf(' ', pos);
        const qsizetype space2 = space1 < 0 ? -1 : log.indexOf(' ', space1 + 1);
        bool ok_len = false;
        bool ok_crc = false;
        const qsizetype length = space1 < 0 ? 0 : log.mid(pos, space1 - pos).toLongLong(&ok_len);
        const quint32 crc = space2 < 0 ? 0 : log.mid(space1 + 1, space2 - space1 - 1).toUInt(&ok_crc, 16);
        // The length is compared with what is left rather than added to the
        // position: a damaged length field may hold any number up to 2^63-1.
        if (!ok_len || !ok_crc || length < 0 || length > log.size() - (space2 + 2)
            || log.at(space2 + 1 + length) != '\n')
            break;
        const QByteArray payload = log.mid(space2 + 1, length);
        if (crc32(payload) != crc)
            break;
        Json ops;
        if (!JournalJson::parse(payload, JournalJson::Mode::Strict, &ops, nullptr) || !ops.is_array())
            break;
        QString op_error;
        bool ok = true;
        for (const Json &op : ops)
            ok = ok && _document.apply(op, &op_error);
        if (!ok) {
            Console::print(QStringLiteral("Ошибка восстановления изменений бекапа: %1").arg(op_error));
            break;
        }
        ++applied;
        pos = space2 + 1 + length + 1;
    }
    _log_size = pos;
    // A torn last record (the write that a crash interrupted) is cut off by
    // the next full write; records must not follow it.
    if (pos < log.size())
        _needs_full_write = true;
}

bool JournalStore::replace(const QString &path, JournalDocument document, QString *error)
{
    close();
    _document = std::move(document);
    _path = path;
    _open = true;
    if (!compact(error)) {
        close();
        return false;
    }
    return true;
}

bool JournalStore::compact(QString *error)
{
    const QByteArray bytes = _document.to_bytes();
    if (!DurableFile::write_atomic(_path, bytes, error))
        return false;
    // Until the new header is in place the old side log still names the old
    // document, so a crash here replays nothing onto the new one.
    if (!_write_side_log_header(bytes, error))
        return false;
    _document_size = bytes.size();
    _needs_full_write = false;
    _take_stamps();
    return true;
}

bool JournalStore::_write_side_log_header(const QByteArray &document_bytes, QString *error)
{
    const QByteArray header = header_for(document_bytes);
    if (!DurableFile::write_atomic(side_log_path(_path), header, error))
        return false;
    _log_size = header.size();
    return true;
}

bool JournalStore::unchanged_on_disk() const
{
    return _open && DurableFile::stamp(_path) == _document_stamp
        && DurableFile::stamp(side_log_path(_path)) == _log_stamp;
}

bool JournalStore::commit(const Json &ops, QString *error)
{
    if (!_open) {
        if (error)
            *error = QStringLiteral("бекап не открыт");
        return false;
    }
    if (ops.empty())
        return true;
    if (_needs_full_write || _log_size > std::max(_document_size, kMinimumLogBeforeRewrite))
        return compact(error);
    const QByteArray record = record_for(QByteArray::fromStdString(ops.dump()));
    if (!DurableFile::append(side_log_path(_path), record, error)) {
        // The side log may now end in a partial record; only a full write
        // makes the journal whole again.
        _needs_full_write = true;
        return false;
    }
    _log_size += record.size();
    _log_stamp = DurableFile::stamp(side_log_path(_path));
    return true;
}

bool JournalStore::finish(QString *error)
{
    const QByteArray bytes = _document.to_bytes();
    const bool written = DurableFile::write_atomic(_path, bytes, error);
    if (written) {
        // The side log names the old document now, so it is dead either way.
        QFile::remove(side_log_path(_path));
        DurableFile::sync_folder(QFileInfo(_path).absolutePath());
    }
    close();
    return written;
}

void JournalStore::close()
{
    _open = false;
    _path.clear();
    _document = JournalDocument();
    _document_size = 0;
    _log_size = 0;
    _needs_full_write = false;
    _document_stamp = {};
    _log_stamp = {};
}

void JournalStore::_take_stamps()
{
    _document_stamp = DurableFile::stamp(_path);
    _log_stamp = DurableFile::stamp(side_log_path(_path));
}
