#pragma once

#include <QColor>
#include <QFont>
#include <QString>

// The theme colours and icon glyphs the dashboard pieces draw with.
namespace WidgetTheme {

QColor primary();
QColor divider();
QColor disabled();
QColor card();
QColor icon();
QColor bodyText();
// Radio and switch rims when off.
QColor unselectedControl();
QColor switchTrackOff();
QColor switchThumbOff();

// A colour at an opacity given in whole percent, rounded to the nearest alpha step.
QColor withOpacity(QColor colour, int percent);

// A font of the given pixel size and weight in the application's family.
QFont textFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// The icon font at the given pixel size, and the glyph standing for a Material icon code point.
QFont iconFont(int pixelSize);
QString glyph(char32_t codePoint);

}
