#include "engine/tasks/ProxyStartTask.h"

#include "engine/manager/ClashManager.h"
#include "engine/tasks/TaskTimings.h"
#include "foundation/ErrorText.h"
#include "settings/AppConfigManager.h"

#include <utility>

ProxyStartTask::ProxyStartTask(QString id, bool tunMode, SuccessCallback onSuccess, ErrorCallback onError)
    : ServiceTask(std::move(id), QStringLiteral("启动代理服务"), TaskPriority::high, kTimeoutMs), _tunMode(tunMode),
      _onSuccess(callbackOrNothing(std::move(onSuccess))), _onError(callbackOrNothing(std::move(onError))) {}

void ProxyStartTask::notifyFailure(const QString &message) {
    _onError(message);
}

// Arguments of awaited calls are named locals, and awaited results are tested only once stored:
// GCC 12 miscompiles temporaries and conditions inside co_await expressions.
QCoro::Task<bool> ProxyStartTask::loadConfig(QString *lastError) {
    auto &manager = ClashManager::getInstance();
    const auto &timings = TaskTimings::current();
    for (int attempt = 1; attempt <= kConfigAttempts; ++attempt) {
        try {
            // A retry may find the core gone; bring it back before loading again.
            bool available = true;
            if (attempt > 1) {
                auto checking = manager.isServiceAvailable();
                available = co_await step(std::move(checking));
            }
            if (!available) {
                auto initializing = manager.initialize();
                co_await step(std::move(initializing));
                co_await pause(timings.startReinitPause);
            }
            auto updating = manager.updateConfig(_tunMode, false);
            const bool updated = co_await step(std::move(updating));
            if (updated)
                co_return true;
            *lastError = manager.lastError();
        } catch (const TaskCancelled &) {
            throw;
        } catch (...) {
            *lastError = errorText(std::current_exception());
        }
        if (attempt < kConfigAttempts)
            co_await pause(attempt * timings.startRetryUnit);
    }
    co_return false;
}

QCoro::Task<TaskResult> ProxyStartTask::execute() {
    auto &manager = ClashManager::getInstance();
    const auto &timings = TaskTimings::current();
    try {
        const auto &store = AppConfigManager::getInstance();
        if (store.nodeList.get().isEmpty()) {
            // A list the service sent and the client refused is not an empty one: refreshing
            // gets the same list again, so the user learns what is wrong with it.
            const QString refusal = store.nodeListRefusal();
            co_return fail(refusal.isEmpty() ? QStringLiteral("节点列表为空，请刷新节点列表")
                                             : QStringLiteral("无法读取节点列表：") + refusal);
        }
        manager.holdListenerPorts();

        QString lastError;
        const bool loaded = co_await loadConfig(&lastError);
        if (!loaded)
            co_return fail(QStringLiteral("配置更新失败，已重试 %1 次: ").arg(kConfigAttempts) + lastError);

        auto starting = manager.startClash();
        const bool started = co_await step(std::move(starting));
        if (!started)
            co_return fail(QStringLiteral("代理核心启动失败: ") + manager.lastError());

        co_await pause(timings.startSettle);
        const bool ready = co_await pollNetworkReady(kReadinessPolls, timings.startPollInterval);

        const Json data{{"networkReady", ready}, {"tunMode", _tunMode}, {"startTime", timestamp()}};
        report([&] { _onSuccess(data); });
        co_return TaskResult::success(data, ready ? QStringLiteral("代理服务启动成功，网络已就绪")
                                                  : QStringLiteral("代理服务启动成功，但网络验证失败"));
    } catch (const TaskCancelled &) {
        throw;
    } catch (...) {
        co_return fail(QStringLiteral("启动代理服务异常: ") + errorText(std::current_exception()));
    }
}
