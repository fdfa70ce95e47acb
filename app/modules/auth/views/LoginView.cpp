#include "modules/auth/views/LoginView.h"

#include "modules/auth/controllers/AuthController.h"
#include "modules/auth/widgets/AuthFields.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "theme/AppTheme.h"
#include "widgets/AppButton.h"
#include "widgets/AppLogo.h"
#include "widgets/AppTitle.h"
#include "widgets/CustomTextField.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace AuthFields;

LoginView::LoginView(QWidget *parent)
    : QWidget(parent), _controller(DependencyContainer::instance().find<AuthController>()) {
    setObjectName(QStringLiteral("loginView"));
    AuthController &controller = *_controller;

    auto *bar = barTitle(QStringLiteral("登录"), nullptr);
    bar->setFixedHeight(60);

    auto *form = new QWidget;
    form->setObjectName(QStringLiteral("loginForm"));
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(0);
    column->addWidget(new AppLogo(100, kLightGrey, AppTheme::colors().primary, form), 0, Qt::AlignHCenter);
    column->addSpacing(24);
    auto *title = new AppTitle(QStringLiteral("欢迎回来"), QStringLiteral("请登录以继续使用"), kMidGrey, 32, form);
    column->addWidget(title);
    column->addSpacing(40);

    _account = account(form);
    _account->setValidator(&AuthController::validateAccount);
    bindText(_account, controller.loginEmail);
    column->addWidget(_account);
    column->addSpacing(16);

    _password = password(QStringLiteral("密码"), controller.isPasswordVisible,
                         [&controller] { controller.togglePasswordVisibility(); }, form);
    _password->setValidator(&AuthController::validateLoginPassword);
    bindText(_password, controller.loginPassword);
    column->addWidget(_password);

    auto *options = new QWidget(form);
    auto *optionsRow = new QHBoxLayout(options);
    optionsRow->setContentsMargins(0, 8, 0, 8);
    optionsRow->setSpacing(4);
    _remember = new QCheckBox(QStringLiteral("记住我"), options);
    _remember->setObjectName(QStringLiteral("rememberMe"));
    _remember->setFont(AppTheme::font(14));
    // The box is drawn a little smaller than the default one.
    _remember->setStyleSheet(QStringLiteral("QCheckBox { color: %1; } QCheckBox::indicator { width: 16px; height: 16px; }")
                                 .arg(AppTheme::css(kDarkText)));
    _remember->setChecked(controller.rememberMe.get());
    connect(_remember, &QCheckBox::toggled, this, [&controller](bool checked) { controller.rememberMe.set(checked); });
    controller.rememberMe.subscribe(this, [this, &controller] { _remember->setChecked(controller.rememberMe.get()); });
    optionsRow->addWidget(_remember);
    optionsRow->addStretch(1);
    auto *forgot = textButton(QStringLiteral("忘记密码?"), 14, 8, options);
    connect(forgot, &QPushButton::clicked, this, [&controller] { controller.forgotPassword(); });
    optionsRow->addWidget(forgot);
    column->addWidget(options);
    column->addSpacing(16);

    _submit = new AppButton(QStringLiteral("登录"), [&controller] { controller.login(); }, AppTheme::colors().primary,
                            Qt::white, std::nullopt, form);
    const auto showBusy = [this, &controller] {
        _submit->setText(controller.isLoginLoading.get() ? QStringLiteral("登录中...") : QStringLiteral("登录"));
    };
    controller.isLoginLoading.subscribe(this, showBusy);
    showBusy();
    column->addWidget(_submit);
    column->addSpacing(16);

    auto *signUp = new QWidget(form);
    auto *signUpRow = new QHBoxLayout(signUp);
    signUpRow->setContentsMargins(0, 0, 0, 0);
    signUpRow->setSpacing(0);
    signUpRow->addStretch(1);
    auto *question = new QLabel(QStringLiteral("还没有账号?"), signUp);
    question->setFont(AppTheme::font(14));
    question->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::css(kDarkGrey)));
    signUpRow->addWidget(question);
    auto *registerButton = textButton(QStringLiteral("注册"), 14, 4, signUp);
    connect(registerButton, &QPushButton::clicked, this, [] {
        if (Navigator *navigator = Navigator::current())
            navigator->push(QStringLiteral("/register"));
    });
    signUpRow->addWidget(registerButton);
    signUpRow->addStretch(1);
    column->addWidget(signUp);
    column->addStretch(1);

    // The controller may outlive this page (it belongs to "/login"), so the form is asked only
    // while the page exists.
    controller.loginFormKey = [view = QPointer<LoginView>(this)] {
        if (!view)
            return false;
        Form fields{view->_account, view->_password};
        return fields.validate();
    };

    assemblePage(this, bar, form);
}
