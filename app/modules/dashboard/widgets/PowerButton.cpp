/*
 * Draws and drives the round start/stop button. State, colour, icon, label and spinner are all
 * worked out afresh from the stored Inputs. setInputs therefore only stores them, resizes the
 * button and refreshes the cursor, accessible name and spinner animation. A click must pass
 * hitButton, which accepts only points inside the circle, before press forwards it to onPressed.
 * paintEvent stacks the icon, the label and, while busy, a turning arc whose angle is the
 * animation's current value.
 */
#include "PowerButton.h"

#include "WidgetTheme.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

namespace {

// These are the vertical gaps of the painted stack. spinnerRect and paintEvent share them, so the
// repainted area matches the drawn arc.
constexpr double kIconGap = 8.4;
constexpr double kSpinnerGap = 6;
constexpr double kSpinnerSize = 20;
constexpr double kSpinnerStroke = 2;

}

PowerButton::PowerButton(Inputs inputs, QWidget *parent)
    : QAbstractButton(parent), _spinner(new QVariantAnimation(this)) {
    // One full turn from 0 to 360 degrees every 1333 ms, repeated without end because the loop
    // count is -1.
    _spinner->setStartValue(0.0);
    _spinner->setEndValue(360.0);
    _spinner->setDuration(1333);
    _spinner->setLoopCount(-1);
    // Each animation tick repaints only the spinner's square plus 2 pixels around it, not the
    // whole circle.
    connect(_spinner, &QVariantAnimation::valueChanged, this, [this] { update(spinnerRect().toAlignedRect().adjusted(-2, -2, 2, 2)); });
    connect(this, &QAbstractButton::clicked, this, &PowerButton::press);
    setFocusPolicy(Qt::TabFocus);
    setInputs(std::move(inputs));
}

void PowerButton::setInputs(Inputs inputs) {
    _inputs = std::move(inputs);
    setFixedSize(_inputs.size, _inputs.size);
    // The hand cursor appears only when a tap would reach onPressed: the running or idle look with
    // an action set.
    const bool tappable = (state() == State::Running || state() == State::Idle) && _inputs.onPressed;
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The label is painted, not the button's text: named for screen readers and UI automation.
    setAccessibleName(label());
    // The spinner turns only while a start or stop is under way, so an idle page stays idle.
    if (showsSpinner() && AppTheme::animationsEnabled())
        _spinner->start();
    else
        _spinner->stop();
    update();
}

PowerButton::State PowerButton::state() const {
    if (_inputs.isStarting)
        return State::Starting;
    if (_inputs.isStopping)
        return State::Stopping;
    if (_inputs.isRunning)
        return State::Running;
    return State::Idle;
}

QColor PowerButton::fillColour() const {
    switch (state()) {
    case State::Starting: return _inputs.startingColor;
    case State::Stopping: return _inputs.stoppingColor;
    case State::Running: return _inputs.runningColor;
    case State::Idle: return _inputs.idleColor;
    }
    return _inputs.idleColor;
}

char32_t PowerButton::iconCodePoint() const {
    switch (state()) {
    case State::Starting: return 0xe62f;
    case State::Stopping: return 0xe325;
    default: return 0xe4e3;
    }
}

QString PowerButton::label() const {
    switch (state()) {
    case State::Starting: return QStringLiteral("正在验证...");
    case State::Stopping: return QStringLiteral("正在停止...");
    case State::Running: return QStringLiteral("点击停止");
    case State::Idle: return QStringLiteral("点击加速");
    }
    return {};
}

bool PowerButton::showsSpinner() const { return state() == State::Starting || state() == State::Stopping; }

QSize PowerButton::sizeHint() const { return {_inputs.size, _inputs.size}; }

// Only points inside the circle count as presses. With size 120 the radius is 60; a press at (10,
// 10) lies 50 and 50 from the centre, and 5000 > 3600, so it is ignored and the square's corners
// stay dead.
bool PowerButton::hitButton(const QPoint &pos) const {
    const QPointF offset = QPointF(pos) - QRectF(rect()).center();
    const double radius = _inputs.size / 2.0;
    return offset.x() * offset.x() + offset.y() * offset.y() <= radius * radius;
}

void PowerButton::press() {
    if (state() == State::Starting || state() == State::Stopping)
        return;
    // Copied first: the action may change this button's inputs.
    if (auto action = _inputs.onPressed)
        action();
}

// Centres the stack as it is laid out when the spinner shows, then puts the spinner at the bottom
// of that stack. For size 120, icon 40 and a line height of 20: stack = 40 + 8.4 + 20 + 6 + 20 =
// 94.4 and top = 12.8, so the 20-pixel square sits at (50, 87.2).
QRectF PowerButton::spinnerRect() const {
    const QFontMetricsF metrics(AppTheme::font(_inputs.fontSize, QFont::Medium));
    const double stack = _inputs.iconSize + kIconGap + metrics.height() + kSpinnerGap + kSpinnerSize;
    const double top = (_inputs.size - stack) / 2.0;
    return {(_inputs.size - kSpinnerSize) / 2.0, top + stack - kSpinnerSize, kSpinnerSize, kSpinnerSize};
}

void PowerButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fillColour());
    painter.drawEllipse(QRectF(0, 0, _inputs.size, _inputs.size));

    const QFont labelFont = AppTheme::font(_inputs.fontSize, QFont::Medium);
    const QFontMetricsF metrics(labelFont);
    double stack = _inputs.iconSize + kIconGap + metrics.height();
    if (showsSpinner())
        stack += kSpinnerGap + kSpinnerSize;
    double y = (_inputs.size - stack) / 2.0;

    painter.setPen(Qt::white);
    painter.setFont(MaterialIcon::font(_inputs.iconSize));
    painter.drawText(QRectF(0, y, _inputs.size, _inputs.iconSize), Qt::AlignCenter, MaterialIcon::glyph(iconCodePoint()));
    y += _inputs.iconSize + kIconGap;
    painter.setFont(labelFont);
    painter.drawText(QRectF(0, y, _inputs.size, metrics.height()), Qt::AlignCenter, label());

    if (showsSpinner()) {
        const QRectF ring = spinnerRect().adjusted(kSpinnerStroke / 2, kSpinnerStroke / 2, -kSpinnerStroke / 2, -kSpinnerStroke / 2);
        painter.setPen(QPen(Qt::white, kSpinnerStroke, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        // QPainter angles are in sixteenths of a degree and run counter-clockwise. Negating the
        // animation value turns the three-quarter arc clockwise.
        const int start = static_cast<int>(-_spinner->currentValue().toDouble() * 16);
        painter.drawArc(ring, start, 270 * 16);
    }
}
