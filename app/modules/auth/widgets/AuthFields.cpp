#include "modules/auth/widgets/AuthFields.h"

#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/CustomTextField.h"
#include "widgets/DraggableScaffold.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace AuthFields {

namespace {
constexpr char32_t kPersonIcon = 0xE497;
constexpr char32_t kLockIcon = 0xE3B1;
constexpr char32_t kVisibilityIcon = 0xE6BD;
constexpr char32_t kVisibilityOffIcon = 0xE6BE;
constexpr int kEyeSize = 24;
} // namespace

CustomTextField *account(QWidget *parent) {
    auto *field = new CustomTextField(QStringLiteral("用户名"), false, parent);
    field->setPrefixIcon(kPersonIcon);
    return field;
}

CustomTextField *password(const QString &label, Observable<bool> &visible, std::function<void()> toggle,
                          QWidget *parent) {
    auto *field = new CustomTextField(label, true, parent);
    field->setPrefixIcon(kLockIcon);
    auto *eye = new QPushButton;
    eye->setObjectName(QStringLiteral("visibilityToggle"));
    eye->setFlat(true);
    eye->setCursor(Qt::PointingHandCursor);
    eye->setFixedSize(kEyeSize + 16, kEyeSize + 16);
    eye->setIconSize(QSize(kEyeSize, kEyeSize));
    eye->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    eye->setFocusPolicy(Qt::NoFocus);
    QObject::connect(eye, &QPushButton::clicked, eye, [toggle = std::move(toggle)] { toggle(); });
    field->setSuffixWidget(eye);
    const auto show = [field, eye, &visible] {
        field->setObscureText(!visible.get());
        const QColor grey = kMidGrey;
        eye->setIcon(MaterialIcon::icon(visible.get() ? kVisibilityOffIcon : kVisibilityIcon, kEyeSize, grey));
        eye->setAccessibleName(visible.get() ? QStringLiteral("隐藏密码") : QStringLiteral("显示密码"));
    };
    show();
    visible.subscribe(field, show);
    return field;
}

void bindText(CustomTextField *field, Observable<QString> &text) {
    field->setText(text.get());
    QObject::connect(field->lineEdit(), &QLineEdit::textChanged, field, [&text](const QString &value) {
        text.set(value);
    });
    text.subscribe(field, [field, &text] {
        if (field->text() != text.get())
            field->setText(text.get());
    });
}

QLabel *barTitle(const QString &title, QWidget *parent) {
    auto *label = new QLabel(title, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(AppTheme::font(18, QFont::Bold));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::css(kDarkText)));
    return label;
}

QPushButton *textButton(const QString &text, int pixelSize, int sidePadding, QWidget *parent) {
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(AppTheme::font(pixelSize, QFont::Medium));
    button->setMinimumSize(10, 36);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1;"
                                         " padding: 0 %2px; }"
                                         "QPushButton:hover { background: %3; border-radius: 4px; }")
                              .arg(AppTheme::css(AppTheme::colors().primary))
                              .arg(sidePadding)
                              .arg(AppTheme::css(QColor(0x21, 0x96, 0xF3, 0x14))));
    return button;
}

void assemblePage(QWidget *view, QWidget *bar, QWidget *form) {
    auto *page = new QWidget;
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);
    pageLayout->addWidget(bar);

    auto *scroll = new QScrollArea(page);
    scroll->setWidget(form);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: white; }"));
    pageLayout->addWidget(scroll, 1);

    auto *scaffold = new DraggableScaffold(page, QColor(Qt::white));
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);
}

} // namespace AuthFields
