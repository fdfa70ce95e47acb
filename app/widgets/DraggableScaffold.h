#pragma once

#include <QColor>
#include <QPoint>
#include <QWidget>

// The frame of every page: a background colour, the body filling the space above an optional
// bottom bar, and a window drag from anywhere that is not a control. A press-and-drag that
// starts on empty space or on a label asks the host's window plug-in to "startDragging" (once
// per drag); controls keep their clicks. Double clicks and wheel events that the body leaves
// unhandled stop here.
//
//     auto *page = new DraggableScaffold(body);            // theme page background
//     auto *home = new DraggableScaffold(body, QColor(Qt::white), bottomBar);
class DraggableScaffold : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of body and bottomBar. An invalid colour means the theme's page background
    // (following light and dark).
    explicit DraggableScaffold(QWidget *body, QColor background = {}, QWidget *bottomBar = nullptr,
                               QWidget *parent = nullptr);

    QWidget *body() const { return _body; }
    QWidget *bottomBar() const { return _bottomBar; }
    void setBackground(QColor background);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    QWidget *_body;
    QWidget *_bottomBar;
    QColor _background;
    bool _pressed = false;
    bool _dragging = false;
    QPoint _pressPos;
};
