#include "engine/tasks/TrafficResetTask.h"

#include "engine/manager/ClashManager.h"
#include "foundation/ErrorText.h"

#include <utility>

TrafficResetTask::TrafficResetTask(QString id, Callback onComplete)
    : ServiceTask(std::move(id), QStringLiteral("重置流量统计"), TaskPriority::normal, kTimeoutMs),
      _onComplete(callbackOrNothing(std::move(onComplete))) {}

void TrafficResetTask::notifyFailure(const QString &message) {
    _onComplete(false, message);
}

// Arguments of awaited calls are named locals, and awaited results are tested only once stored:
// GCC 12 miscompiles temporaries and conditions inside co_await expressions.
QCoro::Task<TaskResult> TrafficResetTask::execute() {
    auto &manager = ClashManager::getInstance();
    try {
        if (!manager.listenersStarted())
            co_return fail(QStringLiteral("代理服务未运行，无法重置流量统计"));
        auto resetting = manager.resetTrafficStats();
        const bool reset = co_await step(std::move(resetting));
        if (!reset)
            co_return fail(QStringLiteral("重置流量统计失败: ") + manager.lastError());

        const QString message = QStringLiteral("流量统计已重置");
        report([&] { _onComplete(true, message); });
        co_return TaskResult::success(Json{{"resetTime", timestamp()}}, message);
    } catch (const TaskCancelled &) {
        throw;
    } catch (...) {
        co_return fail(QStringLiteral("重置流量统计异常: ") + errorText(std::current_exception()));
    }
}
