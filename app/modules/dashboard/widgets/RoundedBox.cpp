/*
 * Paints the Look: a fill with corners of Look::radius and, when the border colour is valid, a
 * 1-pixel outline inset by half a pixel so it stays inside the widget.
 */
#include "RoundedBox.h"

#include <QPainter>

RoundedBox::RoundedBox(Look look, QWidget *parent) : QWidget(parent), _look(std::move(look)) {}

void RoundedBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box = rect();
    if (_look.border.isValid()) {
        painter.setPen(QPen(_look.border, 1));
        box.adjust(0.5, 0.5, -0.5, -0.5);
    } else {
        painter.setPen(Qt::NoPen);
    }
    painter.setBrush(_look.fill);
    painter.drawRoundedRect(box, _look.radius, _look.radius);
}
