#include "widgets/ScrollingText.h"

#include "theme/AppTheme.h"

#include <QLabel>
#include <QScrollBar>

ScrollingText::ScrollingText(const QString &text, int pixelSize, QWidget *parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _label = new QLabel(text);
    _label->setWordWrap(true);
    _label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _label->setFont(AppTheme::font(pixelSize));
    _label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setWidget(_label);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    viewport()->setAutoFillBackground(false);
    _label->setAutoFillBackground(false);
}

int ScrollingText::heightForWidth(int width) const {
    return _label->heightForWidth(width);
}

QSize ScrollingText::sizeHint() const {
    const int width = this->width() > 0 ? this->width() : 380;
    return {width, heightForWidth(width)};
}

// One line at least, so a card squeezed by a short window still shows where the text is.
QSize ScrollingText::minimumSizeHint() const {
    return {0, std::min(heightForWidth(width() > 0 ? width() : 380), _label->fontMetrics().lineSpacing())};
}
