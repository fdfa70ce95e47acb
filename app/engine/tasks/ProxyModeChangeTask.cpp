#include "engine/tasks/ProxyModeChangeTask.h"

#include "engine/manager/ClashManager.h"
#include "foundation/ErrorText.h"

#include <utility>

ProxyModeChangeTask::ProxyModeChangeTask(QString id, QString oldMode, QString newMode, bool tunMode,
                                         Callback onComplete)
    : ServiceTask(std::move(id), QStringLiteral("代理模式切换"), TaskPriority::normal, kTimeoutMs),
      _oldMode(std::move(oldMode)), _newMode(std::move(newMode)), _tunMode(tunMode),
      _onComplete(callbackOrNothing(std::move(onComplete))) {}

void ProxyModeChangeTask::notifyFailure(const QString &message) {
    _onComplete(false, message, _oldMode);
}

QCoro::Task<TaskResult> ProxyModeChangeTask::execute() {
    auto &manager = ClashManager::getInstance();
    try {
        // A core that merely answers has no listeners to switch.
        if (!manager.listenersStarted())
            co_return fail(QStringLiteral("代理服务未运行，无法切换模式"));

        QString coreMode = QStringLiteral("rule");
        QString label = _newMode;
        if (_newMode == QLatin1String("Rule")) {
            label = QStringLiteral("规则");
        } else if (_newMode == QLatin1String("Global")) {
            coreMode = QStringLiteral("global");
            label = QStringLiteral("全局");
        } else if (_newMode == QLatin1String("Direct")) {
            coreMode = QStringLiteral("direct");
            label = QStringLiteral("直连");
        }

        // Arguments of awaited calls are named locals, and awaited results are tested only once stored:
        // GCC 12 miscompiles temporaries and conditions inside co_await expressions.
        auto switching = manager.switchMode(coreMode, _tunMode);
        const bool switched = co_await step(std::move(switching));
        if (!switched)
            co_return fail(QStringLiteral("切换模式失败: ") + manager.lastError());

        const QString message = QStringLiteral("成功切换到") + label + QStringLiteral("模式");
        report([&] { _onComplete(true, message, _newMode); });
        co_return TaskResult::success(Json{{"oldMode", _oldMode.toStdString()},
                                           {"newMode", _newMode.toStdString()},
                                           {"switchTime", timestamp()}},
                                      message);
    } catch (const TaskCancelled &) {
        throw;
    } catch (...) {
        co_return fail(QStringLiteral("切换模式异常: ") + errorText(std::current_exception()));
    }
}
