#pragma once

#include <QColor>
#include <QWidget>

// The logo tile: a square of the given side with a quarter-side corner radius, the vpn_lock icon
// at half the side in its centre.
class AppLogo : public QWidget {
    Q_OBJECT
public:
    explicit AppLogo(int size = 80, QColor background = QColor(0x21, 0x96, 0xF3), QColor iconColor = Qt::white,
                     QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _size;
    QColor _background;
    QColor _iconColor;
};
