#pragma once

#include "engine/tasks/ServiceTask.h"
#include "models/PasswordResult.h"

#include <functional>
#include <optional>

// Switches TUN mode. While the proxy runs the core is restarted with the new setting, which for
// TUN needs the administrator password when the core lacks its permission; otherwise the choice
// only takes effect at the next start. The callback gets the TUN state to show afterwards.
class TunModeToggleTask final : public ServiceTask {
public:
    using Callback = std::function<void(bool success, const QString &message, bool tunMode)>;
    static constexpr const char *kIdPrefix = "tun_mode_";
    static constexpr qint64 kTimeoutMs = 60000;

    TunModeToggleTask(QString id, bool enable, bool proxyRunning, Callback onComplete);

protected:
    QCoro::Task<TaskResult> execute() override;
    void notifyFailure(const QString &message) override;

private:
    // Asks the user for the password through the window's prompt. Nothing: cancelled, or no
    // window; the failure text tells which.
    QCoro::Task<std::optional<PasswordResult>> askPassword(QString *failure);
    // After a failed TUN restart the core is down: bring it back without TUN.
    QCoro::Task<void> recoverWithoutTun();

    bool _enable;
    bool _proxyRunning;
    Callback _onComplete;
};
