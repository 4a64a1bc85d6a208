// SPDX-License-Identifier: MIT
#include "app/TouchButton.h"

// Stretches with its layout in width but keeps a fixed height.
TouchButton::TouchButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    setMinimumHeight(50);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}
