/*
 * Builds the Material alert card as a single column: a wrapped title, the content inside a scroll
 * area that takes the spare height, and a row of text buttons. addAction() adds a button to that
 * row, after a stretch, so the buttons line up at the right in the order they are added.
 * dialogOptions() supplies the card settings that DialogHost needs to host the frame.
 */
#include "widgets/AlertDialogFrame.h"

#include "theme/AppTheme.h"
#include "widgets/DialogHost.h"
#include "widgets/FittingScrollArea.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// At least 48 high, so a card squeezed by a short window still shows where its content is.
class ContentScroll : public FittingScrollArea {
public:
    explicit ContentScroll(QWidget *content) : FittingScrollArea(content, 372) {}
    // A width of 0 keeps the scroll area from widening the dialog.
    QSize minimumSizeHint() const override { return {0, 48}; }
};

} // namespace

AlertDialogFrame::AlertDialogFrame(const QString &title, QWidget *content, QWidget *parent)
    : QWidget(parent), _content(content) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("alertTitle"));
    titleLabel->setFont(AppTheme::font(20, QFont::Medium));
    titleLabel->setWordWrap(true);
    // 24 on three sides and 0 below; the spacing of 20 after it separates the title from the
    // content.
    titleLabel->setContentsMargins(24, 24, 24, 0);
    layout->addWidget(titleLabel);
    layout->addSpacing(20);

    // Lets the dialog card's colour show through behind the content.
    content->setAutoFillBackground(false);
    auto *scroll = new ContentScroll(content);
    scroll->setContentsMargins(0, 0, 0, 0);
    auto *contentRow = new QHBoxLayout;
    contentRow->setContentsMargins(24, 0, 24, 24);
    contentRow->addWidget(scroll);
    // A stretch of 1 gives all extra height to the content row, and a short window squeezes only
    // that row.
    layout->addLayout(contentRow, 1);

    _actions = new QHBoxLayout;
    _actions->setContentsMargins(8, 8, 8, 8);
    _actions->setSpacing(8);
    // Added before any button, so every button added later sits to the right of it.
    _actions->addStretch(1);
    layout->addLayout(_actions);
}

QPushButton *AlertDialogFrame::addAction(const QString &text, std::function<void()> onPressed) {
    auto *button = new QPushButton(text, this);
    button->setProperty("textButton", true);
    button->setCursor(Qt::PointingHandCursor);
    // Reached by Tab only: a click leaves the focus where the user was typing.
    button->setFocusPolicy(Qt::TabFocus);
    button->setFont(AppTheme::font(14, QFont::Medium));
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                         " border-radius: 4px; padding: 8px 8px; min-width: 48px; font-size: 14px;"
                                         " font-weight: 500; }"
                                         " QPushButton:pressed { background: rgba(33, 150, 243, 50); }")
                              .arg(AppTheme::css(AppTheme::colors().primary)));
    // An empty onPressed is tolerated: the click then does nothing.
    connect(button, &QPushButton::clicked, this, [onPressed = std::move(onPressed)] {
        if (onPressed)
            onPressed();
    });
    _actions->addWidget(button);
    return button;
}

DialogOptions AlertDialogFrame::dialogOptions(bool barrierDismissible) {
    DialogOptions options;
    options.barrierDismissible = barrierDismissible;
    // Read at call time, so the card takes the theme in force when the dialog opens.
    options.background = AppTheme::colors().dialog;
    options.radius = 4;
    options.padding = 0;
    options.name = QStringLiteral("alertDialog");
    return options;
}
