// SPDX-License-Identifier: MIT
#include "app/WrappingButton.h"

#include <QStyleOptionButton>
#include <QStylePainter>

namespace {

// Keeps the text off the rounded border.
constexpr int kSideMargin = 4;

} // namespace

WrappingButton::WrappingButton(const QString &text, QWidget *parent) : QPushButton(text, parent) {}

QRect WrappingButton::caption_rect() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).adjusted(kSideMargin, 0, -kSideMargin, 0);
}

void WrappingButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The style draws the panel of the current look; the caption is drawn
    // here, wrapped, in the colour the look gives the button's text.
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    painter.drawItemText(caption_rect(), caption_flags, palette(), isEnabled(), text(), QPalette::ButtonText);
}
