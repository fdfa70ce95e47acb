#pragma once

#include <QFont>

class QColor;
class QLabel;
class QString;
class QWidget;

// The labels the pages and dialogs build their texts from.
namespace TextLabels {

// A word-wrapped text in the client's font.
QLabel *wrapped(const QString &text, int pixelSize, QFont::Weight weight, QWidget *parent);

// wrapped, in a colour of its own over whatever lies behind it.
QLabel *coloured(const QString &text, int pixelSize, QFont::Weight weight, const QColor &colour, QWidget *parent);

// A path for the user to read and copy: monospace, wrapped, selectable with the mouse.
QLabel *path(const QString &path, int pixelSize, QWidget *parent);

}
