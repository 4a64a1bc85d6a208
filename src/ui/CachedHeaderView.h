// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QHeaderView>
#include <QSize>

// A table header that measures each section's contents once. A table view
// asks its header for its size after every row it gains, and the plain
// header measures every section's text again each time (shaping the text,
// through the style sheet): an eighth of the window thread's time per code
// at a line's rate, for the same few captions. The measures are taken again
// when the captions, the font or the style change.
class CachedHeaderView : public QHeaderView
{
    Q_OBJECT
public:
    explicit CachedHeaderView(Qt::Orientation orientation, QWidget *parent = nullptr);
    void setModel(QAbstractItemModel *model) override;

protected:
    QSize sectionSizeFromContents(int logical_index) const override;
    bool event(QEvent *event) override;
    // The viewport hears of a font or style change before the header does,
    // and the header measures its sections again right there.
    bool viewportEvent(QEvent *event) override;

private:
    void _forget() { _sizes.clear(); }
    void _forget_on(const QEvent *event);

    mutable QHash<int, QSize> _sizes;
};
