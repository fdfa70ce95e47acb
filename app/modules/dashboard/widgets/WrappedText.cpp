#include "WrappedText.h"

#include "widgets/AccessibleRoles.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

// Read as the text it shows, or as a button when it takes clicks.
[[maybe_unused]] const bool kAccessible = AccessibleRoles::declare("WrappedText", {[](const QWidget *w) {
    return static_cast<const WrappedText *>(w)->isClickable() ? QAccessible::Button : QAccessible::StaticText;
}});

// Pieces of one paragraph, each ending where a line may break (trailing spaces kept).
QStringList breakPieces(const QString &paragraph) {
    QStringList pieces;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, paragraph);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            pieces.append(paragraph.mid(start, end - start));
        start = end;
    }
    if (start < paragraph.size())
        pieces.append(paragraph.mid(start));
    return pieces;
}

int shownWidth(const QFontMetrics &metrics, const QString &text) {
    QString trimmed = text;
    while (!trimmed.isEmpty() && trimmed.back().isSpace())
        trimmed.chop(1);
    return metrics.horizontalAdvance(trimmed);
}

}

WrappedText::WrappedText(const QString &text, QWidget *parent) : QWidget(parent), _text(text), _font(font()) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    _colour = palette().color(QPalette::WindowText);
    // Painted text is invisible to a screen reader (and to UI automation) unless it is named.
    setAccessibleName(_text);
}

void WrappedText::changed(QSize oldHint) {
    _layout = {};
    if (sizeHint() != oldHint || heightForWidth(width()) != height())
        updateGeometry();
    updateTooltip();
    update();
}

void WrappedText::setText(const QString &text) {
    if (text == _text)
        return;
    const QSize oldHint = sizeHint();
    _text = text;
    setAccessibleName(_text);
    changed(oldHint);
}

void WrappedText::setTextFont(const QFont &font) {
    const QSize oldHint = sizeHint();
    _font = font;
    changed(oldHint);
}

void WrappedText::setColour(const QColor &colour) {
    if (colour == _colour)
        return;
    _colour = colour;
    update();
}

void WrappedText::setAlignment(Qt::Alignment alignment) {
    _alignment = alignment;
    update();
}

void WrappedText::setBackground(const QColor &colour) {
    _background = colour;
    setAttribute(Qt::WA_OpaquePaintEvent, colour.isValid() && colour.alpha() == 255);
    update();
}

void WrappedText::setWidthSample(const QString &sample) {
    const QSize oldHint = sizeHint();
    _sampleWidth = QFontMetrics(_font).horizontalAdvance(sample);
    changed(oldHint);
}

void WrappedText::setOnClick(std::function<void()> onClick) {
    _onClick = std::move(onClick);
    setCursor(_onClick ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

int WrappedText::naturalWidth() const {
    const QFontMetrics metrics(_font);
    int widest = 0;
    for (const QString &paragraph : _text.split(QLatin1Char('\n')))
        widest = std::max(widest, shownWidth(metrics, paragraph));
    return std::max(widest, _sampleWidth);
}

QSize WrappedText::sizeHint() const { return {naturalWidth(), QFontMetrics(_font).height()}; }

QSize WrappedText::minimumSizeHint() const {
    // A sample width is kept as long as there is room; below it the text wraps or elides like any other.
    return {0, QFontMetrics(_font).height()};
}

int WrappedText::heightForWidth(int width) const {
    const QFontMetrics metrics(_font);
    const auto lines = linesFor(width).size();
    return static_cast<int>(lines) * metrics.height() + static_cast<int>(std::max<qsizetype>(lines - 1, 0)) * metrics.leading();
}

const WrappedText::Layout &WrappedText::layoutFor(int width) const {
    if (_layout.width == width)
        return _layout;
    const QFontMetrics metrics(_font);
    QStringList lines;
    bool elided = false;
    auto pushPiece = [&](const QString &piece) {
        if (shownWidth(metrics, piece) > width) {
            lines.append(metrics.elidedText(piece.trimmed(), Qt::ElideRight, std::max(width, 0)));
            elided = true;
        } else {
            lines.append(piece);
        }
    };
    for (const QString &paragraph : _text.split(QLatin1Char('\n'))) {
        QString current;
        for (const QString &piece : breakPieces(paragraph)) {
            if (current.isEmpty()) {
                current = piece;
            } else if (shownWidth(metrics, current + piece) <= width) {
                current += piece;
            } else {
                pushPiece(current);
                current = piece;
            }
        }
        pushPiece(current);
    }
    for (QString &line : lines) {
        while (!line.isEmpty() && line.back().isSpace())
            line.chop(1);
    }
    _layout = {width, lines, elided};
    return _layout;
}

void WrappedText::updateTooltip() { setToolTip(layoutFor(width()).elided ? _text : QString()); }

void WrappedText::resizeEvent(QResizeEvent *) { updateTooltip(); }

void WrappedText::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    if (_background.isValid())
        painter.fillRect(rect(), _background);
    painter.setFont(_font);
    painter.setPen(_colour);
    const QFontMetrics metrics(_font);
    int y = 0;
    for (const QString &line : linesFor(width())) {
        const QRect lineRect(0, y, width(), metrics.height());
        painter.drawText(lineRect, static_cast<int>((_alignment & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter), line);
        y += metrics.height() + metrics.leading();
    }
}

void WrappedText::mouseReleaseEvent(QMouseEvent *event) {
    if (_onClick && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        auto action = _onClick;
        action();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}
