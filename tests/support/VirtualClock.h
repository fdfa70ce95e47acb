#pragma once

#include "foundation/Clock.h"

#include <QDateTime>

#include <chrono>

#include <map>
#include <memory>
#include <optional>
#include <vector>

// A clock on virtual time: nothing fires until advance() is called. Every wait is recorded,
// so a test can check that a 120 s cool-down really asked for 120 s.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(QDateTime start = QDateTime(QDate(2025, 3, 1), QTime(9, 5, 7, 42)));
    ~VirtualClock() override;

    QDateTime now() const override;
    qint64 monotonicMs() const override { return _elapsedMs; }
    std::unique_ptr<ClockTimer> schedule(qint64 ms, bool periodic, std::function<void()> fn) override;

    // Moves time forward by ms, firing every due timer in deadline order (ties in the order
    // they were scheduled) and letting the event loop run after each, so coroutines woken by
    // one timer can schedule the next within the same advance.
    void advance(qint64 ms);
    // Moves the wall clock only, as a user or a time server may (forward or back); monotonic time
    // and pending timers are untouched.
    void jumpWallClock(qint64 ms) { _start = _start.addMSecs(ms); }
    // Runs posted events until nothing is left to do (bounded).
    static void drainEvents();

    // Every interval that was scheduled, in order.
    const std::vector<qint64> &requestedWaits() const { return _waits; }
    std::size_t pendingTimers() const { return _timers.size(); }
    // How far away the earliest pending timer is, or nothing when none is pending.
    std::optional<qint64> msUntilNextTimer() const {
        if (_timers.empty())
            return std::nullopt;
        return _timers.begin()->first.first - _elapsedMs;
    }

    using RealTime = std::chrono::steady_clock::time_point;
    // How far virtual time may move now so that no pending timer's wait has run more than
    // `speed` times as fast as real time since the timer was set, or since (fromVirtual, fromReal)
    // for a timer set before that point. A driver that mixes real processes with virtual time
    // keeps a time-out just set from overtaking the process it guards.
    qint64 headroomMs(qint64 speed, qint64 fromVirtual, RealTime fromReal) const;

    // Installs itself as Clock::instance() for its lifetime.
    struct Scope {
        explicit Scope(VirtualClock &clock) { Clock::setInstance(&clock); }
        ~Scope() { Clock::setInstance(nullptr); }
    };

private:
    struct Entry {
        qint64 deadline;
        qint64 interval;
        bool periodic;
        std::shared_ptr<std::function<void()>> fn;
        qint64 setAtVirtual;
        RealTime setAtReal;
    };
    class Handle;

    QDateTime _start;
    qint64 _elapsedMs = 0;
    quint64 _nextId = 0;
    // Keyed by (deadline, sequence) so equal deadlines fire in scheduling order.
    std::map<std::pair<qint64, quint64>, Entry> _timers;
    std::vector<qint64> _waits;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
