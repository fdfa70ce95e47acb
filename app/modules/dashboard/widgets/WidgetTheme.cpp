#include "WidgetTheme.h"

#include <QApplication>
#include <QHash>
#include <QPalette>

#include <cmath>

namespace WidgetTheme {
namespace {

bool dark() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

// Toolkit code points to the code points of the Material Icons font.
const QHash<char32_t, char32_t> &glyphTable() {
    static const QHash<char32_t, char32_t> table{
        {0xe03a, 0xe192}, {0xe041, 0xe850}, {0xe097, 0xe5db}, {0xe09c, 0xe5e1}, {0xe0a0, 0xe5d8},
        {0xe159, 0xe86c}, {0xe163, 0xef4a}, {0xe168, 0xe14c}, {0xe190, 0xe14d}, {0xe201, 0xf090},
        {0xe237, 0xe000}, {0xe302, 0xe311}, {0xe30b, 0xe8fd}, {0xe325, 0xe88b}, {0xe33c, 0xe88e},
        {0xe491, 0xe7fd}, {0xe4e3, 0xe8ac}, {0xe4f0, 0xe80b}, {0xe514, 0xe5d5}, {0xe531, 0xf053},
        {0xe542, 0xe328}, {0xe593, 0xe80d}, {0xe5e0, 0xe9e4}, {0xe62f, 0xe627}, {0xe696, 0xe9fc},
    };
    return table;
}

}

QColor primary() { return QColor(0x21, 0x96, 0xF3); }
QColor divider() { return dark() ? QColor(255, 255, 255, 0x1F) : QColor(0, 0, 0, 0x1F); }
QColor disabled() { return dark() ? QColor(255, 255, 255, 0x62) : QColor(0, 0, 0, 0x61); }
QColor card() { return dark() ? QColor(0x42, 0x42, 0x42) : QColor(0xFF, 0xFF, 0xFF); }
QColor icon() { return dark() ? QColor(255, 255, 255) : QColor(0, 0, 0, 0xDD); }
QColor bodyText() { return dark() ? QColor(255, 255, 255) : QColor(0, 0, 0, 0xDD); }
QColor unselectedControl() { return dark() ? QColor(255, 255, 255, 0xB3) : QColor(0, 0, 0, 0x8A); }
QColor switchTrackOff() { return dark() ? QColor(255, 255, 255, 0x52) : QColor(0, 0, 0, 0x52); }
QColor switchThumbOff() { return dark() ? QColor(0xBD, 0xBD, 0xBD) : QColor(0xFA, 0xFA, 0xFA); }

QColor withOpacity(QColor colour, int percent) {
    colour.setAlpha(static_cast<int>(std::lround(percent * 2.55)));
    return colour;
}

QFont textFont(int pixelSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont iconFont(int pixelSize) {
    QFont font(QStringLiteral("Material Icons"));
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QString glyph(char32_t codePoint) {
    const char32_t mapped = glyphTable().value(codePoint, codePoint);
    return QString::fromUcs4(&mapped, 1);
}

}
