#include "WidgetTheme.h"

#include "theme/AppTheme.h"

#include <QPainter>

#include <cmath>

namespace WidgetTheme {

QColor withOpacity(QColor colour, int percent) {
    colour.setAlpha(static_cast<int>(std::lround(percent * 2.55)));
    return colour;
}

QColor unselectedControl() { return AppTheme::isDark() ? QColor(255, 255, 255, 0xB3) : QColor(0, 0, 0, 0x8A); }
QColor switchTrackOff() { return AppTheme::isDark() ? QColor(255, 255, 255, 0x52) : QColor(0, 0, 0, 0x52); }
QColor switchThumbOff() { return AppTheme::isDark() ? QColor(0xBD, 0xBD, 0xBD) : QColor(0xFA, 0xFA, 0xFA); }

void paintSwitch(QPainter &painter, QPointF centre, bool on, const QColor &active) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(centre - QPointF(16.5, 7), QSizeF(33, 14));
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? withOpacity(active, 50) : switchTrackOff());
    painter.drawRoundedRect(track, 7, 7);
    const QPointF thumb(on ? track.right() - 7 : track.left() + 7, track.center().y());
    painter.setBrush(QColor(0, 0, 0, 0x33));
    painter.drawEllipse(thumb + QPointF(0, 1), 10, 10);
    painter.setBrush(on ? active : switchThumbOff());
    painter.drawEllipse(thumb, 10, 10);
    painter.restore();
}

}
