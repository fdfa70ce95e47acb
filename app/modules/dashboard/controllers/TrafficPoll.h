#pragma once

#include "foundation/Clock.h"

#include <qcoro/qcorotask.h>

#include <memory>

class DashboardController;

// The 1 s traffic poll while the proxy runs: the speeds and the totals of the core.
class TrafficPoll {
public:
    explicit TrafficPoll(DashboardController &dashboard);

    // Starts again from now; refused (and logged) while the proxy does not run.
    void start();
    // Ends the poll and shows the speeds as zero.
    void stop();
    bool isScheduled() const { return _timer != nullptr; }
    // Drops the timer without a word: the dashboard closes.
    void cancel() { _timer.reset(); }

    // One reading; work begun before a start or stop shows nothing.
    QCoro::Task<void> update();

private:
    DashboardController &_dashboard;
    std::unique_ptr<ClockTimer> _timer;
};
