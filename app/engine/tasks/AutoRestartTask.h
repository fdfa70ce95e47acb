#pragma once

#include "engine/tasks/ServiceTask.h"

#include <functional>

// Brings a failing core back: up to three restarts, the last one after a full shutdown and
// re-initialisation of the core service, then waits for the mixed port and restores the mode.
// Serves both the automatic and the user's restart; only the id prefix tells them apart.
class AutoRestartTask final : public ServiceTask {
public:
    using Callback = std::function<void(bool success, const QString &message)>;
    static constexpr const char *kIdPrefix = "auto_restart_";
    static constexpr const char *kManualIdPrefix = "manual_restart_";
    static constexpr qint64 kTimeoutMs = 60000;
    static constexpr int kAttempts = 3;
    static constexpr int kReadinessPolls = 10;
    // The message of a restart whose core came back but whose mixed port never took a connection.
    static constexpr const char *kPortsUnverifiedMessage = "自动重启成功，但端口验证失败";

    // mode: the display mode to restore ("Rule", "Global", "Direct").
    AutoRestartTask(QString id, bool tunMode, QString mode, Callback onComplete);

protected:
    QCoro::Task<TaskResult> execute() override;
    void notifyFailure(const QString &message) override;

private:
    // Shuts the core service down and initialises it again; failures are left to the restart.
    QCoro::Task<void> resetCoreService();

    bool _tunMode;
    QString _mode;
    Callback _onComplete;
};
