#include "widgets/FittingScrollArea.h"

#include <QEvent>
#include <QLayout>
#include <QResizeEvent>

FittingScrollArea::FittingScrollArea(QWidget *content, int fallbackWidth, QWidget *parent)
    : QScrollArea(parent), _fallbackWidth(fallbackWidth) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(content);
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    content->installEventFilter(this);
}

int FittingScrollArea::heightForWidth(int width) const {
    const QWidget *content = widget();
    if (content->layout() && content->layout()->hasHeightForWidth())
        return content->layout()->totalHeightForWidth(width);
    return content->sizeHint().height();
}

QSize FittingScrollArea::sizeHint() const {
    return {width(), heightForWidth(measuredWidth())};
}

bool FittingScrollArea::eventFilter(QObject *watched, QEvent *event) {
    // The content grew (an error line appeared): let the card fit again.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        showBarIfOverflowing(size());
    }
    return QScrollArea::eventFilter(watched, event);
}

void FittingScrollArea::resizeEvent(QResizeEvent *event) {
    showBarIfOverflowing(event->size());
    QScrollArea::resizeEvent(event);
}

// Decided here, at once: left to the scroll area, a bar shown while the card was still being
// fitted stays up until a later turn of the event loop, beside a text that fits.
void FittingScrollArea::showBarIfOverflowing(QSize size) {
    const bool overflows = heightForWidth(size.width()) > size.height();
    setVerticalScrollBarPolicy(overflows ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}
