#include "engine/tasks/TunModeToggleTask.h"

#include "engine/manager/ClashManager.h"
#include "foundation/AppLogger.h"
#include "foundation/ErrorText.h"
#include "settings/PasswordManager.h"
#include "settings/PasswordPrompt.h"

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
      _enable(enable), _proxyRunning(proxyRunning), _onComplete(callbackOrNothing(std::move(onComplete))) {}

void TunModeToggleTask::notifyFailure(const QString &message) {
    _onComplete(false, message, !_enable);
}

// Arguments of awaited calls are named locals, and awaited results are tested only once stored:
// GCC 12 miscompiles temporaries and conditions inside co_await expressions.
QCoro::Task<std::optional<PasswordResult>> TunModeToggleTask::askPassword(QString *failure) {
    PasswordPrompt *prompt = PasswordPrompt::current();
    if (!prompt) {
        *failure = kNoContext;
        co_return std::nullopt;
    }
    auto asking = prompt->show(false);
    std::optional<PasswordResult> answer = co_await step(std::move(asking));
    if (!answer)
        *failure = kNoPassword;
    co_return answer;
}

QCoro::Task<void> TunModeToggleTask::recoverWithoutTun() {
    auto &manager = ClashManager::getInstance();
    AppLogger::getInstance().warning(QStringLiteral("TUN模式启动失败，恢复为非TUN模式运行"));
    auto restarting = manager.restartClash(false);
    const bool restarted = co_await step(std::move(restarting));
    if (!restarted)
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

        // A remembered password is used by the restart itself; otherwise the user types one.
        // Either is handed to sudo once: a refused remembered one is forgotten and the user asked
        // once, a refused typed one ends the switch (the user may switch again).
        std::optional<PasswordResult> typed;
        bool permitted = true;
        if (_enable) {
            auto checking = manager.checkTunPermission();
            permitted = co_await step(std::move(checking));
        }
        if (_enable && !permitted) {
            auto reading = PasswordManager::getInstance().hasPassword();
            const bool remembered = co_await step(std::move(reading));
            if (!remembered) {
                QString failure;
                typed = co_await askPassword(&failure);
                if (!typed)
                    co_return fail(failure);
            }
        }

        std::optional<QString> password;
        if (typed)
            password = typed->password;
        auto restarting = manager.restartClash(_enable, password);
        bool restarted = co_await step(std::move(restarting));
        if (!restarted && _enable && manager.tunPasswordCheck() == TunPasswordCheck::rememberedRefused) {
            logger.warning(QStringLiteral("保存的管理员密码无法设置TUN权限，请重新输入"));
            QString failure;
            typed = co_await askPassword(&failure);
            if (!typed) {
                co_await recoverWithoutTun();
                manager.setTunMode(false);
                co_return fail(failure);
            }
            const std::optional<QString> retyped = typed->password;
            auto retrying = manager.restartClash(_enable, retyped);
            restarted = co_await step(std::move(retrying));
        }
        // Only a password sudo took is remembered, exactly as typed.
        if (typed && typed->savePassword && manager.tunPasswordCheck() == TunPasswordCheck::accepted) {
            auto saving = PasswordManager::getInstance().savePassword(typed->password);
            co_await step(std::move(saving));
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
