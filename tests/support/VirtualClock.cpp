#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <limits>

class VirtualClock::Handle final : public ClockTimer {
public:
    Handle(VirtualClock *clock, std::shared_ptr<bool> alive, std::shared_ptr<std::function<void()>> fn)
        : _clock(clock), _alive(std::move(alive)), _fn(std::move(fn)) {}
    ~Handle() override { cancel(); }

    void cancel() override {
        if (!*_alive)
            return;
        for (auto it = _clock->_timers.begin(); it != _clock->_timers.end(); ++it) {
            if (it->second.fn == _fn) {
                _clock->_timers.erase(it);
                return;
            }
        }
    }

    bool isActive() const override {
        if (!*_alive)
            return false;
        for (const auto &[key, entry] : _clock->_timers)
            if (entry.fn == _fn)
                return true;
        return false;
    }

private:
    VirtualClock *_clock;
    std::shared_ptr<bool> _alive;
    std::shared_ptr<std::function<void()>> _fn;
};

VirtualClock::VirtualClock(QDateTime start) : _start(std::move(start)) {}

VirtualClock::~VirtualClock() {
    *_alive = false;
}

QDateTime VirtualClock::now() const {
    return _start.addMSecs(_elapsedMs);
}

std::unique_ptr<ClockTimer> VirtualClock::schedule(qint64 ms, bool periodic, std::function<void()> fn) {
    ms = std::max<qint64>(ms, 0);
    _waits.push_back(ms);
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    _timers.emplace(std::make_pair(_elapsedMs + ms, _nextId++),
                    Entry{_elapsedMs + ms, ms, periodic, shared, _elapsedMs, std::chrono::steady_clock::now()});
    return std::make_unique<Handle>(this, _alive, shared);
}

void VirtualClock::drainEvents() {
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void VirtualClock::advance(qint64 ms) {
    const qint64 target = _elapsedMs + std::max<qint64>(ms, 0);
    drainEvents();
    while (!_timers.empty() && _timers.begin()->first.first <= target) {
        auto node = _timers.extract(_timers.begin());
        Entry entry = node.mapped();
        _elapsedMs = entry.deadline;
        if (entry.periodic) {
            const qint64 next = entry.deadline + std::max<qint64>(entry.interval, 1);
            _timers.emplace(std::make_pair(next, _nextId++),
                            Entry{next, entry.interval, true, entry.fn, entry.deadline, std::chrono::steady_clock::now()});
        }
        (*entry.fn)();
        drainEvents();
    }
    _elapsedMs = target;
    drainEvents();
}

qint64 VirtualClock::headroomMs(qint64 speed, qint64 fromVirtual, RealTime fromReal) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const RealTime realNow = std::chrono::steady_clock::now();
    qint64 headroom = std::numeric_limits<qint64>::max();
    for (const auto &[key, entry] : _timers) {
        const qint64 sinceVirtual = _elapsedMs - std::max(entry.setAtVirtual, fromVirtual);
        const qint64 sinceReal = duration_cast<milliseconds>(realNow - std::max(entry.setAtReal, fromReal)).count();
        headroom = std::min(headroom, sinceReal * speed - sinceVirtual);
    }
    return headroom;
}
