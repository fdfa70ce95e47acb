#include "widgets/ScrollingText.h"

#include "theme/AppTheme.h"

#include <QLabel>

namespace {

QLabel *wrappedText(const QString &text, int pixelSize) {
    auto *label = new QLabel(text);
    // Messages come from the service and the core as well: shown as written, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(AppTheme::font(pixelSize));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

} // namespace

ScrollingText::ScrollingText(const QString &text, int pixelSize, QWidget *parent)
    : FittingScrollArea(wrappedText(text, pixelSize), 380, parent), _label(static_cast<QLabel *>(widget())) {
    // The text stands on the card's own colour.
    _label->setAutoFillBackground(false);
}

int ScrollingText::heightForWidth(int width) const {
    return _label->heightForWidth(width);
}

// One line at least, so a card squeezed by a short window still shows where the text is.
QSize ScrollingText::minimumSizeHint() const {
    return {0, std::min(heightForWidth(measuredWidth()), _label->fontMetrics().lineSpacing())};
}
