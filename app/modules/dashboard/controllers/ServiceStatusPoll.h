#pragma once

#include "foundation/Clock.h"
#include "modules/dashboard/controllers/DashboardFormat.h"

#include <qcoro/qcorotask.h>

#include <memory>

class DashboardController;

// The 3 s status poll while the proxy runs: the real-time check of the core, the status line the
// card shows, the system-proxy switch brought in line with the system, and the hand-over of a core
// found gone to the restart policy.
class ServiceStatusPoll {
public:
    explicit ServiceStatusPoll(DashboardController &dashboard);

    void start();
    // Ends the poll and empties the status line.
    void stop();
    bool isScheduled() const { return _timer != nullptr; }
    // Drops the timer without a word: the dashboard closes.
    void cancel() { _timer.reset(); }

    // One reading; work begun before a start or stop shows nothing.
    QCoro::Task<void> update();
    // Whether the core's process runs and its channel takes a probe, asked now (no cached
    // state). *probeTimedOut (when given) tells whether the core took the probe but sent no reply
    // in time.
    QCoro::Task<bool> checkServiceStatusRealTime(bool *probeTimedOut = nullptr);

private:
    QCoro::Task<void> syncActualProxyStates();
    void showStatus(const dashboard::Json &status, bool connected, bool actual);

    DashboardController &_dashboard;
    std::unique_ptr<ClockTimer> _timer;
    // Status polls in a row whose probe the core took without answering in time.
    int _probeTimeoutsInARow = 0;
};
