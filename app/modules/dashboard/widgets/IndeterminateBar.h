#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

// A progress bar without a value: a bar sliding along its track, moving only while shown.
class IndeterminateBar : public QWidget {
public:
    IndeterminateBar(QColor track, QColor bar, QWidget *parent = nullptr);

    bool isMoving() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor _track;
    QColor _bar;
    QVariantAnimation *_motion;
};
