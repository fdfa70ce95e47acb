#include "runner/RunningCopyWait.h"

#include "runner/InstanceLock.h"
#include "runner/InstanceSignals.h"
#include "runner/SignalPipe.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

RunningCopyWait::RunningCopyWait(InstanceSignals &instanceSignals, SignalPipe &termination, InstanceLock &lock)
    : _signals(instanceSignals), _termination(termination), _lock(lock) {}

RunningCopyWait::Outcome RunningCopyWait::run() {
    QElapsedTimer steady;
    steady.start();
    const std::function<qint64()> elapsed = _timings.elapsedMs ? _timings.elapsedMs : [&steady] { return steady.elapsed(); };
    const qint64 start = elapsed();

    QEventLoop loop;
    Outcome outcome = Outcome::gaveUp;
    const auto finish = [&](Outcome reached) {
        outcome = reached;
        loop.quit();
    };
    QObject::connect(&_signals, &InstanceSignals::terminateAppReceived, &loop, [&] { finish(Outcome::answered); });
    QObject::connect(&_termination, &SignalPipe::signalled, &loop, [&] { finish(Outcome::signalled); });
    QTimer retry;
    QObject::connect(&retry, &QTimer::timeout, &loop, [&] {
        if (_lock.tryLock())
            finish(Outcome::locked);
        else if (elapsed() - start >= _timings.boundMs)
            finish(Outcome::gaveUp);
    });
    retry.start(_timings.retryMs);
    _signals.post(InstanceSignals::kOpenApp);
    loop.exec();
    return outcome;
}
