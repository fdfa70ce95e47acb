/*
 * Frames a page: it paints the background, lays the body above an optional bottom bar, and turns a
 * left-button drag on empty space into one window-drag request. Press, move and release share
 * _pressed, _dragging and _pressPos. A drag starts only after the pointer moves past the
 * platform's drag distance, and release clears both flags.
 */
#include "widgets/DraggableScaffold.h"

#include "desktop/plugins/WindowManager.h"
#include "foundation/Detached.h"
#include "theme/AppTheme.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

DraggableScaffold::DraggableScaffold(QWidget *body, QColor background, QWidget *bottomBar, QWidget *parent)
    : QWidget(parent), _body(body), _bottomBar(bottomBar), _background(background) {
    setObjectName(QStringLiteral("draggableScaffold"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The body takes all stretch, so the bottom bar keeps its own height.
    if (body)
        layout->addWidget(body, 1);
    if (bottomBar)
        layout->addWidget(bottomBar);
    // Only a scaffold that follows the theme repaints when dark mode changes.
    if (!_background.isValid())
        AppTheme::darkMode().subscribe(this, [this] { update(); });
}

void DraggableScaffold::setBackground(QColor background) {
    _background = background;
    update();
}

void DraggableScaffold::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), _background.isValid() ? _background : AppTheme::colors().pageBackground);
}

void DraggableScaffold::mousePressEvent(QMouseEvent *event) {
    // Only presses that no control took arrive here.
    if (event->button() == Qt::LeftButton) {
        _pressed = true;
        _dragging = false;
        // A global position stays correct even when the window itself moves.
        _pressPos = event->globalPosition().toPoint();
    }
    event->accept();
}

void DraggableScaffold::mouseMoveEvent(QMouseEvent *event) {
    event->accept();
    // Once a drag has been requested, further moves in the same press request nothing.
    if (!_pressed || _dragging || !(event->buttons() & Qt::LeftButton))
        return;
    // A move shorter than the drag distance, measured in Manhattan length, is treated as part of a
    // click.
    if ((event->globalPosition().toPoint() - _pressPos).manhattanLength() < QApplication::startDragDistance())
        return;
    _dragging = true;
    // The call runs detached: the handler returns without waiting for the window plug-in.
    startDetached(QStringLiteral("startDragging"), []() -> QCoro::Task<void> {
        const QString method = QStringLiteral("startDragging");
        co_await WindowManager::instance().call(method);
    });
}

void DraggableScaffold::mouseReleaseEvent(QMouseEvent *event) {
    // Resetting both flags lets the next press start a new drag.
    _pressed = false;
    _dragging = false;
    event->accept();
}

void DraggableScaffold::mouseDoubleClickEvent(QMouseEvent *event) {
    event->accept();
}

void DraggableScaffold::wheelEvent(QWheelEvent *event) {
    event->accept();
}
