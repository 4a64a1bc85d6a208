// SPDX-License-Identifier: MIT
#include "xlsx/ZipPackage.h"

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
#ifdef TESSARIN_HAVE_XLSX
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!target) {
        const QString text = zip_error_text(&error);
        zip_error_fini(&error);
        return {false, text};
    }
    zip_source_keep(target);
    zip_t *zip = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!zip) {
        const QString text = zip_error_text(&error);
        zip_error_fini(&error);
        zip_source_free(target);
        return {false, text};
    }
    zip_error_fini(&error);

    auto fail = [&](const QString &text) -> std::pair<bool, QString> {
        zip_discard(zip);
        zip_source_free(target);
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
    if (zip_close(zip) != 0) {
        const QString text = QString::fromLocal8Bit(zip_strerror(zip));
        zip_discard(zip);
        zip_source_free(target);
        return {false, text};
    }

    QByteArray bytes;
    if (zip_source_open(target) != 0) {
        zip_source_free(target);
        return {false, QStringLiteral("не удалось прочитать собранный архив")};
    }
    zip_int64_t size = -1;
    if (zip_source_seek(target, 0, SEEK_END) == 0)
        size = zip_source_tell(target);
    if (size < 0 || zip_source_seek(target, 0, SEEK_SET) != 0) {
        zip_source_close(target);
        zip_source_free(target);
        return {false, QStringLiteral("не удалось прочитать собранный архив")};
    }
    bytes.resize(static_cast<qsizetype>(size));
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const zip_int64_t got = zip_source_read(target, bytes.data() + filled,
                                                static_cast<zip_uint64_t>(bytes.size() - filled));
        if (got <= 0) {
            zip_source_close(target);
            zip_source_free(target);
            return {false, QStringLiteral("не удалось прочитать собранный архив")};
        }
        filled += static_cast<qsizetype>(got);
    }
    zip_source_close(target);
    zip_source_free(target);
    *archive = bytes;
    return {true, QString()};
#else
    Q_UNUSED(archive)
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
