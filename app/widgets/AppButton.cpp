/*
 * Wraps one rounded QPushButton in a widget that supplies the side spacing and the sizing. A given
 * width sets a fixed, centred button; without one the button stretches. setColors() rebuilds the
 * whole style sheet. Each click emits pressed() first and then runs the stored callback.
 */
#include "widgets/AppButton.h"

#include "theme/AppTheme.h"

#include <QHBoxLayout>

AppButton::AppButton(const QString &text, std::function<void()> onPressed, QColor background, QColor textColor,
                     std::optional<int> width, QWidget *parent)
    : QWidget(parent), _onPressed(std::move(onPressed)) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(kOuterSpacing, 0, kOuterSpacing, 0);
    _button = new QPushButton(text, this);
    _button->setCursor(Qt::PointingHandCursor);
    _button->setFixedHeight(kHeight);
    _button->setFont(AppTheme::font(16, QFont::Bold));
    if (width) {
        // Clamped: a width of 80 becomes 100, and 150 stays 150.
        _button->setFixedWidth(std::max(100, *width));
        layout->addWidget(_button, 0, Qt::AlignCenter);
        // The wrapper hugs the button, so a layout does not stretch it.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    } else {
        _button->setMinimumWidth(100);
        _button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        layout->addWidget(_button);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    setColors(background, textColor);
    // The callback is read at click time, so a setOnPressed() call after construction takes
    // effect.
    connect(_button, &QPushButton::clicked, this, [this] {
        Q_EMIT pressed();
        if (_onPressed)
            _onPressed();
    });
}

void AppButton::setText(const QString &text) {
    _button->setText(text);
}

QString AppButton::text() const {
    return _button->text();
}

void AppButton::setColors(const QColor &background, const QColor &textColor) {
    _background = background;
    _textColor = textColor;
    // Lowers the colour's value by a factor of 1.12: #2196F3, with value 243, becomes about 217.
    QColor pressed = background.darker(112);
    _button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 25px;"
                                          " padding: 0 16px; font-size: 16px; font-weight: bold; }"
                                          " QPushButton:pressed { background: %3; }"
                                          " QPushButton:disabled { background: rgba(0, 0, 0, 31); color: rgba(0, 0, 0, 97); }")
                               .arg(AppTheme::css(background), AppTheme::css(textColor), AppTheme::css(pressed)));
}

void AppButton::setButtonEnabled(bool enabled) {
    _button->setEnabled(enabled);
}
