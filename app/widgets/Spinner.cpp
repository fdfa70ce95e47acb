#include "widgets/Spinner.h"

#include "theme/AppTheme.h"

#include <QPainter>
#include <QTimer>

Spinner::Spinner(int size, qreal stroke, QColor color, QWidget *parent)
    : QWidget(parent), _size(size), _stroke(stroke), _color(color), _timer(new QTimer(this)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer->setInterval(16);
    connect(_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + 8) % 360;
        update();
    });
}

void Spinner::setColor(const QColor &color) {
    _color = color;
    update();
}

QSize Spinner::sizeHint() const {
    return {_size, _size};
}

void Spinner::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (AppTheme::animationsEnabled())
        _timer->start();
}

void Spinner::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    _timer->stop();
}

void Spinner::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(_color.isValid() ? _color : AppTheme::colors().primary, _stroke);
    pen.setCapStyle(Qt::SquareCap);
    painter.setPen(pen);
    const qreal inset = _stroke / 2;
    const QRectF circle = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Three quarters of a circle, as the arc of an indeterminate indicator mostly looks.
    painter.drawArc(circle, -_angle * 16, 270 * 16);
}
