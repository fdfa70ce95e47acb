#include "foundation/Clock.h"

#include "foundation/Completer.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

namespace {

class QtClockTimer final : public ClockTimer {
public:
    QtClockTimer(qint64 ms, bool periodic, std::function<void()> fn)
        : _timer(new QTimer) {
        _timer->setSingleShot(!periodic);
        _timer->setTimerType(Qt::PreciseTimer);
        _timer->setInterval(static_cast<int>(std::clamp<qint64>(ms, 0, INT_MAX)));
        QObject::connect(_timer, &QTimer::timeout, _timer, [fn = std::move(fn)] { fn(); });
        _timer->start();
    }
    ~QtClockTimer() override { delete _timer; }
    void cancel() override { _timer->stop(); }
    bool isActive() const override { return _timer->isActive(); }

private:
    QTimer *_timer;
};

RealClock &realClock() {
    static RealClock clock;
    return clock;
}

Clock *g_clock = nullptr;

} // namespace

QCoro::Task<void> Clock::sleep(qint64 ms) {
    Completer<void> done;
    auto timer = schedule(ms, false, [done]() mutable { done.complete(); });
    co_await done;
}

Clock &Clock::instance() {
    return g_clock ? *g_clock : realClock();
}

void Clock::setInstance(Clock *clock) {
    g_clock = clock;
}

RealClock::RealClock() {
    QElapsedTimer t;
    t.start();
    _origin = t.msecsSinceReference();
}

QDateTime RealClock::now() const {
    return QDateTime::currentDateTime();
}

qint64 RealClock::monotonicMs() const {
    QElapsedTimer t;
    t.start();
    return t.msecsSinceReference() - _origin;
}

std::unique_ptr<ClockTimer> RealClock::schedule(qint64 ms, bool periodic, std::function<void()> fn) {
    return std::make_unique<QtClockTimer>(ms, periodic, std::move(fn));
}
