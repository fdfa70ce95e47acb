#pragma once

#include <QWidget>

#include <memory>

class AppButton;
class AuthController;
class CustomTextField;
class QCheckBox;

// "/login": account, password, remember-me, the reset link, the sign-in button and the way to
// registration.
class LoginView : public QWidget {
    Q_OBJECT
public:
    explicit LoginView(QWidget *parent = nullptr);

    CustomTextField *accountField() const { return _account; }
    CustomTextField *passwordField() const { return _password; }
    QCheckBox *rememberBox() const { return _remember; }

private:
    std::shared_ptr<AuthController> _controller;
    CustomTextField *_account = nullptr;
    CustomTextField *_password = nullptr;
    QCheckBox *_remember = nullptr;
    AppButton *_submit = nullptr;
};
