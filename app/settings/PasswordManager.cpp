#include "settings/PasswordManager.h"

#include "foundation/AppLogger.h"
#include "foundation/CommandRunner.h"
#include "foundation/SystemTools.h"
#include "settings/SharedPreferencesUtil.h"

#include <QRegularExpression>

#include <exception>

namespace {

const QString &key() { return SharedPreferencesUtil::kAdminPassword; }

QString reason(const std::exception &error) { return QString::fromUtf8(error.what()); }

// What a change of the stored password logs: on success, when the store refused it, when it failed.
struct Outcome {
    QString succeeded;
    QString refused;
    QString failed;
};

// Awaits a write to the store and logs its outcome; never throws. (Callers build every argument
// as a named local before awaiting: GCC 12 miscompiles temporaries inside a co_await expression.)
QCoro::Task<bool> reported(QCoro::Task<bool> store, Outcome outcome) {
    try {
        const bool done = co_await store;
        if (done)
            AppLogger::infoStatic(outcome.succeeded);
        else
            AppLogger::warningStatic(outcome.refused);
        co_return done;
    } catch (const std::exception &error) {
        AppLogger::errorStatic(outcome.failed, reason(error));
        co_return false;
    }
}

} // namespace

PasswordManager &PasswordManager::getInstance() {
    static PasswordManager manager;
    return manager;
}

QCoro::Task<void> PasswordManager::initialize() {
    if (_initialized)
        co_return;
    _initialized = true;
    AppLogger::infoStatic(QStringLiteral("密码管理器初始化完成"));
}

QCoro::Task<std::optional<QString>> PasswordManager::getPassword() {
    try {
        QString storeKey = key();
        auto password = co_await SharedPreferencesUtil::instance().getString(std::move(storeKey));
        AppLogger::infoStatic(password ? QStringLiteral("密码获取成功") : QStringLiteral("未找到保存的密码"));
        co_return password;
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("获取密码时出错"), reason(error));
        co_return std::nullopt;
    }
}

QCoro::Task<bool> PasswordManager::hasPassword() {
    try {
        QString storeKey = key();
        const auto password = co_await SharedPreferencesUtil::instance().getString(std::move(storeKey));
        co_return password && !password->isEmpty();
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("检查密码时出错"), reason(error));
        co_return false;
    }
}

QCoro::Task<bool> PasswordManager::validatePassword(QString password) {
    const auto stored = co_await getPassword();
    co_return stored && *stored == password;
}

QCoro::Task<bool> PasswordManager::savePassword(QString password) {
    if (password.isEmpty()) {
        AppLogger::warningStatic(QStringLiteral("尝试保存空密码"));
        co_return false;
    }
    auto store = SharedPreferencesUtil::instance().setString(key(), password);
    const Outcome outcome{QStringLiteral("密码保存成功"), QStringLiteral("密码保存失败"), QStringLiteral("保存密码时出错")};
    co_return co_await reported(std::move(store), outcome);
}

QCoro::Task<bool> PasswordManager::setPassword(QString password) {
    co_return co_await savePassword(std::move(password));
}

QCoro::Task<bool> PasswordManager::changePassword(QString newPassword) {
    auto store = SharedPreferencesUtil::instance().setString(key(), newPassword);
    const Outcome outcome{QStringLiteral("密码已修改"), QStringLiteral("密码修改失败"), QStringLiteral("修改密码失败")};
    co_return co_await reported(std::move(store), outcome);
}

QCoro::Task<bool> PasswordManager::clearPassword() {
    auto store = SharedPreferencesUtil::instance().remove(key());
    const Outcome outcome{QStringLiteral("密码已清除"), QStringLiteral("密码清除失败"), QStringLiteral("清除密码时出错")};
    co_return co_await reported(std::move(store), outcome);
}

QCoro::Task<bool> PasswordManager::removePassword() {
    co_return co_await clearPassword();
}

bool PasswordManager::sessionOnly() const {
    return SharedPreferencesUtil::instance().sessionOnly();
}

std::optional<QString> PasswordManager::unreadableBySudo(const QString &password) {
    if (password.contains(QLatin1Char('\n')) || password.contains(QLatin1Char('\r')))
        return kLineBreakMessage;
    if (password.contains(QChar(u'\0')))
        return kNulMessage;
    if (password.toUtf8().size() > kMaxPasswordBytes)
        return kTooLongMessage;
    return std::nullopt;
}

QCoro::Task<PasswordManager::SudoAnswer> PasswordManager::checkWithSudo(QString password) {
    // sudo would take such a text for something else than itself: several tries, a part of it,
    // or a reply PAM refuses. It cannot be the password as sudo reads it, and handing it over
    // costs failed logins or lets a part of it pass.
    if (const std::optional<QString> unreadable = unreadableBySudo(password)) {
        AppLogger::warningStatic(QStringLiteral("管理员密码未交给 sudo 验证: ") + *unreadable);
        co_return SudoAnswer::refused;
    }
    // "-v" only refreshes sudo's own time stamp: nothing runs as root; "-k" leaves that time stamp
    // unused and unchanged. The password goes on standard input, followed by one line feed;
    // closing the input makes sudo give up after a wrong one instead of waiting for another.
    CommandSpec spec;
    spec.program = SystemTools::instance().sudo;
    spec.arguments = QStringList{QStringLiteral("-k"), QStringLiteral("-S"), QStringLiteral("-p"),
                                 QString::fromLatin1(kSudoPrompt), QStringLiteral("-v")};
    spec.standardInput = password.toUtf8() + '\n';
    spec.timeoutMs = kSudoCheckTimeoutMs;
    auto running = CommandRunner::instance().run(std::move(spec));
    const CommandResult result = co_await std::move(running);
    if (!result.started())
        co_return SudoAnswer::unanswered;
    const bool read = result.standardError.contains(kSudoPrompt);
    if (result.timedOut)
        co_return read ? SudoAnswer::readUnanswered : SudoAnswer::unanswered;
    if (result.exitCode == 0)
        co_return SudoAnswer::accepted;
    // It read the password and did not take it: it asked again after it, or it allows one try
    // (passwd_tries=1) and stopped there.
    if (read)
        co_return SudoAnswer::refused;
    // Refused before any password was asked for: an account that may not use sudo, or sudo could
    // not authenticate at all (PAM, its configuration).
    auto asking = accountIsAdministrator();
    const bool administrator = co_await std::move(asking);
    if (!administrator)
        co_return SudoAnswer::notAdministrator;
    co_return SudoAnswer::unanswered;
}

QCoro::Task<bool> PasswordManager::accountIsAdministrator() {
    CommandSpec spec;
    spec.program = SystemTools::instance().groups;
    spec.timeoutMs = kSudoCheckTimeoutMs;
    auto running = CommandRunner::instance().run(std::move(spec));
    const CommandResult result = co_await std::move(running);
    if (!result.succeeded())
        co_return true;
    const QStringList groups = result.outputText().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    co_return groups.contains(QStringLiteral("admin"));
}

QString PasswordManager::answerText(SudoAnswer answer, const QString &refusedText) {
    switch (answer) {
    case SudoAnswer::accepted: return {};
    case SudoAnswer::refused: return refusedText;
    case SudoAnswer::notAdministrator: return kNotAdministratorMessage;
    case SudoAnswer::unanswered:
    case SudoAnswer::readUnanswered: return kUncheckedMessage;
    }
    return kUncheckedMessage;
}

QCoro::Task<bool> PasswordManager::isRemembered(QString password) {
    QString storeKey = key();
    const auto stored = co_await SharedPreferencesUtil::instance().getString(std::move(storeKey));
    co_return stored && !stored->isEmpty() && *stored == password;
}

QCoro::Task<bool> PasswordManager::forgetIfRefused(QString password) {
    try {
        auto reading = isRemembered(password);
        const bool remembered = co_await std::move(reading);
        if (!remembered)
            co_return false;
        auto checking = checkWithSudo(password);
        const SudoAnswer answer = co_await std::move(checking);
        if (answer != SudoAnswer::refused)
            co_return false;
        auto forgetting = forgetRefused(std::move(password));
        const bool forgotten = co_await std::move(forgetting);
        co_return forgotten;
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("清除密码时出错"), reason(error));
        co_return false;
    }
}

QCoro::Task<bool> PasswordManager::forgetRefused(QString password) {
    try {
        auto reading = isRemembered(password);
        const bool remembered = co_await std::move(reading);
        if (!remembered)
            co_return false;
        QString removeKey = key();
        auto removing = SharedPreferencesUtil::instance().remove(std::move(removeKey));
        const bool removed = co_await std::move(removing);
        if (removed)
            AppLogger::warningStatic(QStringLiteral("保存的管理员密码被系统拒绝，已清除，下次需要时将重新询问"));
        else
            AppLogger::warningStatic(QStringLiteral("保存的管理员密码被系统拒绝，但清除失败"));
        co_return removed;
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("清除密码时出错"), reason(error));
        co_return false;
    }
}
