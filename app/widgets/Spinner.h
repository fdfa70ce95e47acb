#pragma once

#include <QColor>
#include <QWidget>

class LoopingMotion;

// An indeterminate circular progress indicator: an arc that turns while the widget is visible.
// With animations off (tests, screenshots) it stands still at a fixed angle.
class Spinner : public QWidget {
    Q_OBJECT
public:
    // size is the indicator's diameter; an invalid colour means the theme's primary colour.
    explicit Spinner(int size = 36, qreal stroke = 4, QColor color = {}, QWidget *parent = nullptr);

    void setColor(const QColor &color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _size;
    qreal _stroke;
    QColor _color;
    LoopingMotion *_motion;
};
