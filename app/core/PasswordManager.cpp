#include "core/PasswordManager.h"

#include "core/AppLogger.h"
#include "utils/SharedPreferencesUtil.h"

#include <exception>

namespace {

const QString &key() { return SharedPreferencesUtil::kAdminPassword; }

QString reason(const std::exception &error) { return QString::fromUtf8(error.what()); }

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
        auto password = co_await SharedPreferencesUtil::instance().getString(key());
        AppLogger::infoStatic(password ? QStringLiteral("密码获取成功") : QStringLiteral("未找到保存的密码"));
        co_return password;
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("获取密码时出错"), reason(error));
        co_return std::nullopt;
    }
}

QCoro::Task<bool> PasswordManager::hasPassword() {
    try {
        const auto password = co_await SharedPreferencesUtil::instance().getString(key());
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
    try {
        const bool saved = co_await SharedPreferencesUtil::instance().setString(key(), password);
        if (saved)
            AppLogger::infoStatic(QStringLiteral("密码保存成功"));
        else
            AppLogger::warningStatic(QStringLiteral("密码保存失败"));
        co_return saved;
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("保存密码时出错"), reason(error));
        co_return false;
    }
}

QCoro::Task<bool> PasswordManager::setPassword(QString password) {
    co_return co_await savePassword(std::move(password));
}

QCoro::Task<bool> PasswordManager::changePassword(QString newPassword) {
    try {
        const bool changed = co_await SharedPreferencesUtil::instance().setString(key(), newPassword);
        if (changed)
            AppLogger::infoStatic(QStringLiteral("密码已修改"));
        else
            AppLogger::warningStatic(QStringLiteral("密码修改失败"));
        co_return changed;
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("修改密码失败"), reason(error));
        co_return false;
    }
}

QCoro::Task<bool> PasswordManager::clearPassword() {
    try {
        const bool cleared = co_await SharedPreferencesUtil::instance().remove(key());
        if (cleared)
            AppLogger::infoStatic(QStringLiteral("密码已清除"));
        else
            AppLogger::warningStatic(QStringLiteral("密码清除失败"));
        co_return cleared;
    } catch (const std::exception &error) {
        AppLogger::errorStatic(QStringLiteral("清除密码时出错"), reason(error));
        co_return false;
    }
}

QCoro::Task<bool> PasswordManager::removePassword() {
    co_return co_await clearPassword();
}
