// SPDX-License-Identifier: MIT
#include "storage/JournalStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "storage/Console.h"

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

struct JournalStore::PendingRewrite
{
    struct Written
    {
        bool ok = false;
        QString error;
        qint64 document_size = 0;
        qint64 header_size = 0;
    };
    std::future<Written> written;
    quint64 number = 0;
    QString temp_path;
    QString next_log_path;
    // The records made durable in the side log since the copy was taken;
    // they go to the next side log before the new document takes over.
    QByteArray records;
};

JournalStore::JournalStore() : _fold_timer(std::make_unique<QTimer>())
{
    _fold_timer->setSingleShot(true);
    _fold_timer->callOnTimeout([this] { _on_fold_due(); });
}

JournalStore::~JournalStore()
{
    _drop_rewrite();
}

QString JournalStore::side_log_path(const QString &document_path)
{
    return document_path + QStringLiteral(".wal");
}

QString JournalStore::next_side_log_path(const QString &document_path)
{
    return document_path + QStringLiteral(".wal.next");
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
    if (!_replay(bytes, side_log_path(path))) {
        // A crash between moving a rewritten document into place and moving
        // its next side log after it: the changes since are in the latter.
        // The next write puts the pair back in order.
        _replay(bytes, next_side_log_path(path));
        _needs_full_write = true;
    }
    _take_stamps();
    return true;
}

bool JournalStore::_replay(const QByteArray &document_bytes, const QString &log_path)
{
    _log_size = 0;
    QByteArray log;
    if (!QFile::exists(log_path) || !read_file(log_path, &log, nullptr)) {
        _needs_full_write = true;
        return false;
    }
    const QByteArray header = header_for(document_bytes);
    if (!log.startsWith(header)) {
        // Another document's side log: what it holds is already in that
        // document or was never acknowledged. The next write replaces it.
        _needs_full_write = true;
        return false;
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
    _unfolded = applied > 0;
    // A torn last record (the write that a crash interrupted) is cut off by
    // the next full write; records must not follow it.
    if (pos < log.size())
        _needs_full_write = true;
    return true;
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
    _drop_rewrite();
    const QByteArray bytes = _document.to_bytes();
    if (!DurableFile::write_atomic(_path, bytes, error))
        return false;
    // Until the new header is in place the old side log still names the old
    // document, so a crash here replays nothing onto the new one.
    if (!_write_side_log_header(bytes, error))
        return false;
    _document_size = bytes.size();
    _needs_full_write = false;
    _unfolded = false;
    _unfolded_since.invalidate();
    _fold_timer->stop();
    // A next side log left by an interrupted rewrite names a document that
    // will never be in place now.
    QFile::remove(next_side_log_path(_path));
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
    _finish_rewrite(false);
    if (_needs_full_write)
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
    if (!_unfolded) {
        _unfolded = true;
        _unfolded_since.start();
    }
    if (_pending)
        _pending->records += record;
    else if (_log_size > std::max(_document_size, kMinimumLogBeforeRewrite))
        _begin_rewrite();
    _schedule_fold();
    return true;
}

bool JournalStore::fold_now()
{
    _finish_rewrite(false);
    if (!_open || _pending || !_unfolded || _needs_full_write)
        return false;
    _begin_rewrite();
    return _pending != nullptr;
}

void JournalStore::_schedule_fold()
{
    // Without an event loop (a tool writing a journal in one go) the side log
    // is folded only as it grows, and at finish().
    if (!_unfolded || !QCoreApplication::instance())
        return;
    if (!_unfolded_since.isValid())
        _unfolded_since.start();
    const qint64 left = kFoldBoundMs - _unfolded_since.elapsed();
    _fold_timer->start(static_cast<int>(std::clamp<qint64>(left, 0, kFoldQuietMs)));
}

void JournalStore::_on_fold_due()
{
    // While a fold runs nothing starts: it reports back when done, and the
    // next one is planned then. After a failed fold the next change writes
    // everything on this thread instead: a background fold must not overwrite
    // a next side log that loading may still need.
    fold_now();
}

void JournalStore::_on_fold_written(quint64 number)
{
    // The worker reports just before it returns, so its result may not be
    // there yet: waiting for it here is waiting for a return, not a write. A
    // report from a fold dropped since then is not waited on.
    if (_pending && _pending->number == number && !_rewrite_held)
        _finish_rewrite(true);
    if (!_pending)
        _schedule_fold();
}

void JournalStore::_begin_rewrite()
{
    auto pending = std::make_unique<PendingRewrite>();
    pending->number = ++_rewrites_begun;
    pending->temp_path = _path + QStringLiteral(".tmp");
    pending->next_log_path = next_side_log_path(_path);
    try {
        // The copy shares the code list with the document until the next
        // change, so taking it costs next to nothing here. The timer stays
        // alive as long as the worker may run (every path that drops the
        // store waits for it first), so the worker may post to it.
        pending->written = std::async(std::launch::async, [this, report_to = _fold_timer.get(), number = pending->number,
                                                           document = _document.copy_for_writing(),
                                                           temp_path = pending->temp_path,
                                                           next_log_path = pending->next_log_path] {
            PendingRewrite::Written written;
            const QByteArray bytes = document.to_bytes();
            const QByteArray header = header_for(bytes);
            written.document_size = bytes.size();
            written.header_size = header.size();
            written.ok = DurableFile::write_flushed(temp_path, bytes, &written.error)
                && DurableFile::write_atomic(next_log_path, header, &written.error);
            QMetaObject::invokeMethod(report_to, [this, number] { _on_fold_written(number); }, Qt::QueuedConnection);
            return written;
        });
    } catch (const std::system_error &) {
        // No thread to be had: the full write at the next change does it here.
        _needs_full_write = true;
        return;
    }
    _pending = std::move(pending);
    _unfolded = false;
    _unfolded_since.invalidate();
}

void JournalStore::_finish_rewrite(bool wait)
{
    if (!_pending || (!wait && _rewrite_held))
        return;
    if (!wait && _pending->written.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    const PendingRewrite::Written written = _pending->written.get();
    const std::unique_ptr<PendingRewrite> pending = std::move(_pending);
    // Someone else's change to the files is replaced by what this store holds.
    const bool changed_outside = !unchanged_on_disk();
    if (!written.ok
        || (!pending->records.isEmpty() && !DurableFile::append(pending->next_log_path, pending->records, nullptr))
        || !DurableFile::replace(pending->temp_path, _path, nullptr)) {
        // The old document and its side log still hold everything; the full
        // write at the next change tries again in the open and reports.
        QFile::remove(pending->temp_path);
        QFile::remove(pending->next_log_path);
        _needs_full_write = true;
        _unfolded = true;
        return;
    }
    // Loading finds the next side log under either name, so a failure here
    // loses nothing; the full write at the next change tidies up.
    if (!DurableFile::replace(pending->next_log_path, side_log_path(_path), nullptr))
        _needs_full_write = true;
    _document_size = written.document_size;
    _log_size = written.header_size + pending->records.size();
    _take_stamps();
    if (changed_outside && replaced_outside_change)
        replaced_outside_change();
}

void JournalStore::_drop_rewrite()
{
    if (!_pending)
        return;
    if (_pending->written.valid())
        _pending->written.wait();
    QFile::remove(_pending->temp_path);
    QFile::remove(_pending->next_log_path);
    _pending.reset();
    // What the dropped copy held is still only in the side log.
    _unfolded = true;
}

void JournalStore::wait_for_background_write()
{
    if (_pending && _pending->written.valid())
        _pending->written.wait();
}

void JournalStore::settle_rewrite()
{
    _finish_rewrite(true);
}

bool JournalStore::finish(QString *error)
{
    _finish_rewrite(true);
    const bool changed_outside = !unchanged_on_disk();
    bool written = true;
    // A document that a fold has already brought up to date is not written
    // again: with a big batch that would hold up the end of the process.
    if (_unfolded || _needs_full_write || changed_outside)
        written = DurableFile::write_atomic(_path, _document.to_bytes(), error);
    if (written && changed_outside && replaced_outside_change)
        replaced_outside_change();
    if (written) {
        // The side log names the old document now, so it is dead either way.
        QFile::remove(side_log_path(_path));
        QFile::remove(next_side_log_path(_path));
        DurableFile::sync_folder(QFileInfo(_path).absolutePath());
    }
    close();
    return written;
}

void JournalStore::close()
{
    _drop_rewrite();
    _open = false;
    _path.clear();
    _document = JournalDocument();
    _document_size = 0;
    _log_size = 0;
    _needs_full_write = false;
    _unfolded = false;
    _unfolded_since.invalidate();
    _fold_timer->stop();
    _document_stamp = {};
    _log_stamp = {};
}

void JournalStore::_take_stamps()
{
    _document_stamp = DurableFile::stamp(_path);
    _log_stamp = DurableFile::stamp(side_log_path(_path));
}
