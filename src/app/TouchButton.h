// SPDX-License-Identifier: MIT
#pragma once

#include <QPushButton>

// A control button sized for a touch screen; its look comes from style sheets.
class TouchButton : public QPushButton
{
    Q_OBJECT
public:
    explicit TouchButton(const QString &text, QWidget *parent = nullptr);
};
