#pragma once

#include <QObject>

class QVariantAnimation;
class QWidget;

// The clock of an endless drawing (a turning arc, a sliding bar): a progress running from 0 to 1
// once a period, over and over, repainting its widget at each step. It runs only while the
// widget is shown and animations are on; otherwise it stands at the start, so a hidden page or
// a screenshot costs nothing and always looks the same.
class LoopingMotion : public QObject {
public:
    LoopingMotion(QWidget *widget, int periodMs);

    double progress() const;
    bool isRunning() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QVariantAnimation *_animation;
};
