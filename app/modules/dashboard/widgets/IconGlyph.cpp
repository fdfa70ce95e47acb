#include "IconGlyph.h"

#include "WidgetTheme.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"

#include "widgets/AccessibleRoles.h"

#include <QPainter>

#include <algorithm>

namespace {

[[maybe_unused]] const bool kAccessible = AccessibleRoles::declare("IconGlyph", {[](const QWidget *w) {
    return static_cast<const IconGlyph *>(w)->hasClickAction() ? QAccessible::Button : QAccessible::Graphic;
}});

} // namespace

IconGlyph::IconGlyph(Look look, QWidget *parent) : QAbstractButton(parent), _look(std::move(look)) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(sizeHint());
    setAccessibleName(MaterialIcon::spokenName(_look.codePoint));
    connect(this, &QAbstractButton::clicked, this, [this] {
        // Copied first: the action may replace this button's action or delete the button.
        if (auto action = _onClick)
            action();
    });
}

void IconGlyph::setLook(Look look) {
    // A name the owner gave stays; the icon's own follows the icon.
    if (accessibleName() == MaterialIcon::spokenName(_look.codePoint))
        setAccessibleName(MaterialIcon::spokenName(look.codePoint));
    _look = std::move(look);
    setFixedSize(sizeHint());
    update();
}

void IconGlyph::setOnClick(std::function<void()> onClick) {
    _onClick = std::move(onClick);
    const bool clickable = static_cast<bool>(_onClick);
    setAttribute(Qt::WA_TransparentForMouseEvents, !clickable);
    setFocusPolicy(clickable ? Qt::TabFocus : Qt::NoFocus);
    setAttribute(Qt::WA_Hover, clickable);
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

int IconGlyph::boxSize() const { return std::max(_look.size + 2 * _look.padding, _look.minBox); }

QSize IconGlyph::sizeHint() const { return {boxSize(), boxSize()}; }

void IconGlyph::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hasClickAction() && (isDown() || underMouse())) {
        QColor overlay = AppTheme::colors().icon;
        overlay.setAlpha(isDown() ? 0x1F : 0x0A);
        painter.setPen(Qt::NoPen);
        painter.setBrush(overlay);
        painter.drawEllipse(rect());
    }
    const QRectF box((width() - _look.size) / 2.0, (height() - _look.size) / 2.0, _look.size, _look.size);
    if (_look.mirrorInRtl && layoutDirection() == Qt::RightToLeft) {
        painter.translate(width(), 0);
        painter.scale(-1, 1);
    }
    painter.setFont(MaterialIcon::font(_look.size));
    painter.setPen(isEnabled() ? _look.colour : AppTheme::colors().disabled);
    painter.drawText(box, Qt::AlignCenter, MaterialIcon::glyph(_look.codePoint));
}
