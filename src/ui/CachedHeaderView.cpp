// SPDX-License-Identifier: MIT
#include "ui/CachedHeaderView.h"

#include <QEvent>

CachedHeaderView::CachedHeaderView(Qt::Orientation orientation, QWidget *parent)
    : QHeaderView(orientation, parent)
{
}

void CachedHeaderView::setModel(QAbstractItemModel *model)
{
    if (QAbstractItemModel *old = this->model())
        disconnect(old, nullptr, this, nullptr);
    QHeaderView::setModel(model);
    _forget();
    if (model) {
        connect(model, &QAbstractItemModel::headerDataChanged, this, &CachedHeaderView::_forget);
        connect(model, &QAbstractItemModel::modelReset, this, &CachedHeaderView::_forget);
        const auto sections_moved = [this] { _forget(); };
        if (orientation() == Qt::Horizontal) {
            connect(model, &QAbstractItemModel::columnsInserted, this, sections_moved);
            connect(model, &QAbstractItemModel::columnsRemoved, this, sections_moved);
            connect(model, &QAbstractItemModel::columnsMoved, this, sections_moved);
        } else {
            connect(model, &QAbstractItemModel::rowsInserted, this, sections_moved);
            connect(model, &QAbstractItemModel::rowsRemoved, this, sections_moved);
            connect(model, &QAbstractItemModel::rowsMoved, this, sections_moved);
        }
    }
}

QSize CachedHeaderView::sectionSizeFromContents(int logical_index) const
{
    const auto it = _sizes.constFind(logical_index);
    if (it != _sizes.constEnd())
        return *it;
    const QSize size = QHeaderView::sectionSizeFromContents(logical_index);
    _sizes.insert(logical_index, size);
    return size;
}

void CachedHeaderView::_forget_on(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::Polish:
    case QEvent::LanguageChange:
        _forget();
        break;
    default:
        break;
    }
}

bool CachedHeaderView::event(QEvent *event)
{
    _forget_on(event);
    return QHeaderView::event(event);
}

bool CachedHeaderView::viewportEvent(QEvent *event)
{
    _forget_on(event);
    return QHeaderView::viewportEvent(event);
}
