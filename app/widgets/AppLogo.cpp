/*
 * Paints a fixed-size square tile: a rounded fill in the background colour, then one icon glyph in
 * the icon colour, centred on top of it.
 */
#include "widgets/AppLogo.h"

#include "theme/MaterialIcon.h"

#include <QPainter>

AppLogo::AppLogo(int size, QColor background, QColor iconColor, QWidget *parent)
    : QWidget(parent), _size(size), _background(background), _iconColor(iconColor) {
    setFixedSize(size, size);
}

void AppLogo::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(_background);
    // The corner radius is a quarter of the side, so an 80-pixel tile gets 20-pixel corners.
    painter.drawRoundedRect(rect(), _size / 4.0, _size / 4.0);
    painter.setFont(MaterialIcon::font(_size / 2));
    painter.setPen(_iconColor);
    painter.drawText(rect(), Qt::AlignCenter, MaterialIcon::glyph(0xE6C8));
}
