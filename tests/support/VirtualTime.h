#pragma once

#include "support/EventWait.h"
#include "support/VirtualClock.h"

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
