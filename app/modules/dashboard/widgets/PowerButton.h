#pragma once

#include <QAbstractButton>
#include <QColor>

#include <functional>

class QVariantAnimation;

// The round start/stop button. Its look follows the flags alone, starting before stopping before
// running; taps reach onPressed only in the running and idle looks.
class PowerButton : public QAbstractButton {
public:
    struct Inputs {
        bool isRunning = false;
        bool isStopping = false;
        bool isStarting = false;
        std::function<void()> onPressed;
        int size = 120;
        int iconSize = 40;
        int fontSize = 16;
        QColor idleColor{0x5E, 0x90, 0xE0};
        QColor runningColor{0xE1, 0x70, 0x55};
        QColor stoppingColor{0xFF, 0x9F, 0x43};
        QColor startingColor{0x34, 0x98, 0xDB};
    };

    enum class State { Starting, Stopping, Running, Idle };

    explicit PowerButton(Inputs inputs, QWidget *parent = nullptr);

    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return _inputs; }

    State state() const;
    QColor fillColour() const;
    char32_t iconCodePoint() const;
    QString label() const;
    bool showsSpinner() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    void press();
    QRectF spinnerRect() const;

    Inputs _inputs;
    QVariantAnimation *_spinner;
};
