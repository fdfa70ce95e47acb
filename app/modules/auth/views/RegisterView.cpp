#include "modules/auth/views/RegisterView.h"

#include "modules/auth/controllers/AuthController.h"
#include "modules/auth/widgets/AuthFields.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/AppButton.h"
#include "widgets/AppLogo.h"
#include "widgets/AppTitle.h"
#include "widgets/CustomTextField.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace AuthFields;

namespace {
constexpr char32_t kBackIcon = 0xE092;
} // namespace

RegisterView::RegisterView(QWidget *parent)
    : QWidget(parent), _controller(DependencyContainer::instance().find<AuthController>()) {
    setObjectName(QStringLiteral("registerView"));
    AuthController &controller = *_controller;

    auto *bar = new QWidget;
    bar->setFixedHeight(60);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 16, 0);
    barRow->setSpacing(0);
    auto *back = new QPushButton(bar);
    back->setObjectName(QStringLiteral("backButton"));
    back->setAccessibleName(QStringLiteral("返回"));
    back->setFixedSize(42, 42);
    back->setIcon(MaterialIcon::icon(kBackIcon, 22, kDarkText));
    back->setIconSize(QSize(22, 22));
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 21px; background: transparent; }"
                                       "QPushButton:hover { background: rgba(0, 0, 0, 20); }"));
    connect(back, &QPushButton::clicked, this, [] {
        if (Navigator *navigator = Navigator::current())
            navigator->pop();
    });
    barRow->addWidget(back);
    barRow->addWidget(barTitle(QStringLiteral("注册"), bar), 1);
    barRow->addSpacing(50);

    auto *form = new QWidget;
    form->setObjectName(QStringLiteral("registerForm"));
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(24, 0, 24, 0);
    column->setSpacing(0);
    column->addSpacing(10);
    column->addWidget(new AppLogo(90, kLightGrey, AppTheme::colors().primary, form), 0, Qt::AlignHCenter);
    column->addSpacing(20);
    column->addWidget(new AppTitle(QStringLiteral("创建账号"), QStringLiteral("请填写以下信息注册"), kMidGrey, 24, form));
    column->addSpacing(30);

    _account = account(form);
    _account->setValidator(&AuthController::validateAccount);
    bindText(_account, controller.registerEmail);
    column->addWidget(_account);
    column->addSpacing(16);

    _password = password(QStringLiteral("密码"), controller.isRegisterPasswordVisible,
                         [&controller] { controller.toggleRegisterPasswordVisibility(); }, form);
    _password->setValidator(&AuthController::validateRegisterPassword);
    bindText(_password, controller.registerPassword);
    column->addWidget(_password);
    column->addSpacing(16);

    _confirm = password(QStringLiteral("确认密码"), controller.isRegisterConfirmPasswordVisible,
                        [&controller] { controller.toggleRegisterConfirmPasswordVisibility(); }, form);
    _confirm->setValidator([this](const QString &text) {
        return AuthController::validateConfirmPassword(text, _password->text());
    });
    bindText(_confirm, controller.registerConfirmPassword);
    column->addWidget(_confirm);
    column->addSpacing(30);

    _submit = new AppButton(QStringLiteral("注册"), [&controller] { controller.registerAccount(); },
                            AppTheme::colors().primary, Qt::white, std::nullopt, form);
    const auto showBusy = [this, &controller] {
        _submit->setText(controller.isRegisterLoading.get() ? QStringLiteral("注册中...") : QStringLiteral("注册"));
    };
    controller.isRegisterLoading.subscribe(this, showBusy);
    showBusy();
    column->addWidget(_submit);
    column->addSpacing(30);
    column->addStretch(1);

    // The controller may outlive this page (it belongs to "/login"), so the form is asked only
    // while the page exists.
    controller.registerFormKey = [view = QPointer<RegisterView>(this)] {
        if (!view)
            return false;
        Form fields{view->_account, view->_password, view->_confirm};
        return fields.validate();
    };

    assemblePage(this, bar, form);
}
