#pragma once

#include "foundation/Observable.h"
#include "modules/dashboard/controllers/DashboardFormat.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>

class DashboardController;
class TaskResult;

// The user's actions on a proxy that runs, each one engine task: the stop, the mode, the TUN and
// system-proxy switches and the traffic reset. Each returns at once; its outcome reaches the
// dashboard's state, its log and a snackbar.
class ProxyActions {
public:
    explicit ProxyActions(DashboardController &dashboard);

    void stop();
    void setMode(const QString &mode);
    void toggleTun(bool enable);
    void toggleSystemProxy(bool enable);
    void resetTraffic();

    bool tunToggleLock() const { return _tunToggleLock; }
    bool sysProxyToggleLock() const { return _sysProxyToggleLock; }

private:
    QCoro::Task<void> runStop();
    void onStopped(const dashboard::Json &data, const QString &message);
    // The stop failed or could not be queued: the engine is asked whether the listeners still
    // serve, and the dashboard ends stopped or goes on following the running proxy.
    QCoro::Task<void> onStopFailed(QString message);
    // The stop lock holds a little longer, so a start does not meet a core still settling.
    void settleStop();
    QCoro::Task<bool> runModeChange(QString mode);
    QCoro::Task<void> runTunToggle(bool enable);
    QCoro::Task<void> runSystemProxyToggle(bool enable);
    QCoro::Task<void> runTrafficReset();

    bool switchesBlocked() const;
    bool anyRunningTask(const QString &nameFragment, const QString &idFragment);
    // A switch's click goes ahead only when the switches are free, its own lock is not held and
    // the engine runs no task of its kind; then it takes the lock.
    bool claimSwitch(bool &lock, const QString &what, const QString &taskIdFragment);
    // The lock guards against a double click for a short while after the switch's task ended.
    void releaseSwitchLater(bool &lock, const QString &what);
    // A switch's task ended: the switch shows the new state only when the task succeeded.
    void showSwitchResult(const QString &what, Observable<bool> &shown, bool enable, const TaskResult &result);
    void showSwitchError(const QString &what, std::exception_ptr failure);

    DashboardController &_dashboard;
    bool _tunToggleLock = false;
    bool _sysProxyToggleLock = false;
    bool _modeTaskInFlight = false;
};
