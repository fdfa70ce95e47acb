#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

// A pending single-shot or periodic callback of a Clock. Destroying it (or cancel())
// guarantees the callback is not called afterwards.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

// Every wait, timer and timestamp of the client goes through the clock, so that tests can
// run a two-minute cool-down in virtual time. Throttles and time-outs use monotonicMs(),
// never the wall clock, which the user may change.
class Clock {
public:
    virtual ~Clock() = default;

    // Local wall-clock time (for log lines, file names and ids).
    virtual QDateTime now() const = 0;
    // Milliseconds since an arbitrary fixed point; never goes backwards.
    virtual qint64 monotonicMs() const = 0;

    // Calls fn once after ms (or every ms when periodic) on the event loop.
    virtual std::unique_ptr<ClockTimer> schedule(qint64 ms, bool periodic, std::function<void()> fn) = 0;

    // Suspends the calling coroutine for ms.
    QCoro::Task<void> sleep(qint64 ms);

    qint64 nowMs() const { return now().toMSecsSinceEpoch(); }

    // The clock in force: the real one unless a test installed another.
    static Clock &instance();
    // Installs a clock (nullptr restores the real one). The caller keeps ownership.
    static void setInstance(Clock *clock);
};

class RealClock final : public Clock {
public:
    RealClock();
    QDateTime now() const override;
    qint64 monotonicMs() const override;
    std::unique_ptr<ClockTimer> schedule(qint64 ms, bool periodic, std::function<void()> fn) override;

private:
    qint64 _origin;
};
