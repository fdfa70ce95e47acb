#pragma once

#include "foundation/Observable.h"
#include "routes/Controller.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

// The sign-in and registration pages' one controller: both forms' texts and switches, the
// remembered sign-in details, signing in, registering and the password-reset link. The
// registration page hands the new account's e-mail back to the sign-in form through it.
class AuthController : public Controller, public std::enable_shared_from_this<AuthController> {
    Q_OBJECT
public:
    // Fills the sign-in form from the remembered details, without waiting for it.
    void onInit() override;

    // Each validator answers the message to show under its field, or an empty text.
    static QString validateAccount(const QString &text);
    static QString validateLoginPassword(const QString &text);
    static QString validateRegisterPassword(const QString &text);
    static QString validateConfirmPassword(const QString &text, const QString &password);

    // Validates the form, then signs in (or registers) in the background; does nothing while a
    // request of the same form runs.
    void login();
    void registerAccount();
    // Opens the service's password-reset page, asking the service for its link first when no
    // system configuration is held; does nothing while that request runs.
    void forgotPassword();
    // Stores the remember-me choice and, with it, the trimmed account and password (or forgets them).
    QCoro::Task<void> saveLoginInfo();

    void togglePasswordVisibility() { isPasswordVisible.set(!isPasswordVisible.get()); }
    void toggleRegisterPasswordVisibility() { isRegisterPasswordVisible.set(!isRegisterPasswordVisible.get()); }
    void toggleRegisterConfirmPasswordVisibility() {
        isRegisterConfirmPasswordVisible.set(!isRegisterConfirmPasswordVisible.get());
    }

    // The forms' validation as the views show it (each field its own message); without a view
    // the texts below are checked with the same validators.
    std::function<bool()> loginFormKey;
    std::function<bool()> registerFormKey;

    // Sign-in form.
    Observable<QString> loginEmail;
    Observable<QString> loginPassword;
    Observable<bool> isPasswordVisible{false};
    Observable<bool> isLoginLoading{false};
    Observable<bool> rememberMe{false};

    // Registration form.
    Observable<QString> registerEmail;
    Observable<QString> registerPassword;
    Observable<QString> registerConfirmPassword;
    Observable<bool> isRegisterPasswordVisible{false};
    Observable<bool> isRegisterConfirmPasswordVisible{false};
    Observable<bool> isRegisterLoading{false};

private:
    static QCoro::Task<void> initRememberMe(std::shared_ptr<AuthController> self);
    static QCoro::Task<void> signIn(std::shared_ptr<AuthController> self);
    static QCoro::Task<void> signUp(std::shared_ptr<AuthController> self);
    static QCoro::Task<void> openResetLink(std::shared_ptr<AuthController> self);
    bool loginFormValid() const;
    bool registerFormValid() const;

    bool _fetchingResetLink = false;
};
