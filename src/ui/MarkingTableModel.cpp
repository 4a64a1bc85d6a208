// SPDX-License-Identifier: MIT
#include "ui/MarkingTableModel.h"

#include <QBrush>
#include <QColor>
#include <QTime>

namespace {

const QBrush &valid_background()
{
    static const QBrush brush(QColor(144, 238, 144));
    return brush;
}

const QBrush &invalid_background()
{
    static const QBrush brush(QColor(255, 182, 193));
    return brush;
}

const QBrush &text_colour()
{
    static const QBrush brush(QColor(0, 0, 0));
    return brush;
}

} // namespace

MarkingTableModel::MarkingTableModel(QObject *parent) : QAbstractTableModel(parent) {}

quint32 MarkingTableModel::_status_index(const QString &status)
{
    const auto found = _status_lookup.constFind(status);
    if (found != _status_lookup.constEnd())
        return found.value();
    const auto index = static_cast<quint32>(_status_texts.size());
    _status_texts.append(status);
    _status_lookup.insert(status, index);
    return index;
}

void MarkingTableModel::append_row(int seconds, const QString &code, const QString &status, bool valid)
{
    const int row = row_count();
    beginInsertRows(QModelIndex(), row, row);
    Row entry;
    entry.code = code;
    entry.seconds = static_cast<quint32>(seconds);
    entry.valid = valid ? 1 : 0;
    entry.status = _status_index(status);
    _rows.push_back(std::move(entry));
    endInsertRows();
}

void MarkingTableModel::clear()
{
    beginResetModel();
    std::deque<Row>().swap(_rows);
    _status_texts.clear();
    _status_lookup.clear();
    endResetModel();
}

QString MarkingTableModel::text(int row, int column) const
{
    const Row &entry = _rows[size_t(row)];
    switch (column) {
    case TimeColumn:
        return QTime::fromMSecsSinceStartOfDay(int(entry.seconds) * 1000).toString(QStringLiteral("hh:mm:ss"));
    case CodeColumn:
        return entry.code;
    case StatusColumn:
        return _status_texts.at(int(entry.status));
    default:
        return QString();
    }
}

int MarkingTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : row_count();
}

int MarkingTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant MarkingTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= row_count())
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return text(index.row(), index.column());
    case Qt::BackgroundRole:
        return is_valid(index.row()) ? valid_background() : invalid_background();
    case Qt::ForegroundRole:
        return text_colour();
    default:
        return QVariant();
    }
}

QVariant MarkingTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case TimeColumn:
        return QStringLiteral("Время");
    case CodeColumn:
        return QStringLiteral("Код маркировки");
    case StatusColumn:
        return QStringLiteral("Статус");
    default:
        return QVariant();
    }
}

Qt::ItemFlags MarkingTableModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Read-only: the operator selects rows but never edits them.
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}
