#include "engine/tasks/ProxyStopTask.h"

#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/tasks/TaskTimings.h"
#include "foundation/ErrorText.h"

#include <utility>

ProxyStopTask::ProxyStopTask(QString id, bool clearSystemProxy, Callback onComplete)
    : ServiceTask(std::move(id), QStringLiteral("停止代理服务"), TaskPriority::high, kTimeoutMs),
      _clearSystemProxy(clearSystemProxy), _onComplete(callbackOrNothing(std::move(onComplete))) {}

void ProxyStopTask::notifyFailure(const QString &message) {
    _onComplete(false, message);
}

// Arguments of awaited calls are named locals, and awaited results are tested only once stored:
// GCC 12 miscompiles temporaries and conditions inside co_await expressions.
QCoro::Task<TaskResult> ProxyStopTask::execute() {
    auto &manager = ClashManager::getInstance();
    auto &proxy = ProxyManager::getInstance();
    try {
        // The switch on the dashboard may be out of step with the system: a proxy left set, even
        // by a set that failed, would send every connection of the Mac to a port about to close.
        const bool clearProxy = _clearSystemProxy || proxy.clearOwed();
        bool cleared = false;
        // Shared with the clear: a cancelled step leaves it running on after this frame.
        auto uncleared = std::make_shared<QStringList>();
        if (clearProxy) {
            try {
                auto clearing = proxy.clearSystemProxy(uncleared);
                cleared = co_await step(std::move(clearing));
            } catch (const TaskCancelled &) {
                throw;
            } catch (...) {
            }
        }

        auto stopping = manager.stopClash();
        const bool stopped = co_await step(std::move(stopping));
        if (!stopped)
            co_return fail(QStringLiteral("停止Clash核心失败: ") + manager.lastError());

        co_await pause(TaskTimings::current().stopSettle);
        const QString message = QStringLiteral("代理服务已停止");
        report([&] { _onComplete(true, message); });
        // What the clear did: a stop whose clear failed leaves the machine's traffic on a port
        // that has just closed, and the dashboard must say so.
        Json data{{"stopTime", timestamp()}, {"systemProxyCleared", cleared}};
        if (clearProxy && !cleared) {
            Json names = Json::array();
            for (const QString &service : *uncleared)
                names.push_back(service.toStdString());
            data["systemProxyUncleared"] = names;
        }
        co_return TaskResult::success(data, message);
    } catch (const TaskCancelled &) {
        throw;
    } catch (...) {
        co_return fail(QStringLiteral("停止代理服务异常: ") + errorText(std::current_exception()));
    }
}
