#pragma once

#include <QColor>
#include <QWidget>

class LoopingMotion;

// A progress bar without a value: a bar sliding along its track, moving only while shown.
class IndeterminateBar : public QWidget {
public:
    IndeterminateBar(QColor track, QColor bar, QWidget *parent = nullptr);

    bool isMoving() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor _track;
    QColor _bar;
    LoopingMotion *_motion;
};
