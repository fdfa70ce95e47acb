#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

// Remembers the user's administrator password so that privileged steps (copying the core, TUN
// permission) need not ask every time. It lives in the system keychain through the preferences'
// "admin_password" key. No operation throws, and the password never reaches the log.
class PasswordManager {
public:
    static PasswordManager &getInstance();

    bool initialized() const { return _initialized; }

    // The first call logs that the store is ready; later calls do nothing.
    QCoro::Task<void> initialize();
    // The remembered password, or nothing.
    QCoro::Task<std::optional<QString>> getPassword();
    // Whether a non-empty password is remembered.
    QCoro::Task<bool> hasPassword();
    // Whether password equals the remembered one; false when none is remembered.
    QCoro::Task<bool> validatePassword(QString password);
    // Refuses the empty text; otherwise remembers password and returns whether the store took it.
    QCoro::Task<bool> savePassword(QString password);
    QCoro::Task<bool> setPassword(QString password);
    // Remembers the new password without any check, the empty text included.
    QCoro::Task<bool> changePassword(QString newPassword);
    // Forgets the password; true also when none was remembered. False when the keychain did not
    // confirm the removal (a copy may still be in it).
    QCoro::Task<bool> clearPassword();
    QCoro::Task<bool> removePassword();

    // Whether the remembered password is kept for this run only (no keychain answered).
    bool sessionOnly() const;

    // What sudo made of a password: took it, refused it, or could not be asked (not started,
    // timed out).
    enum class SudoAnswer { accepted, refused, unanswered };
    // Asks sudo whether password is the administrator password ("sudo -S -v": the password on
    // standard input only, the run bounded), without running anything as root.
    static QCoro::Task<SudoAnswer> checkWithSudo(QString password);
    // After a privileged step failed with password: when it is the remembered one and sudo
    // refuses it, it is forgotten (one log line), so that the next need asks the user instead of
    // failing again with it. Answers whether it was forgotten.
    QCoro::Task<bool> forgetIfRefused(QString password);

    void resetForTests() { _initialized = false; }

private:
    PasswordManager() = default;

    static constexpr int kSudoCheckTimeoutMs = 15000;

    bool _initialized = false;
};
