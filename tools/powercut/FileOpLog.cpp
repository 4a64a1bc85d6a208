// SPDX-License-Identifier: MIT
#include "FileOpLog.h"

#include <QFile>

namespace powercut {

namespace {

// Decodes the recorder's binary log into a list of FileOp values. The log is a run of records,
// each a four-byte length and a body; the body is one byte for the kind followed by that kind's
// fields. FileOpLog::read loads the file, parse walks the records, and parse_record reads the
// fields through a Reader, which moves forward on each success.
class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : _bytes(bytes) {}

    bool integer(qint64 *out)
    {
        if (_at + 8 > _bytes.size())
            return false;
        quint64 value = 0;
        // The lowest byte comes first, so the loop starts from the highest: 2C 01 and six zero
        // bytes give 300.
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | quint8(_bytes[_at + i]);
        _at += 8;
        *out = qint64(value);
        return true;
    }

    bool bytes(QByteArray *out)
    {
        qint64 size = 0;
        if (!integer(&size) || size < 0 || _at + size > _bytes.size())
            return false;
        *out = _bytes.mid(_at, size);
        _at += size;
        return true;
    }

    bool text(QString *out)
    {
        QByteArray raw;
        if (!bytes(&raw))
            return false;
        *out = QFile::decodeName(raw);
        return true;
    }

private:
    // Only a reference, so the array must outlive the Reader; parse_record keeps its fields in a
    // named local for this.
    const QByteArray &_bytes;
    qsizetype _at = 0;
};

// The fields must be read in the order they were written; && keeps that order and stops at the
// first one that is missing. Each kind fills only its own members, and the others keep their
// defaults.
bool parse_record(const QByteArray &body, FileOp *op)
{
    if (body.isEmpty())
        return false;
    op->kind = Kind(quint8(body[0]));
    const QByteArray fields = body.mid(1);
    Reader in(fields);
    qint64 ignored = 0;
    switch (op->kind) {
    case Kind::Open:
        return in.integer(&op->fd) && in.integer(&op->flags) && in.integer(&op->number) && in.text(&op->path);
    case Kind::OpenUnnamed:
        return in.integer(&op->fd) && in.text(&op->path);
    case Kind::Write:
        return in.integer(&op->fd) && in.integer(&op->number) && in.bytes(&op->data);
    case Kind::Truncate:
        return in.integer(&op->fd) && in.integer(&op->number);
    case Kind::TruncatePath:
        return in.text(&op->path) && in.integer(&op->number);
    case Kind::Sync:
        return in.integer(&op->fd) && in.integer(&op->flags);
    case Kind::Close:
        return in.integer(&op->fd);
    case Kind::Rename:
        return in.text(&op->path) && in.text(&op->target) && in.integer(&op->flags);
    case Kind::Unlink:
    case Kind::RemoveDir:
    case Kind::MakeDir:
        return in.text(&op->path);
    case Kind::LinkFd:
        return in.integer(&op->fd) && in.text(&op->target);
    case Kind::LinkPath:
        return in.text(&op->path) && in.text(&op->target);
    case Kind::Console:
        return in.bytes(&op->data);
    case Kind::Fault:
        return in.integer(&op->fd) && in.integer(&op->flags) && in.integer(&op->number);
    case Kind::DayChange:
        return in.integer(&op->number);
    }
    Q_UNUSED(ignored);
    return false;
}

} // namespace

QList<FileOp> FileOpLog::parse(const QByteArray &bytes, bool *cut_short)
{
    QList<FileOp> ops;
    qsizetype at = 0;
    bool short_tail = false;
    while (at < bytes.size()) {
        if (at + 4 > bytes.size()) {
            short_tail = true;
            break;
        }
        const quint32 size = quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8
            | quint32(quint8(bytes[at + 2])) << 16 | quint32(quint8(bytes[at + 3])) << 24;
        if (at + 4 + qsizetype(size) > bytes.size()) {
            short_tail = true;
            break;
        }
        FileOp op;
        // A complete record that does not decode, such as one of an unknown kind, is skipped
        // without setting cut_short; its length still leads to the next.
        if (parse_record(bytes.mid(at + 4, size), &op))
            ops.append(op);
        at += 4 + qsizetype(size);
    }
    if (cut_short)
        *cut_short = short_tail;
    return ops;
}

// On a failed open ops is left as it was. A cut-off last record is not reported here, since parse
// gets no flag to set.
bool FileOpLog::read(const QString &path, QList<FileOp> *ops, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    *ops = parse(file.readAll());
    return true;
}

} // namespace powercut
