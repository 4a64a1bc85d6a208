// SPDX-License-Identifier: MIT
#include "ui/PaintThrottle.h"

#include <QWidget>

PaintThrottle::PaintThrottle(QWidget *widget, std::function<void()> on_show)
    : QObject(widget), _widget(widget), _on_show(std::move(on_show))
{
    _timer.setSingleShot(true);
    _timer.setInterval(period_ms);
    connect(&_timer, &QTimer::timeout, this, &PaintThrottle::_on_period_over);
}

void PaintThrottle::changed()
{
    if (_timer.isActive()) {
        if (!_pending) {
            // Paints asked for until the period is over are dropped; its end
            // paints the widget once.
            _pending = true;
            _widget->setUpdatesEnabled(false);
        }
        return;
    }
    if (_on_show)
        _on_show();
    _timer.start();
}

void PaintThrottle::show_now()
{
    _timer.stop();
    _on_period_over();
}

void PaintThrottle::_on_period_over()
{
    if (!_pending)
        return;
    _pending = false;
    _widget->setUpdatesEnabled(true);
    if (_on_show)
        _on_show();
    // Changes kept coming: the next period starts now, so a steady stream is
    // drawn once per period rather than once per change.
    _timer.start();
}
