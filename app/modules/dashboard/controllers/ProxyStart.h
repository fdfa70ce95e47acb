#pragma once

#include "modules/dashboard/controllers/DashboardFormat.h"

#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

class DashboardController;

// The power button's start: the check that the core answers, the account's authentication, the
// start task, then the system proxy, the TUN switch, the selected node and the polls. A core that
// is not there ends in a dialog that offers to restart it by hand and start again.
class ProxyStart {
public:
    explicit ProxyStart(DashboardController &dashboard);

    // Returns at once; nothing happens while a start or restart is under way or the proxy runs.
    void start();
    // A start or a restart by hand is under way.
    bool inFlight() const { return _startInFlight || _isManualRestarting; }

private:
    enum class KernelDialog { notStarted, connectionFailed };

    QCoro::Task<void> run(quint64 epoch);
    QCoro::Task<void> runSteps(quint64 epoch);
    // True when the core answers; otherwise the dialog that says what is wrong is shown.
    QCoro::Task<bool> preCheck(quint64 epoch);
    // True when the account was authenticated; otherwise the start has ended with its error.
    QCoro::Task<bool> authenticate(quint64 epoch);
    QCoro::Task<void> executeProxyStartTask(quint64 epoch);
    void onStarted(quint64 epoch, const dashboard::Json &data);

    void showKernelDialog(KernelDialog kind);
    void performManualRestart();
    void onManualRestartComplete(quint64 epoch, bool success, const QString &message);

    DashboardController &_dashboard;
    bool _startInFlight = false;
    bool _isManualRestarting = false;
};
