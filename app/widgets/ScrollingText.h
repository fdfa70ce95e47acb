#pragma once

#include "widgets/FittingScrollArea.h"

class QLabel;

// A wrapped text that is as tall as it needs to be until its dialog card hits the window's
// height; from then on it scrolls inside the space it gets.
class ScrollingText : public FittingScrollArea {
    Q_OBJECT
public:
    ScrollingText(const QString &text, int pixelSize, QWidget *parent = nullptr);

    QLabel *label() const { return _label; }
    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;

private:
    QLabel *_label;
};
