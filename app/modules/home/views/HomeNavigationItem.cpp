#include "modules/home/views/HomeNavigationItem.h"

#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"

#include "widgets/AccessibleRoles.h"

#include <QPainter>

namespace {

// A tab of the bottom bar, the current one selected.
[[maybe_unused]] const bool kAccessible = AccessibleRoles::declare(
    "HomeNavigationItem", {[](const QWidget *) { return QAccessible::PageTab; }, [](const QWidget *w, QAccessible::State &state) {
                               state.selectable = true;
                               state.selected = static_cast<const HomeNavigationItem *>(w)->isCurrent();
                           }});

constexpr int kIconSize = 24;
constexpr int kCurrentLabelSize = 14;
constexpr int kLabelSize = 12;
} // namespace

HomeNavigationItem::HomeNavigationItem(char32_t icon, const QString &label, QWidget *parent)
    : QAbstractButton(parent), _icon(icon) {
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void HomeNavigationItem::setCurrent(bool current) {
    if (_current == current)
        return;
    _current = current;
    update();
}

QSize HomeNavigationItem::sizeHint() const {
    return {80, 56};
}

void HomeNavigationItem::paintEvent(QPaintEvent *) {
    const ThemeColors &colors = AppTheme::colors();
    QColor colour = _current ? colors.primary : colors.text;
    if (!_current)
        colour.setAlphaF(0.6);
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const int labelSize = _current ? kCurrentLabelSize : kLabelSize;
    const QFont labelFont = AppTheme::font(labelSize);
    const int labelHeight = QFontMetrics(labelFont).height();
    const int top = (height() - kIconSize - 2 - labelHeight) / 2;
    painter.drawPixmap((width() - kIconSize) / 2, top, MaterialIcon::pixmap(_icon, kIconSize, colour));
    painter.setFont(labelFont);
    painter.setPen(colour);
    painter.drawText(QRect(0, top + kIconSize + 2, width(), labelHeight), Qt::AlignHCenter | Qt::AlignTop, text());
}
