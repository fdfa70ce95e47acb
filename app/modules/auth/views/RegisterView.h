#pragma once

#include <QWidget>

#include <memory>

class AppButton;
class AuthController;
class CustomTextField;

// "/register": account, password and its confirmation, and the registration button; opened on
// top of the sign-in page, which it returns to.
class RegisterView : public QWidget {
    Q_OBJECT
public:
    explicit RegisterView(QWidget *parent = nullptr);

    CustomTextField *accountField() const { return _account; }
    CustomTextField *passwordField() const { return _password; }
    CustomTextField *confirmField() const { return _confirm; }

private:
    std::shared_ptr<AuthController> _controller;
    CustomTextField *_account = nullptr;
    CustomTextField *_password = nullptr;
    CustomTextField *_confirm = nullptr;
    AppButton *_submit = nullptr;
};
