#include "widgets/TextLabels.h"

#include "theme/AppTheme.h"

#include <QFontDatabase>
#include <QLabel>

namespace TextLabels {

QLabel *wrapped(const QString &text, int pixelSize, QFont::Weight weight, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    // Versions, paths and messages of the service and the core pass through here: shown as
    // written, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(AppTheme::font(pixelSize, weight));
    label->setWordWrap(true);
    return label;
}

QLabel *coloured(const QString &text, int pixelSize, QFont::Weight weight, const QColor &colour, QWidget *parent) {
    QLabel *label = wrapped(text, pixelSize, weight, parent);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::css(colour)));
    return label;
}

QLabel *path(const QString &path, int pixelSize, QWidget *parent) {
    auto *label = new QLabel(path, parent);
    label->setTextFormat(Qt::PlainText);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(pixelSize);
    label->setFont(mono);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}
