#pragma once

#include "engine/tasks/ServiceTask.h"
#include "models/NodeModel.h"

#include <functional>
#include <optional>

// Asks the service for the node the account is entitled to, and selects it when the user has
// not chosen one yet.
class AuthenticateTask final : public ServiceTask {
public:
    using SuccessCallback = std::function<void(const NodeModel &node)>;
    using ErrorCallback = std::function<void(const QString &message, std::optional<int> code)>;
    static constexpr const char *kIdPrefix = "auth_";
    static constexpr qint64 kTimeoutMs = 30000;

    AuthenticateTask(QString id, SuccessCallback onSuccess, ErrorCallback onError);

protected:
    QCoro::Task<TaskResult> execute() override;
    void notifyFailure(const QString &message) override;

private:
    SuccessCallback _onSuccess;
    ErrorCallback _onError;
};
