#include "widgets/PullToRefresh.h"

#include "foundation/Detached.h"
#include "theme/AppTheme.h"
#include "widgets/Spinner.h"

#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

constexpr int kIndicatorSize = 40;
constexpr int kRestingOffset = 16;

} // namespace

PullToRefresh::PullToRefresh(QWidget *content, QWidget *parent)
    : QWidget(parent), _scroll(new QScrollArea(this)), _indicator(new QWidget(this)),
      _spinner(new Spinner(20, 2.5, {}, _indicator)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_scroll);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setWidget(content);
    _scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    _scroll->viewport()->installEventFilter(this);

    // The indicator: a round white card with the spinner, sliding in from the top.
    _indicator->setFixedSize(kIndicatorSize, kIndicatorSize);
    _indicator->setObjectName(QStringLiteral("pullIndicator"));
    _indicator->setStyleSheet(QStringLiteral("#pullIndicator { background: %1; border-radius: %2px; }")
                                  .arg(AppTheme::css(AppTheme::colors().card))
                                  .arg(kIndicatorSize / 2));
    auto *shadow = new QGraphicsDropShadowEffect(_indicator);
    shadow->setBlurRadius(6);
    shadow->setOffset(0, 1);
    shadow->setColor(QColor(0, 0, 0, 0x40));
    _indicator->setGraphicsEffect(shadow);
    _spinner->move((kIndicatorSize - _spinner->width()) / 2, (kIndicatorSize - _spinner->height()) / 2);
    _indicator->hide();
}

PullToRefresh::~PullToRefresh() = default;

QWidget *PullToRefresh::content() const {
    return _scroll->widget();
}

QWidget *PullToRefresh::indicator() const {
    return _indicator;
}

void PullToRefresh::triggerRefresh() {
    if (_refreshing)
        return;
    _refreshing = true;
    setPull(kThreshold);
    Q_EMIT refreshStarted();
    QPointer<PullToRefresh> self(this);
    auto onRefresh = _onRefresh;
    startDetached(QStringLiteral("下拉刷新"), [self, onRefresh]() -> QCoro::Task<void> {
        if (onRefresh)
            co_await onRefresh();
        if (!self)
            co_return;
        self->_refreshing = false;
        self->setPull(0);
        Q_EMIT self->refreshFinished();
    });
}

bool PullToRefresh::eventFilter(QObject *watched, QEvent *event) {
    if (watched != _scroll->viewport())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        _tracking = mouse->button() == Qt::LeftButton && !_refreshing &&
                    _scroll->verticalScrollBar()->value() == _scroll->verticalScrollBar()->minimum();
        _pressY = int(mouse->position().y());
        break;
    }
    case QEvent::MouseMove: {
        if (!_tracking)
            break;
        const int distance = int(static_cast<QMouseEvent *>(event)->position().y()) - _pressY;
        // The pull follows the finger at half speed, as a rubber band does.
        setPull(std::clamp(distance / 2, 0, kThreshold * 3 / 2));
        if (distance > 0)
            return true;
        break;
    }
    case QEvent::MouseButtonRelease:
        if (_tracking) {
            _tracking = false;
            if (_pull >= kThreshold)
                triggerRefresh();
            else
                setPull(0);
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void PullToRefresh::setPull(int distance) {
    _pull = distance;
    _indicator->setVisible(distance > 0 || _refreshing);
    layoutIndicator();
}

void PullToRefresh::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    layoutIndicator();
}

void PullToRefresh::layoutIndicator() {
    // Hidden above the top edge at rest, kRestingOffset below it at the threshold and while the
    // refresh runs.
    const int travel = kIndicatorSize + kRestingOffset;
    const int shown = _refreshing ? kThreshold : std::min(_pull, kThreshold);
    const int y = -kIndicatorSize + travel * shown / kThreshold;
    _indicator->move((width() - kIndicatorSize) / 2, y);
    _indicator->raise();
}
