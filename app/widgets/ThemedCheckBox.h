#pragma once

#include <QCheckBox>

// A check box drawn as Material draws one, in the colours of the theme in force: checked, a box
// filled with the primary colour and a white tick; unchecked, an empty box with a border in the
// theme's icon colour. The platform's own check box takes its tick from the window palette,
// which on a dark theme gives a light grey tick on a white box.
class ThemedCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit ThemedCheckBox(const QString &text, QWidget *parent = nullptr);

    static constexpr int kBoxSize = 18;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The box's place in the widget.
    QRect boxRect() const;

protected:
    bool hitButton(const QPoint &pos) const override;
    void paintEvent(QPaintEvent *event) override;

private:
    static constexpr int kGap = 8;
};
