#include "engine/tasks/SystemProxyToggleTask.h"

#include "desktop/proxy/ProxyManager.h"
#include "foundation/ErrorText.h"

#include <memory>
#include <utility>

SystemProxyToggleTask::SystemProxyToggleTask(QString id, bool enable, int httpPort, int socksPort, Callback onComplete)
    : ServiceTask(std::move(id), enable ? QStringLiteral("启用系统代理") : QStringLiteral("禁用系统代理"),
                  TaskPriority::normal, kTimeoutMs),
      _enable(enable), _httpPort(httpPort), _socksPort(socksPort), _onComplete(callbackOrNothing(std::move(onComplete))) {}

void SystemProxyToggleTask::notifyFailure(const QString &message) {
    _onComplete(false, message, !_enable);
}

// Arguments of awaited calls are named locals, and awaited results are tested only once stored:
// GCC 12 miscompiles temporaries and conditions inside co_await expressions.
QCoro::Task<TaskResult> SystemProxyToggleTask::execute() {
    auto &proxy = ProxyManager::getInstance();
    try {
        if (_enable) {
            auto setting = proxy.setSystemProxy(_httpPort, _socksPort);
            const bool set = co_await step(std::move(setting));
            if (!set)
                co_return fail(QStringLiteral("启用系统代理失败"));
            const QString message = QStringLiteral("系统代理已启用");
            report([&] { _onComplete(true, message, true); });
            co_return TaskResult::success(
                Json{{"httpPort", _httpPort}, {"socksPort", _socksPort}, {"enableTime", timestamp()}}, message);
        }
        // Shared with the clear: a cancelled step leaves it running on after this frame.
        auto uncleared = std::make_shared<QStringList>();
        auto clearing = proxy.clearSystemProxy(uncleared);
        const bool cleared = co_await step(std::move(clearing));
        if (!cleared) {
            // The services left pointing at the core are named: the user has to know which of
            // them still sends its traffic to the client.
            if (uncleared->isEmpty())
                co_return fail(QStringLiteral("禁用系统代理失败"));
            co_return fail(QStringLiteral("禁用系统代理失败，以下网络服务的系统代理未能关闭: ") +
                           uncleared->join(QStringLiteral(", ")));
        }
        const QString message = QStringLiteral("系统代理已禁用");
        report([&] { _onComplete(true, message, false); });
        co_return TaskResult::success(Json{{"disableTime", timestamp()}}, message);
    } catch (const TaskCancelled &) {
        throw;
    } catch (...) {
        co_return fail(QStringLiteral("系统代理设置异常: ") + errorText(std::current_exception()));
    }
}
