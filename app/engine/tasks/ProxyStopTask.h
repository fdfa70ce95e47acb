#pragma once

#include "engine/tasks/ServiceTask.h"

#include <functional>

// Switches the proxy off: clears the system proxy (when asked to, or when a set was tried since
// the last clear) and stops the core's listeners. The core process keeps running.
class ProxyStopTask final : public ServiceTask {
public:
    using Callback = std::function<void(bool success, const QString &message)>;
    static constexpr const char *kIdPrefix = "stop_";
    static constexpr qint64 kTimeoutMs = 30000;

    ProxyStopTask(QString id, bool clearSystemProxy, Callback onComplete);

protected:
    QCoro::Task<TaskResult> execute() override;
    void notifyFailure(const QString &message) override;

private:
    bool _clearSystemProxy;
    Callback _onComplete;
};
