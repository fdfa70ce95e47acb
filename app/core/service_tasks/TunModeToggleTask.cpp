#include "core/service_tasks/TunModeToggleTask.h"

#include "core/AppLogger.h"
#include "core/ClashManager.h"
#include "core/PasswordManager.h"
#include "core/PasswordPrompt.h"
#include "utils/ErrorText.h"

#include <utility>

namespace {

QString stateWord(bool enabled) {
    return enabled ? QStringLiteral("启用") : QStringLiteral("禁用");
}

const QString kNoContext = QStringLiteral("无法获取UI上下文，TUN模式切换失败");
const QString kNoPassword = QStringLiteral("未输入密码，TUN模式切换取消");

} // namespace

TunModeToggleTask::TunModeToggleTask(QString id, bool enable, bool proxyRunning, Callback onComplete)
    : ServiceTask(std::move(id), enable ? QStringLiteral("启用TUN模式") : QStringLiteral("禁用TUN模式"),
                  TaskPriority::high, kTimeoutMs),
      _enable(enable), _proxyRunning(proxyRunning), _onComplete(std::move(onComplete)) {}

void TunModeToggleTask::notifyFailure(const QString &message) {
    _onComplete(false, message, !_enable);
}

QCoro::Task<std::optional<PasswordResult>> TunModeToggleTask::askPassword(bool useStored, QString *failure) {
    PasswordPrompt *prompt = PasswordPrompt::current();
    if (!prompt) {
        *failure = kNoContext;
        co_return std::nullopt;
    }
    std::optional<PasswordResult> answer = co_await step(prompt->show(useStored));
    if (!answer) {
        *failure = kNoPassword;
        co_return std::nullopt;
    }
    if (answer->savePassword)
        co_await step(PasswordManager::getInstance().savePassword(answer->password));
    co_return answer;
}

QCoro::Task<void> TunModeToggleTask::recoverWithoutTun() {
    auto &manager = ClashManager::getInstance();
    AppLogger::getInstance().warning(QStringLiteral("TUN模式启动失败，恢复为非TUN模式运行"));
    if (!co_await step(manager.restartClash(false)))
        AppLogger::getInstance().error(QStringLiteral("恢复非TUN模式失败: ") + manager.lastError());
}

QCoro::Task<TaskResult> TunModeToggleTask::execute() {
    auto &manager = ClashManager::getInstance();
    auto &logger = AppLogger::getInstance();
    try {
        if (!_proxyRunning) {
            const QString message = _enable ? QStringLiteral("TUN模式将在下次启动时生效") : QStringLiteral("TUN模式已禁用");
            report([&] { _onComplete(true, message, _enable); });
            co_return TaskResult::success(Json{{"immediate", false}, {"nextStartup", true}, {"changeTime", timestamp()}},
                                          message);
        }

        std::optional<QString> password;
        bool passwordWasStored = false;
        if (_enable && !co_await step(manager.checkTunPermission())) {
            const std::optional<QString> stored = co_await step(PasswordManager::getInstance().getPassword());
            QString failure;
            const auto answer = co_await askPassword(true, &failure);
            if (!answer)
                co_return fail(failure);
            password = answer->password;
            passwordWasStored = stored && *stored == answer->password;
        }

        bool restarted = co_await step(manager.restartClash(_enable, password));
        if (!restarted && passwordWasStored && !co_await step(manager.checkTunPermission())) {
            // The remembered password no longer opens sudo: ask the user once instead of failing
            // on every switch until the password is removed by hand.
            logger.warning(QStringLiteral("保存的管理员密码无法设置TUN权限，请重新输入"));
            QString failure;
            const auto answer = co_await askPassword(false, &failure);
            if (!answer) {
                co_await recoverWithoutTun();
                manager.setTunMode(false);
                co_return fail(failure);
            }
            const std::optional<QString> retyped = answer->password;
            restarted = co_await step(manager.restartClash(_enable, retyped));
        }

        if (restarted) {
            manager.setTunMode(_enable);
            logger.info(QStringLiteral("TUN模式切换成功，状态设置为: ") + stateWord(_enable));
            const QString message = QStringLiteral("成功") + stateWord(_enable) + QStringLiteral(" TUN 模式并重启服务");
            report([&] { _onComplete(true, message, _enable); });
            co_return TaskResult::success(Json{{"tunMode", _enable}, {"restart", true}, {"changeTime", timestamp()}},
                                          message);
        }

        const QString message = stateWord(_enable) + QStringLiteral(" TUN 模式失败: ") + manager.lastError();
        if (_enable)
            co_await recoverWithoutTun();
        manager.setTunMode(!_enable);
        logger.info(QStringLiteral("TUN模式切换失败，保持状态为: ") + stateWord(!_enable));
        co_return fail(message);
    } catch (const TaskCancelled &) {
        throw;
    } catch (...) {
        co_return fail(QStringLiteral("TUN模式切换异常: ") + errorText(std::current_exception()));
    }
}
