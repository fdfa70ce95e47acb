#pragma once

#include <QString>

class QWidget;

// Saves what widget shows (grab(), device pixel ratio 1) as <build>/screenshots/<name>.png and
// answers the path. Look at every one before calling a page done.
QString saveScreenshot(QWidget *widget, const QString &name);
