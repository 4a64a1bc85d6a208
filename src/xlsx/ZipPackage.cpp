// SPDX-License-Identifier: MIT
#include "xlsx/ZipPackage.h"

#include <QBuffer>
#include <algorithm>

#ifdef TESSARIN_HAVE_XLSX
#include <zip.h>
#endif

namespace {

#ifdef TESSARIN_HAVE_XLSX
QString zip_error_text(zip_error_t *error)
{
    return QString::fromLocal8Bit(zip_error_strerror(error));
}

// Reads one entry to its end, stopping as soon as it passes the cap: the size
// in the central directory is the archive's own claim and is not trusted.
std::pair<bool, QString> read_entry(zip_t *archive, zip_uint64_t index, qint64 cap, QByteArray *out)
{
    zip_file_t *file = zip_fopen_index(archive, index, 0);
    if (!file)
        return {false, QString::fromLocal8Bit(zip_strerror(archive))};
    out->clear();
    // The claimed size only sizes the buffer; the cap below still holds.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
        out->reserve(static_cast<qsizetype>(std::min<zip_uint64_t>(stat.size, static_cast<zip_uint64_t>(cap))));
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
        if (got < 0) {
            const QString text = QString::fromLocal8Bit(zip_file_strerror(file));
            zip_fclose(file);
            return {false, text};
        }
        if (got == 0)
            break;
        if (out->size() + got > cap) {
            zip_fclose(file);
            out->clear();
            return {false, QStringLiteral("слишком большой распакованный размер")};
        }
        out->append(buffer, static_cast<qsizetype>(got));
    }
    const int closed = zip_fclose(file);
    if (closed != 0)
        return {false, QStringLiteral("повреждённые данные архива")};
    return {true, QString()};
}

// The archive's write target: libzip writes the package straight into the
// caller's device (a file beside the final name, or a buffer), so a large
// sheet is not copied through an in-memory archive first. The device must be
// seekable, as libzip goes back to fill in each entry's header.
struct DeviceSink
{
    QIODevice *device;
    qint64 start;  // where the archive begins in the device
    qint64 length; // bytes of archive written so far
    zip_error_t error;

    zip_int64_t fail(int code)
    {
        zip_error_set(&error, code, 0);
        return -1;
    }

    static zip_int64_t callback(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        auto *sink = static_cast<DeviceSink *>(state);
        QIODevice *device = sink->device;
        switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_STAT: {
            // A new, empty archive: ZIP_TRUNCATE means the old content is never read.
            auto *stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &sink->error);
            if (!stat)
                return -1;
            zip_stat_init(stat);
            stat->size = 0;
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_TELL:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&sink->error, data, length);
        case ZIP_SOURCE_BEGIN_WRITE:
            sink->length = 0;
            return device->seek(sink->start) ? 0 : sink->fail(ZIP_ER_SEEK);
        case ZIP_SOURCE_WRITE: {
            const qint64 written = device->write(static_cast<const char *>(data), static_cast<qint64>(length));
            if (written != static_cast<qint64>(length))
                return sink->fail(ZIP_ER_WRITE);
            sink->length = std::max(sink->length, device->pos() - sink->start);
            return written;
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            const zip_int64_t offset = zip_source_seek_compute_offset(
                static_cast<zip_uint64_t>(device->pos() - sink->start), static_cast<zip_uint64_t>(sink->length),
                data, length, &sink->error);
            if (offset < 0)
                return -1;
            return device->seek(sink->start + offset) ? 0 : sink->fail(ZIP_ER_SEEK);
        }
        case ZIP_SOURCE_TELL_WRITE:
            return device->pos() - sink->start;
        case ZIP_SOURCE_COMMIT_WRITE:
            // The archive ends at its last byte; the caller flushes and closes.
            return device->seek(sink->start + sink->length) ? 0 : sink->fail(ZIP_ER_SEEK);
        default:
            return sink->fail(ZIP_ER_OPNOTSUPP);
        }
    }
};
#endif

} // namespace

std::pair<bool, QString> ZipPackage::read(const QByteArray &archive, ZipPackage *package)
{
    return read(archive, package, Limits());
}

std::pair<bool, QString> ZipPackage::read(const QByteArray &archive, ZipPackage *package,
                                          const Limits &limits)
{
#ifdef TESSARIN_HAVE_XLSX
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(archive.constData(),
                                                    static_cast<zip_uint64_t>(archive.size()), 0, &error);
    if (!source) {
        const QString text = zip_error_text(&error);
        zip_error_fini(&error);
        return {false, text};
    }
    zip_t *zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!zip) {
        const QString text = zip_error_text(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        return {false, text};
    }
    zip_error_fini(&error);

    ZipPackage result;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count > limits.max_parts) {
        zip_discard(zip);
        return {false, QStringLiteral("слишком много частей в архиве")};
    }
    qint64 total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *raw_name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw_name) {
            zip_discard(zip);
            return {false, QStringLiteral("повреждённый каталог архива")};
        }
        const QString name = QString::fromUtf8(raw_name);
        if (name.endsWith(QLatin1Char('/')))
            continue; // folder entries carry nothing
        QByteArray data;
        const auto [ok, text] = read_entry(zip, static_cast<zip_uint64_t>(i),
                                           std::min(limits.max_part_size, limits.max_total_size - total), &data);
        if (!ok) {
            zip_discard(zip);
            return {false, QStringLiteral("%1: %2").arg(name, text)};
        }
        total += data.size();
        result._parts.append({name, data});
    }
    zip_discard(zip);
    *package = std::move(result);
    return {true, QString()};
#else
    Q_UNUSED(archive)
    Q_UNUSED(package)
    Q_UNUSED(limits)
    return {false, QStringLiteral("поддержка XLSX не собрана")};
#endif
}

std::pair<bool, QString> ZipPackage::write(QByteArray *archive) const
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const auto written = write(&buffer);
    buffer.close();
    if (written.first)
        *archive = bytes;
    return written;
}

std::pair<bool, QString> ZipPackage::write(QIODevice *device) const
{
#ifdef TESSARIN_HAVE_XLSX
    if (!device || !device->isWritable() || device->isSequential())
        return {false, QStringLiteral("устройство не открыто для записи")};
    DeviceSink sink{device, device->pos(), 0, {}};
    zip_error_init(&sink.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_function_create(&DeviceSink::callback, &sink, &error);
    if (!target) {
        const QString text = zip_error_text(&error);
        zip_error_fini(&error);
        zip_error_fini(&sink.error);
        return {false, text};
    }
    zip_t *zip = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!zip) {
        const QString text = zip_error_text(&error);
        zip_error_fini(&error);
        zip_source_free(target);
        zip_error_fini(&sink.error);
        return {false, text};
    }
    zip_error_fini(&error);

    auto fail = [&](const QString &text) -> std::pair<bool, QString> {
        zip_discard(zip);
        zip_error_fini(&sink.error);
        return {false, text};
    };
    for (const auto &[name, data] : _parts) {
        // The buffers live in _parts until zip_close has read them.
        zip_source_t *part = zip_source_buffer(zip, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
        if (!part)
            return fail(QString::fromLocal8Bit(zip_strerror(zip)));
        const QByteArray utf8_name = name.toUtf8();
        const zip_int64_t index = zip_file_add(zip, utf8_name.constData(), part, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(part);
            return fail(QString::fromLocal8Bit(zip_strerror(zip)));
        }
        // The fastest deflate level: sheet XML is repetitive and shrinks well
        // anyway, and a task file is saved after every box.
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), _compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 _compressed ? 1 : 0);
    }
    // On success zip_close frees the archive and the sink's source; on
    // failure both are still ours, and discarding the archive frees them.
    if (zip_close(zip) != 0) {
        const QString text = QString::fromLocal8Bit(zip_strerror(zip));
        zip_discard(zip);
        zip_error_fini(&sink.error);
        return {false, text};
    }
    zip_error_fini(&sink.error);
    return {true, QString()};
#else
    Q_UNUSED(device)
    return {false, QStringLiteral("поддержка XLSX не собрана")};
#endif
}

QByteArray ZipPackage::part(const QString &name) const
{
    const int index = _index_of(name);
    return index < 0 ? QByteArray() : _parts.at(index).second;
}

void ZipPackage::set_part(const QString &name, const QByteArray &data)
{
    const int index = _index_of(name);
    if (index < 0)
        _parts.append({name, data});
    else
        _parts[index].second = data;
}

bool ZipPackage::remove_part(const QString &name)
{
    const int index = _index_of(name);
    if (index < 0)
        return false;
    _parts.removeAt(index);
    return true;
}

QList<QString> ZipPackage::names() const
{
    QList<QString> out;
    for (const auto &entry : _parts)
        out.append(entry.first);
    return out;
}

int ZipPackage::_index_of(const QString &name) const
{
    for (int i = 0; i < _parts.size(); ++i) {
        // Part names in a package compare without regard to case.
        if (_parts.at(i).first.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}
