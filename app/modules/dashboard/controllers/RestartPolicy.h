#pragma once

#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <optional>

class DashboardController;

// When the dashboard restarts a failing core by itself, and how it ends when it may not: at most
// DashboardController::kMaxAutoRestarts restarts in a row, a cool-down between two, and a restart
// refused or failed while the proxy ran ends stopped with the system proxy cleared, so no traffic
// is left pointing at a core that is gone.
class RestartPolicy {
public:
    explicit RestartPolicy(DashboardController &dashboard);

    // A start that failed: a restart may finish it; otherwise its dialog says why it failed.
    void onStartFailed(const QString &message, const QString &dialogMessage);
    // The core's process ended while the proxy ran.
    void onCoreProcessExit();
    // Restarts the core when the policy allows it. startFailure: the dialog text of the failed
    // start this restart is to rescue, if it is one.
    QCoro::Task<void> restart(std::optional<QString> startFailure = std::nullopt);

    // A start, a stop or a manual restart: the count and the cool-down begin again.
    void reset();
    // A healthy core: the restarts in a row begin again from none.
    void resetCount() { _count = 0; }

    bool isRestarting() const { return _isRestarting; }
    int count() const { return _count; }

private:
    void refuse(const QString &reason, const std::optional<QString> &startFailure);
    void endStopped();
    void onRestartComplete(quint64 epoch, bool wasRunning, bool rescuesStart, bool tunMode, bool success,
                           const QString &message);

    DashboardController &_dashboard;
    int _count = 0;
    std::optional<qint64> _lastRestartTime;
    bool _isRestarting = false;
};
