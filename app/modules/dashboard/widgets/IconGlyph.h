#pragma once

#include <QAbstractButton>
#include <QColor>

#include <functional>

// One Material icon in a square box: a plain icon, or an icon button when it has a click action.
// A button box is the icon plus its padding, at least minBox wide and high.
class IconGlyph : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        char32_t codePoint = 0;
        int size = 24;
        QColor colour;
        int padding = 0;
        int minBox = 0;
        // Drawn mirrored when the text runs right to left.
        bool mirrorInRtl = false;
    };

    explicit IconGlyph(Look look, QWidget *parent = nullptr);

    void setLook(Look look);
    const Look &look() const { return _look; }
    // Absent means a plain icon that takes no clicks and no focus: read as a picture of what it
    // shows; a button is read by the accessible name its owner gives it.
    void setOnClick(std::function<void()> onClick);
    bool hasClickAction() const { return static_cast<bool>(_onClick); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int boxSize() const;

    Look _look;
    std::function<void()> _onClick;
};
