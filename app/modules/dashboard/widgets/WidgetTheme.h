#pragma once

#include <QColor>
#include <QPointF>

class QPainter;

// What the dashboard pieces draw with besides the theme's own colours.
namespace WidgetTheme {

// A colour at an opacity given in whole percent: alpha round(percent × 2.55).
QColor withOpacity(QColor colour, int percent);

// Radio and switch parts when off, as the toolkit draws them.
QColor unselectedControl();
QColor switchTrackOff();
QColor switchThumbOff();

// A Material switch centred on centre: a track 33 × 14 and a thumb of radius 10 at the track's
// right end in the active colour when on, at its left end in grey when off, so that the state
// reads from the thumb's place and not from colour alone.
void paintSwitch(QPainter &painter, QPointF centre, bool on, const QColor &active);

}
