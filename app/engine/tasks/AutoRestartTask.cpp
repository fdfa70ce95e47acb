#include "engine/tasks/AutoRestartTask.h"

#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/TaskTimings.h"
#include "foundation/ErrorText.h"

#include <utility>

AutoRestartTask::AutoRestartTask(QString id, bool tunMode, QString mode, Callback onComplete)
    : ServiceTask(std::move(id), QStringLiteral("自动重启服务"), TaskPriority::high, kTimeoutMs), _tunMode(tunMode),
      _mode(std::move(mode)), _onComplete(callbackOrNothing(std::move(onComplete))) {}

void AutoRestartTask::notifyFailure(const QString &message) {
    _onComplete(false, message);
}

QCoro::Task<void> AutoRestartTask::resetCoreService() {
    const auto &timings = TaskTimings::current();
    try {
        auto shuttingDown = ClashService::getInstance().shutdown();
        co_await step(std::move(shuttingDown));
        co_await pause(timings.restartShutdownPause);
        auto initializing = ClashService::getInstance().initialize();
        co_await step(std::move(initializing));
        co_await pause(timings.restartInitPause);
    } catch (const TaskCancelled &) {
        throw;
    } catch (...) {
    }
}

QCoro::Task<TaskResult> AutoRestartTask::execute() {
    auto &manager = ClashManager::getInstance();
    const auto &timings = TaskTimings::current();
    try {
        QString lastError;
        bool restarted = false;
        for (int attempt = 1; attempt <= kAttempts && !restarted; ++attempt) {
            if (attempt > 1)
                co_await pause(attempt * timings.restartBeforeUnit);
            if (attempt == kAttempts)
                co_await resetCoreService();
            try {
                auto restarting = manager.restartClash(_tunMode);
                restarted = co_await step(std::move(restarting));
                if (!restarted)
                    lastError = manager.lastError();
            } catch (const TaskCancelled &) {
                throw;
            } catch (...) {
                lastError = errorText(std::current_exception());
            }
            if (!restarted && attempt < kAttempts)
                co_await pause(attempt * timings.restartAfterUnit);
        }
        if (!restarted)
            co_return fail(QStringLiteral("重启Clash服务失败（已重试%1次）: ").arg(kAttempts) + lastError);

        co_await pause(timings.restartSettle);
        const bool ready = co_await pollNetworkReady(kReadinessPolls, timings.restartPollInterval);
        // The mode the dashboard shows is put back only once the core serves again.
        if (ready && _mode != QLatin1String("Rule")) {
            try {
                // Named arguments, not temporaries: GCC 12 destroys a temporary argument of a
                // coroutine call inside co_await twice.
                const QString coreMode = _mode.toLower();
                auto switching = manager.switchMode(coreMode, _tunMode);
                co_await step(std::move(switching));
            } catch (const TaskCancelled &) {
                throw;
            } catch (...) {
            }
            co_await pause(timings.restartModePause);
        }

        const QString message = ready ? QStringLiteral("自动重启成功，所有配置已恢复")
                                      : QString::fromUtf8(kPortsUnverifiedMessage);
        report([&] { _onComplete(true, message); });
        co_return TaskResult::success(Json{{"serviceReady", ready}}, message);
    } catch (const TaskCancelled &) {
        throw;
    } catch (...) {
        co_return fail(QStringLiteral("自动重启失败: ") + errorText(std::current_exception()));
    }
}
