#include "IndeterminateBar.h"

#include "widgets/LoopingMotion.h"

#include <QPainter>

IndeterminateBar::IndeterminateBar(QColor track, QColor bar, QWidget *parent)
    : QWidget(parent), _track(track), _bar(bar), _motion(new LoopingMotion(this, 1800)) {
    setFixedHeight(4);
}

bool IndeterminateBar::isMoving() const { return _motion->isRunning(); }

void IndeterminateBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), _track);
    // A bar of 40 % of the width that enters at the left and leaves at the right.
    const double progress = _motion->progress();
    const double barWidth = width() * 0.4;
    const double left = -barWidth + progress * (width() + barWidth);
    painter.fillRect(QRectF(left, 0, barWidth, height()).intersected(QRectF(rect())), _bar);
}
