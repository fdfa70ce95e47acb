#pragma once

#include "support/EventWait.h"
#include "support/VirtualClock.h"

#include <algorithm>

// Runs a task that mixes real I/O (sockets, processes) with waits on the virtual clock: real
// events are processed as they come, and virtual time jumps to the next timer only when that
// timer is at most maxStepMs away. With maxStepMs below the time-outs of pending requests,
// only the pauses between attempts are skipped, never a request's own time-out.
// Throws std::runtime_error when the task has not finished after realLimitMs of real time.
template<typename T>
T runOnVirtualTime(VirtualClock &clock, QCoro::Task<T> task, qint64 maxStepMs = 1000, int realLimitMs = 8000) {
    // Real events get a few milliseconds between looks at the clock.
    return finishTask(std::move(task), realLimitMs, 5, [&] {
        if (const auto next = clock.msUntilNextTimer(); next && *next <= maxStepMs)
            clock.advance(*next);
    });
}

// Runs a task whose answer a peer feeds in slowly. Virtual time moves stepMs each time the code
// under test sets a timer (as it sets an answer's idle bound again for every piece that arrives),
// and jumps to the next timer when that is at most maxStepMs away (pauses between attempts). So a
// bound on silence longer than stepMs never fires while the peer keeps sending, however slowly the
// machine lets it, and a bound on the whole exchange fires after the same pieces every run.
template<typename T>
T runOnArrivals(VirtualClock &clock, QCoro::Task<T> task, qint64 stepMs, qint64 maxStepMs = 1000,
                int realLimitMs = 30000) {
    std::size_t timersSeen = clock.requestedWaits().size();
    return finishTask(std::move(task), realLimitMs, 5, [&] {
        const auto next = clock.msUntilNextTimer();
        if (!next)
            return;
        if (clock.requestedWaits().size() != timersSeen) {
            timersSeen = clock.requestedWaits().size();
            clock.advance(std::min(stepMs, *next));
        } else if (*next <= maxStepMs) {
            clock.advance(*next);
        }
        timersSeen = clock.requestedWaits().size();
    });
}
