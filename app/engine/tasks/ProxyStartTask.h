#pragma once

#include "engine/tasks/ServiceTask.h"

#include <functional>

// Loads the configuration into the running core (with retries), starts its listeners and waits
// until the mixed port serves. A start whose port never answers is still a success, reported
// with "networkReady" false.
class ProxyStartTask final : public ServiceTask {
public:
    using SuccessCallback = std::function<void(const Json &data)>;
    using ErrorCallback = std::function<void(const QString &message)>;
    static constexpr const char *kIdPrefix = "start_";
    static constexpr qint64 kTimeoutMs = 120000;
    static constexpr int kConfigAttempts = 3;
    static constexpr int kReadinessPolls = 5;

    ProxyStartTask(QString id, bool tunMode, SuccessCallback onSuccess, ErrorCallback onError);

protected:
    QCoro::Task<TaskResult> execute() override;
    void notifyFailure(const QString &message) override;

private:
    QCoro::Task<bool> loadConfig(QString *lastError);

    bool _tunMode;
    SuccessCallback _onSuccess;
    ErrorCallback _onError;
};
