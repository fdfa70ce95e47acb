#include "engine/tasks/AuthenticateTask.h"

#include "foundation/ErrorText.h"
#include "network/ApiService.h"
#include "settings/AppConfigManager.h"

#include <utility>
#include <variant>

AuthenticateTask::AuthenticateTask(QString id, SuccessCallback onSuccess, ErrorCallback onError)
    : ServiceTask(std::move(id), QStringLiteral("用户认证"), TaskPriority::high, kTimeoutMs),
      _onSuccess(callbackOrNothing(std::move(onSuccess))), _onError(callbackOrNothing(std::move(onError))) {}

void AuthenticateTask::notifyFailure(const QString &message) {
    _onError(message, std::nullopt);
}

QCoro::Task<TaskResult> AuthenticateTask::execute() {
    auto &store = AppConfigManager::getInstance();
    try {
        // Arguments of awaited calls are named locals, and awaited results are tested only once stored:
        // GCC 12 miscompiles temporaries and conditions inside co_await expressions.
        auto readingNode = store.getSelectedNode();
        const std::optional<NodeModel> previous = co_await step(std::move(readingNode));
        auto fetchingUser = ApiService::instance().fetchAuthUser();
        const auto answer = co_await step(std::move(fetchingUser));

        if (const auto *refusal = std::get_if<AuthUserError>(&answer)) {
            const QString message = refusal->errorMsg.isEmpty() ? QStringLiteral("认证失败") : refusal->errorMsg;
            report([&] { _onError(message, refusal->errorCode); });
            co_return TaskResult::failure(QStringLiteral("用户认证失败: %1 (错误码: %2)").arg(message).arg(refusal->errorCode));
        }

        const NodeModel &node = std::get<NodeModel>(answer);
        const QString displayName = node.name.value_or(QStringLiteral("未命名节点"));
        // A node the user chose stays chosen; the authorised one only fills a gap.
        if (!previous) {
            auto storing = store.setSelectedNode(node, false);
            co_await step(std::move(storing));
        }

        report([&] { _onSuccess(node); });
        co_return TaskResult::success(Json{{"authNode", node.toJson()},
                                           {"previousNode", previous ? previous->toJson() : Json()},
                                           {"useAuthNode", !previous}},
                                      QStringLiteral("用户认证成功，获取节点: ") + displayName);
    } catch (const TaskCancelled &) {
        throw;
    } catch (...) {
        co_return fail(QStringLiteral("用户认证异常: ") + errorText(std::current_exception()));
    }
}
