#pragma once

#include <QScrollArea>

// A vertical scroll area as tall as its content until its dialog card hits the window's height;
// from then on the content scrolls inside the space it gets. The scroll bar stands only beside
// content that overflows.
class FittingScrollArea : public QScrollArea {
    Q_OBJECT
public:
    // Takes ownership of content, which the area paints behind (QScrollArea fills its widget's
    // background). fallbackWidth stands in for the width before the first layout.
    FittingScrollArea(QWidget *content, int fallbackWidth, QWidget *parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    // The content's height at that width: its layout's, else its size hint's.
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

    // The width to measure at: the area's own once laid out.
    int measuredWidth() const { return width() > 0 ? width() : _fallbackWidth; }

private:
    void showBarIfOverflowing(QSize size);

    int _fallbackWidth;
};
