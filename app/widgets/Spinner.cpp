#include "widgets/Spinner.h"

#include "theme/AppTheme.h"
#include "widgets/LoopingMotion.h"

#include <QPainter>

namespace {

// A turn in 720 ms, starting from a quarter turn.
constexpr int kTurnMs = 720;
constexpr int kStartAngle = 90;

} // namespace

Spinner::Spinner(int size, qreal stroke, QColor color, QWidget *parent)
    : QWidget(parent), _size(size), _stroke(stroke), _color(color), _motion(new LoopingMotion(this, kTurnMs)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Spinner::setColor(const QColor &color) {
    _color = color;
    update();
}

QSize Spinner::sizeHint() const {
    return {_size, _size};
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
    const int angle = (kStartAngle + qRound(_motion->progress() * 360)) % 360;
    painter.drawArc(circle, -angle * 16, 270 * 16);
}
