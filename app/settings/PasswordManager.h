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

    // What sudo made of a password: took it; refused it (read it and did not take it: it asked
    // again after it, or stopped at its only try under passwd_tries=1), or it was a text sudo
    // could not read as itself, never handed over; could not use it because this account may not
    // use sudo; could not be asked or answered before it read the password (not started, timed
    // out, an authentication error), which says nothing about the password; or read it but gave no
    // answer in time, which says nothing about it either, but it counted as a try: it is not
    // handed to sudo again in the same action.
    enum class SudoAnswer { accepted, refused, notAdministrator, unanswered, readUnanswered };
    // Asks sudo whether password is the administrator password, without running anything as
    // root: "sudo -k -S -p <prompt> -v", the password on standard input only, the run bounded.
    // -k makes sudo ask for the password even while it still holds credentials for this process
    // (a privileged step a moment ago would otherwise let any word pass), and leaves them as they
    // were. A password sudo could not read as itself (unreadableBySudo) is refused without a run.
    static QCoro::Task<SudoAnswer> checkWithSudo(QString password);
    // Why sudo could not read password as one try of itself, or nothing when it can. Without a
    // terminal sudo reads its standard input one byte at a time up to a line feed or a carriage
    // return, at most 1023 bytes, each piece a try of its own (a failed login when it is wrong,
    // and a later line that is right is taken); the password ends at a NUL; and PAM refuses a
    // reply of 512 bytes or more, counted in UTF-8.
    static std::optional<QString> unreadableBySudo(const QString &password);
    static constexpr int kMaxPasswordBytes = 511;
    static inline const QString kLineBreakMessage = QStringLiteral("密码不能包含换行符：系统会把每一行当作一次单独的密码尝试");
    static inline const QString kNulMessage = QStringLiteral("密码不能包含空字符（NUL）：系统只会读到它之前的部分");
    static inline const QString kTooLongMessage = QStringLiteral("密码过长：系统最多接受 511 字节（一个汉字占 3 字节）");
    // sudo writes this prompt, never a translated text, each time it asks for the password: once
    // it shows, sudo has read the password (a wrong one then costs a failed login).
    static constexpr const char *kSudoPrompt = "ruvena-admin-password:";
    // What the user is told when sudo did not accept a password: refusedText for a refusal;
    // the texts below for the other answers.
    static QString answerText(SudoAnswer answer, const QString &refusedText);
    static inline const QString kNotAdministratorMessage =
        QStringLiteral("当前macOS账户不是管理员，无法使用管理员密码，请使用管理员账户");
    static inline const QString kUncheckedMessage = QStringLiteral("无法验证管理员密码，请稍后重试");
    // After a privileged step failed with password: when it is the remembered one and sudo
    // refuses it, it is forgotten (one log line), so that the next need asks the user instead of
    // failing again with it. Answers whether it was forgotten.
    QCoro::Task<bool> forgetIfRefused(QString password);
    // Forgets password, which sudo has just refused, when it is the remembered one (one log
    // line), without asking sudo again: each wrong word handed to sudo counts as a failed login of
    // the account. Answers whether it was forgotten.
    QCoro::Task<bool> forgetRefused(QString password);

    void resetForTests() { _initialized = false; }

private:
    PasswordManager() = default;

    static constexpr int kSudoCheckTimeoutMs = 15000;

    // Whether password is the non-empty remembered one, read without a word in the log; throws
    // what the store throws.
    static QCoro::Task<bool> isRemembered(QString password);
    // Whether the account belongs to macOS's "admin" group (when groups cannot tell: true).
    static QCoro::Task<bool> accountIsAdministrator();

    bool _initialized = false;
};
