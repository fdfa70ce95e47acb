#include "theme/AppTheme.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace {

ThemeColors makeLight() {
    ThemeColors c;
    c.dark = false;
    c.primary = QColor(0x21, 0x96, 0xF3);
    c.secondary = QColor(0x44, 0x8A, 0xFF);
    c.onPrimary = Qt::white;
    c.error = QColor(0xB0, 0x00, 0x20);
    c.surface = Qt::white;
    c.pageBackground = Qt::white;
    c.appBarBackground = QColor(0x21, 0x96, 0xF3);
    c.card = Qt::white;
    c.dialog = Qt::white;
    c.divider = QColor(0, 0, 0, 0x1F);
    c.disabled = QColor(0, 0, 0, 0x61);
    c.text = QColor(0, 0, 0, 0xDD);
    c.icon = QColor(0, 0, 0, 0xDD);
    c.inputBorder = QColor(0, 0, 0, 0x61);
    return c;
}

ThemeColors makeDark() {
    ThemeColors c;
    c.dark = true;
    c.primary = QColor(0x21, 0x96, 0xF3);
    c.secondary = QColor(0x44, 0x8A, 0xFF);
    c.onPrimary = Qt::black;
    c.error = QColor(0xCF, 0x66, 0x79);
    c.surface = QColor(0x12, 0x12, 0x12);
    c.pageBackground = QColor(0x21, 0x21, 0x21);
    c.appBarBackground = QColor(0x21, 0x21, 0x21);
    c.card = QColor(0x42, 0x42, 0x42);
    c.dialog = QColor(0x42, 0x42, 0x42);
    c.divider = QColor(0xFF, 0xFF, 0xFF, 0x1F);
    c.disabled = QColor(0xFF, 0xFF, 0xFF, 0x62);
    c.text = Qt::white;
    c.icon = Qt::white;
    c.inputBorder = QColor(0xFF, 0xFF, 0xFF, 0x62);
    return c;
}

std::optional<bool> g_forcedDark;
bool g_animations = true;
std::vector<QPointer<QWidget>> g_roots;

// Follows the system's mode while any root lives.
class PaletteWatcher : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
            AppTheme::refresh();
        return false;
    }
};

void watchPalette() {
    static PaletteWatcher *watcher = nullptr;
    if (!watcher && qApp) {
        watcher = new PaletteWatcher;
        watcher->setParent(qApp);
        qApp->installEventFilter(watcher);
    }
}

} // namespace

const ThemeColors &AppTheme::lightTheme() {
    static const ThemeColors colors = makeLight();
    return colors;
}

const ThemeColors &AppTheme::darkTheme() {
    static const ThemeColors colors = makeDark();
    return colors;
}

Observable<bool> &AppTheme::darkMode() {
    static Observable<bool> dark(false);
    return dark;
}

const ThemeColors &AppTheme::colors() {
    return isDark() ? darkTheme() : lightTheme();
}

QString AppTheme::fontFamily() {
    return QStringLiteral("Noto Sans CJK SC");
}

QStringList AppTheme::fontFamilies() {
    return {fontFamily(), QStringLiteral("Noto Color Emoji")};
}

QFont AppTheme::font(int pixelSize, QFont::Weight weight) {
    QFont font;
    font.setFamilies(fontFamilies());
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QString AppTheme::css(const QColor &color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alpha());
}

QString AppTheme::styleSheet(const ThemeColors &c) {
    const QString primary = css(c.primary);
    QString sheet;
    sheet += QStringLiteral("QWidget { font-family: \"%1\"; color: %2; }\n")
                 .arg(fontFamilies().join(QStringLiteral("\", \"")), css(c.text));
    // Raised buttons.
    sheet += QStringLiteral(
                 "QPushButton { background: %1; color: white; border: none; border-radius: 8px;"
                 " padding: 12px 16px; font-size: 14px; font-weight: 500; }\n"
                 "QPushButton:disabled { background: %2; color: %3; }\n")
                 .arg(primary, css(c.divider), css(c.disabled));
    // Text buttons.
    sheet += QStringLiteral(
                 "QPushButton[textButton=\"true\"] { background: transparent; color: %1; border-radius: 4px;"
                 " padding: 8px 8px; min-width: 48px; }\n"
                 "QPushButton[textButton=\"true\"]:hover { background: rgba(33, 150, 243, 20); }\n"
                 "QPushButton[textButton=\"true\"]:pressed { background: rgba(33, 150, 243, 50); }\n")
                 .arg(primary);
    sheet += QStringLiteral("QToolButton { background: transparent; border: none; }\n");
    // Outlined input fields.
    sheet += QStringLiteral(
                 "QLineEdit { background: transparent; border: 1px solid %1; border-radius: 8px;"
                 " padding: 10px 12px; font-size: 16px; color: %2; selection-background-color: %3;"
                 " lineedit-password-character: 8226; }\n"
                 "QLineEdit:focus { border: 2px solid %3; padding: 9px 11px; }\n")
                 .arg(css(c.inputBorder), css(c.text), primary);
    sheet += QStringLiteral("QCheckBox { spacing: 8px; }\n");
    sheet += QStringLiteral(
                 "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }\n"
                 "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }\n"
                 "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n"
                 "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }\n"
                 "QScrollArea { background: transparent; border: none; }\n"
                 "QScrollArea > QWidget > QWidget { background: transparent; }\n")
                 .arg(css(c.disabled));
    return sheet;
}

void AppTheme::apply(QWidget *root, const ThemeColors &colors) {
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, colors.pageBackground);
    palette.setColor(QPalette::WindowText, colors.text);
    palette.setColor(QPalette::Base, colors.card);
    palette.setColor(QPalette::Text, colors.text);
    palette.setColor(QPalette::Button, colors.primary);
    palette.setColor(QPalette::ButtonText, colors.onPrimary);
    palette.setColor(QPalette::Highlight, colors.primary);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, colors.disabled);
    root->setPalette(palette);
    root->setFont(font(14));
    root->setStyleSheet(styleSheet(colors));
}

void AppTheme::follow(QWidget *root) {
    watchPalette();
    g_roots.emplace_back(root);
    darkMode().set(systemIsDark());
    apply(root, colors());
}

void AppTheme::refresh() {
    darkMode().set(systemIsDark());
    for (auto it = g_roots.begin(); it != g_roots.end();) {
        if (!*it) {
            it = g_roots.erase(it);
            continue;
        }
        apply(*it, colors());
        ++it;
    }
}

bool AppTheme::systemIsDark() {
    if (g_forcedDark)
        return *g_forcedDark;
    // No colour-scheme query in this Qt: the system's palette tells.
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

void AppTheme::setSystemDarkForTests(std::optional<bool> dark) {
    g_forcedDark = dark;
}

bool AppTheme::animationsEnabled() {
    return g_animations;
}

void AppTheme::setAnimationsEnabled(bool enabled) {
    g_animations = enabled;
}
