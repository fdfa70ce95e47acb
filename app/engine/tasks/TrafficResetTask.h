#pragma once

#include "engine/tasks/ServiceTask.h"

#include <functional>

// Resets the core's traffic counters.
class TrafficResetTask final : public ServiceTask {
public:
    using Callback = std::function<void(bool success, const QString &message)>;
    static constexpr const char *kIdPrefix = "traffic_reset_";
    static constexpr qint64 kTimeoutMs = 10000;

    TrafficResetTask(QString id, Callback onComplete);

protected:
    QCoro::Task<TaskResult> execute() override;
    void notifyFailure(const QString &message) override;

private:
    Callback _onComplete;
};
