#include "WidgetTheme.h"

#include "theme/AppTheme.h"

#include <cmath>

namespace WidgetTheme {

QColor withOpacity(QColor colour, int percent) {
    colour.setAlpha(static_cast<int>(std::lround(percent * 2.55)));
    return colour;
}

QColor unselectedControl() { return AppTheme::isDark() ? QColor(255, 255, 255, 0xB3) : QColor(0, 0, 0, 0x8A); }
QColor switchTrackOff() { return AppTheme::isDark() ? QColor(255, 255, 255, 0x52) : QColor(0, 0, 0, 0x52); }
QColor switchThumbOff() { return AppTheme::isDark() ? QColor(0xBD, 0xBD, 0xBD) : QColor(0xFA, 0xFA, 0xFA); }

}
