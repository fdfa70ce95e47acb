#pragma once

#include <QColor>

// What the dashboard pieces draw with besides the theme's own colours.
namespace WidgetTheme {

// A colour at an opacity given in whole percent: alpha round(percent × 2.55).
QColor withOpacity(QColor colour, int percent);

// Radio and switch parts when off, as the toolkit draws them.
QColor unselectedControl();
QColor switchTrackOff();
QColor switchThumbOff();

}
