#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

// Material icons by the code point the pages name (0xE238 for error_outline), drawn with the
// "Material Icons" font. Pages never deal with the font's own code points.
class MaterialIcon {
public:
    // The text that draws the icon in font(); empty for a code point that is not in the table.
    static QString glyph(char32_t codePoint);
    static bool known(char32_t codePoint);
    // What the icon shows, in the pages' language ("刷新" for the refresh icon), for assistive
    // technology; empty for a code point that is not in the table.
    static QString spokenName(char32_t codePoint);
    static QFont font(int pixelSize);

    // A label that shows the icon at size × size in colour.
    static QLabel *label(char32_t codePoint, int size, const QColor &color, QWidget *parent = nullptr);
    // Restyles a label made by label() (another icon or colour).
    static void set(QLabel *label, char32_t codePoint, int size, const QColor &color);
    // For buttons and anything that takes a QIcon or QPixmap (device pixel ratio 1).
    static QPixmap pixmap(char32_t codePoint, int size, const QColor &color);
    static QIcon icon(char32_t codePoint, int size, const QColor &color);
};
