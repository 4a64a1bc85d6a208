// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class QWidget;

// Draws a widget that changes with every code at most once per display
// period. At a line's rate each code adds a table row and changes a counter,
// and drawing them for each code took most of the window thread's time: at
// hundreds of codes a second the operator sees no more than a screen refresh
// shows, while the camera's messages, the relay's scheduling and the journal's
// acknowledgements waited behind those paints. The widget's contents change
// at once (a test or a report reads them as before); only the drawing
// follows, within one period.
class PaintThrottle : public QObject
{
    Q_OBJECT
public:
    // 40 ms: 25 pictures a second, quicker than an operator reads a row.
    static constexpr int period_ms = 40;

    // `on_show` runs whenever the widget is drawn anew (a table scrolls to
    // its last row there). The throttle is a child of the widget.
    explicit PaintThrottle(QWidget *widget, std::function<void()> on_show = {});

    // The widget changed: the first change after a quiet period shows at
    // once, those that follow it within the period together at its end.
    void changed();
    // Shows what is pending now (a cleared table).
    void show_now();

private:
    void _on_period_over();

    QWidget *_widget;
    std::function<void()> _on_show;
    QTimer _timer;
    bool _pending = false;
};
