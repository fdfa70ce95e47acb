#pragma once

#include "engine/tasks/ServiceTask.h"

#include <functional>

// Switches the core's routing mode. Modes are the dashboard's display values "Rule", "Global"
// and "Direct"; the callback gets the mode to show afterwards (the old one after a failure).
class ProxyModeChangeTask final : public ServiceTask {
public:
    using Callback = std::function<void(bool success, const QString &message, const QString &mode)>;
    static constexpr const char *kIdPrefix = "mode_change_";
    static constexpr qint64 kTimeoutMs = 15000;

    ProxyModeChangeTask(QString id, QString oldMode, QString newMode, bool tunMode, Callback onComplete);

protected:
    QCoro::Task<TaskResult> execute() override;
    void notifyFailure(const QString &message) override;

private:
    QString _oldMode;
    QString _newMode;
    bool _tunMode;
    Callback _onComplete;
};
