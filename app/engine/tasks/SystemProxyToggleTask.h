#pragma once

#include "engine/tasks/ServiceTask.h"

#include <functional>

// Points the system proxy at the core, or switches it off. The callback gets the system-proxy
// state to show afterwards (the previous one after a failure).
class SystemProxyToggleTask final : public ServiceTask {
public:
    using Callback = std::function<void(bool success, const QString &message, bool enabled)>;
    static constexpr const char *kIdPrefix = "sys_proxy_";
    static constexpr qint64 kTimeoutMs = 15000;

    SystemProxyToggleTask(QString id, bool enable, int httpPort, int socksPort, Callback onComplete);

protected:
    QCoro::Task<TaskResult> execute() override;
    void notifyFailure(const QString &message) override;

private:
    bool _enable;
    int _httpPort;
    int _socksPort;
    Callback _onComplete;
};
