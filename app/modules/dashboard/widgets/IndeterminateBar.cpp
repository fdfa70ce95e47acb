#include "IndeterminateBar.h"

#include "theme/AppTheme.h"

#include <QAbstractAnimation>
#include <QPainter>
#include <QVariantAnimation>

IndeterminateBar::IndeterminateBar(QColor track, QColor bar, QWidget *parent)
    : QWidget(parent), _track(track), _bar(bar), _motion(new QVariantAnimation(this)) {
    setFixedHeight(4);
    _motion->setStartValue(0.0);
    _motion->setEndValue(1.0);
    _motion->setDuration(1800);
    _motion->setLoopCount(-1);
    connect(_motion, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

bool IndeterminateBar::isMoving() const { return _motion->state() == QAbstractAnimation::Running; }

void IndeterminateBar::showEvent(QShowEvent *) {
    if (AppTheme::animationsEnabled())
        _motion->start();
}

void IndeterminateBar::hideEvent(QHideEvent *) { _motion->stop(); }

void IndeterminateBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), _track);
    // A bar of 40 % of the width that enters at the left and leaves at the right.
    const double progress = _motion->currentValue().toDouble();
    const double barWidth = width() * 0.4;
    const double left = -barWidth + progress * (width() + barWidth);
    painter.fillRect(QRectF(left, 0, barWidth, height()).intersected(QRectF(rect())), _bar);
}
