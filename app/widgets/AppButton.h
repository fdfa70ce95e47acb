#pragma once

#include <QColor>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

// The rounded raised button of the sign-in pages and dialogs: height 50, radius 25, label 16
// bold, 32 of space left and right of the button. With a width it takes exactly that width
// (at least 100); without one it stretches.
//
//     auto *login = new AppButton(QStringLiteral("登录"), [this] { controller->login(); });
//
// Tests find the inner QPushButton by its text.
class AppButton : public QWidget {
    Q_OBJECT
public:
    AppButton(const QString &text, std::function<void()> onPressed = {}, QColor background = QColor(0x21, 0x96, 0xF3),
              QColor textColor = Qt::white, std::optional<int> width = std::nullopt, QWidget *parent = nullptr);

    QPushButton *button() const { return _button; }
    void setText(const QString &text);
    QString text() const;
    void setOnPressed(std::function<void()> onPressed) { _onPressed = std::move(onPressed); }
    void setColors(const QColor &background, const QColor &textColor);
    // A disabled button greys out and ignores clicks.
    void setButtonEnabled(bool enabled);

    static constexpr int kHeight = 50;
    static constexpr int kOuterSpacing = 32;

Q_SIGNALS:
    void pressed();

private:
    QPushButton *_button;
    std::function<void()> _onPressed;
    QColor _background;
    QColor _textColor;
};
