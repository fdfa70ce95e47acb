/*
 * Shows one address as a coloured dot, wrapped text and a copy icon on a rounded strip. The kind,
 * found from the address prefix, picks a KindLook. The constructor uses that look for the colours
 * and text weight, and each paintEvent looks it up again for the strip's fill and outline.
 */
#include "ProxyAddressItem.h"

#include "IconGlyph.h"
#include "WidgetTheme.h"
#include "theme/AppTheme.h"
#include "WrappedText.h"

#include <QHBoxLayout>
#include <QPainter>

namespace {

constexpr int kSpaceBelow = 8;

struct KindLook {
    QColor dot;
    QColor background;
    QColor border;  // invalid: none
    QColor text;
    QFont::Weight weight;
    QColor copyIcon;
};

// Only Mixed has an outline. Other falls out of the switch to a look that differs from Http only
// in the dot colour.
KindLook lookOf(ProxyAddressItem::Kind kind) {
    switch (kind) {
    case ProxyAddressItem::Kind::Mixed:
        return {QColor(0x9C, 0x27, 0xB0), QColor(0xF3, 0xE5, 0xF5), QColor(0xCE, 0x93, 0xD8), QColor(0x7B, 0x1F, 0xA2), QFont::Bold,
                QColor(0xAB, 0x47, 0xBC)};
    case ProxyAddressItem::Kind::Http:
        return {QColor(0x21, 0x96, 0xF3), QColor(0xEE, 0xEE, 0xEE), QColor(), QColor(0x61, 0x61, 0x61), QFont::Normal, QColor(0x75, 0x75, 0x75)};
    case ProxyAddressItem::Kind::Other:
        break;
    }
    return {QColor(0x4C, 0xAF, 0x50), QColor(0xEE, 0xEE, 0xEE), QColor(), QColor(0x61, 0x61, 0x61), QFont::Normal, QColor(0x75, 0x75, 0x75)};
}

}

// mixed is tested first. Any address beginning with http, https included, counts as Http.
ProxyAddressItem::Kind ProxyAddressItem::kindOf(const QString &address) {
    if (address.startsWith(QLatin1String("mixed")))
        return Kind::Mixed;
    if (address.startsWith(QLatin1String("http")))
        return Kind::Http;
    return Kind::Other;
}

ProxyAddressItem::ProxyAddressItem(Inputs inputs, QWidget *parent)
    : QWidget(parent), _inputs(std::move(inputs)), _dot(nullptr), _text(new WrappedText(_inputs.address, this)), _copy(nullptr) {
    const KindLook look = lookOf(kind());
    _dot = new IconGlyph({.codePoint = 0xe163, .size = 10, .colour = look.dot}, this);
    _copy = new IconGlyph({.codePoint = 0xe190, .size = 24, .colour = look.copyIcon}, this);
    _text->setTextFont(AppTheme::font(16, look.weight));
    _text->setColour(look.text);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    _text->setSizePolicy(policy);
    _copy->setAccessibleName(QStringLiteral("复制 ") + _inputs.address);
    // Without onCopy the copy icon stays a plain icon, but its accessible name is set either way.
    if (_inputs.onCopy) {
        _copy->setOnClick([this] {
            if (auto copy = _inputs.onCopy)
                copy(_inputs.address);
        });
    }

    auto *row = new QHBoxLayout(this);
    // paintEvent leaves the extra bottom margin unpainted, which gives the gap below each strip.
    row->setContentsMargins(16, 12, 16, 12 + kSpaceBelow);
    row->setSpacing(0);
    row->addWidget(_dot, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addWidget(_text, 1, Qt::AlignVCenter);
    row->addWidget(_copy, 0, Qt::AlignVCenter);
}

void ProxyAddressItem::paintEvent(QPaintEvent *) {
    const KindLook look = lookOf(kind());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF strip = QRectF(rect()).adjusted(0, 0, 0, -kSpaceBelow);
    if (look.border.isValid()) {
        painter.setPen(QPen(look.border, 1));
        // The half-pixel inset keeps the 1-pixel outline fully inside the strip.
        strip.adjust(0.5, 0.5, -0.5, -0.5);
    } else {
        painter.setPen(Qt::NoPen);
    }
    painter.setBrush(look.background);
    painter.drawRoundedRect(strip, 8, 8);
}
