#pragma once

#include <QColor>
#include <QWidget>

#include <memory>

class ClockTimer;

// A spinning arc that says "working" without saying how far: it turns for as long as it is shown
// (a still arc when animations are off, as in tests).
class CircularProgress : public QWidget {
    Q_OBJECT
public:
    explicit CircularProgress(QColor color = Qt::white, int size = 36, QWidget *parent = nullptr);
    ~CircularProgress() override;

    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor _color;
    int _size;
    int _angle = 0;
    std::unique_ptr<ClockTimer> _timer;
};
