// SPDX-License-Identifier: MIT
#pragma once

#include <QPushButton>
#include <QRect>

// A push button whose caption wraps at word boundaries onto as many lines as
// its width needs, centred. A caption too long for one line of a fixed-width
// button is otherwise cut off at both ends. The text property stays the whole
// caption, so whatever reads the button (tests, accessibility) sees it as set.
class WrappingButton : public QPushButton
{
    Q_OBJECT
public:
    explicit WrappingButton(const QString &text, QWidget *parent = nullptr);

    // Where the caption is drawn, and the flags it is drawn with.
    QRect caption_rect() const;
    static constexpr int caption_flags = int(Qt::AlignCenter) | int(Qt::TextWordWrap);

protected:
    void paintEvent(QPaintEvent *event) override;
};
