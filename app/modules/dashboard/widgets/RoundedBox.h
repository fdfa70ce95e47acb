#pragma once

#include <QColor>
#include <QWidget>

// A filled rounded rectangle, optionally outlined, that holds other widgets: the dashboard's cards
// and tiles.
class RoundedBox : public QWidget {
public:
    struct Look {
        QColor fill;
        int radius = 16;
        // Invalid: no outline.
        QColor border;
    };

    explicit RoundedBox(Look look, QWidget *parent = nullptr);

    const Look &look() const { return _look; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Look _look;
};
