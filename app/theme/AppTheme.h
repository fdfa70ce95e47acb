#pragma once

#include "foundation/Observable.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <optional>

class QWidget;

// The colours of one theme. Pages read AppTheme::colors() when they build and again when
// AppTheme::darkMode() changes; the style sheet of the root view is made from the same struct.
struct ThemeColors {
    bool dark = false;
    QColor primary;          // #2196F3 in both themes
    QColor secondary;        // #448AFF
    QColor onPrimary;
    QColor error;
    QColor surface;
    QColor pageBackground;   // scaffold background: #FFFFFF / #212121
    QColor appBarBackground; // the themes' own; the shell's app bar is always AppTheme::appBarBlue
    QColor card;             // #FFFFFF / #424242
    QColor dialog;           // background of Material alert dialogs
    QColor divider;          // #1F000000 / #1FFFFFFF
    QColor disabled;         // #61000000 / #62FFFFFF
    QColor text;             // body text: #DD000000 / #FFFFFF
    QColor icon;             // #DD000000 / #FFFFFF
    QColor inputBorder;      // the thin side of outlined input fields
};

// The look of the whole client: two themes, the fonts, one style sheet per theme, the shared
// app bar colours and the animation switch.
class AppTheme {
public:
    static const ThemeColors &lightTheme();
    static const ThemeColors &darkTheme();
    // The theme in force (follows the system).
    static const ThemeColors &colors();
    static bool isDark() { return darkMode().get(); }
    // Changes when the system switches between light and dark; views that paint theme colours
    // themselves subscribe to it.
    static Observable<bool> &darkMode();

    // Fixed colours that do not follow the theme.
    static inline const QColor appBarBlue{0x21, 0x96, 0xF3};
    static inline const QColor appBarForeground{Qt::white};
    // Text on fixed-white cards and pages, in both themes.
    static inline const QColor textOnWhite{0, 0, 0, 0xDD};
    static inline const QColor inputFill{0xF5, 0xF5, 0xF5};

    static QString fontFamily(); // Noto Sans CJK SC
    // The text font and, behind it, the colour emoji font that draws what it lacks: the flags
    // in node names ("🇭🇰 香港 01").
    static QStringList fontFamilies();
    static QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);

    // The application style sheet for a theme.
    static QString styleSheet(const ThemeColors &colors);
    // "rgba(r, g, b, a)" for style sheets.
    static QString css(const QColor &color);

    // Puts the theme that the system asks for on root (style sheet, palette, font) and keeps
    // following the system while root lives. Never touches the host's application object.
    static void follow(QWidget *root);
    // Puts one theme on root now.
    static void apply(QWidget *root, const ThemeColors &colors);

    // Whether the system is in dark mode: the application palette's window colour is dark.
    // Tests force an answer (nullopt goes back to the palette) and call refresh().
    static bool systemIsDark();
    static void setSystemDarkForTests(std::optional<bool> dark);
    // Re-reads the system's mode and re-applies the theme to every root that follows it.
    static void refresh();

    // Off in tests and screenshots: no widget animates.
    static bool animationsEnabled();
    static void setAnimationsEnabled(bool enabled);
};
