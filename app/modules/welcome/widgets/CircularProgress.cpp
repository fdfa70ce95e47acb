#include "modules/welcome/widgets/CircularProgress.h"

#include "theme/AppTheme.h"
#include "utils/Clock.h"

#include <QPainter>

namespace {
constexpr int kStrokeWidth = 4;
constexpr int kTickMs = 16;
constexpr int kDegreesPerTick = 6;
constexpr int kArcDegrees = 270;
} // namespace

CircularProgress::CircularProgress(QColor color, int size, QWidget *parent)
    : QWidget(parent), _color(std::move(color)), _size(size) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

CircularProgress::~CircularProgress() = default;

void CircularProgress::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (!AppTheme::animationsEnabled() || _timer)
        return;
    _timer = Clock::instance().schedule(kTickMs, true, [this] {
        _angle = (_angle + kDegreesPerTick) % 360;
        update();
    });
}

void CircularProgress::hideEvent(QHideEvent *event) {
    _timer.reset();
    QWidget::hideEvent(event);
}

void CircularProgress::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(_color, kStrokeWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const qreal inset = kStrokeWidth / 2.0 + 1;
    const QRectF arc = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock.
    painter.drawArc(arc, -_angle * 16, kArcDegrees * 16);
}
