#include "widgets/ThemedCheckBox.h"

#include "theme/AppTheme.h"

#include <QPainter>
#include <QPainterPath>

ThemedCheckBox::ThemedCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent) {
    setCursor(Qt::PointingHandCursor);
}

QSize ThemedCheckBox::sizeHint() const {
    const QFontMetrics metrics(font());
    return {kBoxSize + 2 + kGap + metrics.horizontalAdvance(text()) + 2, std::max(kBoxSize + 4, metrics.height() + 4)};
}

QRect ThemedCheckBox::boxRect() const {
    return {2, (height() - kBoxSize) / 2, kBoxSize, kBoxSize};
}

bool ThemedCheckBox::hitButton(const QPoint &pos) const {
    return rect().contains(pos);
}

void ThemedCheckBox::paintEvent(QPaintEvent *) {
    const ThemeColors &colors = AppTheme::colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(boxRect()).adjusted(1, 1, -1, -1);
    if (isChecked()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors.primary);
        painter.drawRoundedRect(box.adjusted(-1, -1, 1, 1), 2, 2);
        QPainterPath tick;
        tick.moveTo(box.left() + box.width() * 0.18, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.76);
        tick.lineTo(box.left() + box.width() * 0.84, box.top() + box.height() * 0.28);
        painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(tick);
    } else {
        painter.setPen(QPen(colors.icon, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, 2, 2);
    }
    if (hasFocus()) {
        QColor halo = colors.primary;
        halo.setAlpha(0x40);
        painter.setPen(QPen(halo, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(boxRect()).adjusted(-1.5, -1.5, 1.5, 1.5), 3, 3);
    }
    painter.setPen(colors.text);
    painter.setFont(font());
    const QRect label(boxRect().right() + 1 + kGap, 0, width() - boxRect().right() - 1 - kGap, height());
    painter.drawText(label, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
}
