/*
 * A single-line plain-text label that shows as much of the full text as its width allows and ends
 * it with an ellipsis. The text is re-elided whenever it, the width or the font changes. The
 * tooltip carries the full text only while it is cut.
 */
#include "widgets/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : QLabel(parent) {
    // Names of nodes and connections come from the service and the core: shown as written.
    setTextFormat(Qt::PlainText);
    // An ignored width lets layouts shrink the label below its text width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString &text) {
    // Skips unchanged text, unless nothing is shown yet, so the first call from the constructor
    // still elides.
    if (text == _text && !QLabel::text().isEmpty())
        return;
    _text = text;
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    // Minimum width 0, so the label never forces its row wider.
    return {0, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    // The preferred width is the full text's advance, so the label asks for room to show it whole.
    return {metrics.horizontalAdvance(_text), QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent *event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void ElidedLabel::elide() {
    const QFontMetrics metrics(font());
    const QString shown = metrics.elidedText(_text, Qt::ElideRight, std::max(0, width()));
    setText(shown);
    // For example, "Tokyo 01" cut to "Tok…" gets the full name as its tooltip. A name that fits
    // gets no tooltip.
    setToolTip(shown == _text ? QString() : _text);
}
