#include "widgets/LoopingMotion.h"

#include "theme/AppTheme.h"

#include <QEvent>
#include <QVariantAnimation>
#include <QWidget>

LoopingMotion::LoopingMotion(QWidget *widget, int periodMs)
    : QObject(widget), _animation(new QVariantAnimation(this)) {
    _animation->setStartValue(0.0);
    _animation->setEndValue(1.0);
    _animation->setDuration(periodMs);
    _animation->setLoopCount(-1);
    connect(_animation, &QVariantAnimation::valueChanged, widget, qOverload<>(&QWidget::update));
    widget->installEventFilter(this);
}

double LoopingMotion::progress() const {
    return _animation->currentValue().toDouble();
}

bool LoopingMotion::isRunning() const {
    return _animation->state() == QAbstractAnimation::Running;
}

bool LoopingMotion::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parent()) {
        if (event->type() == QEvent::Show && AppTheme::animationsEnabled())
            _animation->start();
        else if (event->type() == QEvent::Hide)
            _animation->stop();
    }
    return QObject::eventFilter(watched, event);
}
