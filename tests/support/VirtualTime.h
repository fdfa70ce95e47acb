#pragma once

#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

// Runs a task that mixes real I/O (sockets, processes) with waits on the virtual clock: real
// events are processed as they come, and virtual time jumps to the next timer only when that
// timer is at most maxStepMs away. With maxStepMs below the time-outs of pending requests,
// only the pauses between attempts are skipped, never a request's own time-out.
// Throws std::runtime_error when the task has not finished after realLimitMs of real time.
template<typename T>
T runOnVirtualTime(VirtualClock &clock, QCoro::Task<T> task, qint64 maxStepMs = 1000, int realLimitMs = 8000) {
    struct Outcome {
        bool done = false;
        std::exception_ptr failure;
        [[maybe_unused]] std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    } outcome;
    // A plain coroutine function, not a lambda: a lambda's captures would die with the temporary.
    struct Runner {
        static QCoro::Task<void> run(QCoro::Task<T> task, Outcome *out) {
            try {
                if constexpr (std::is_void_v<T>)
                    co_await std::move(task);
                else
                    out->result = co_await std::move(task);
            } catch (...) {
                out->failure = std::current_exception();
            }
            out->done = true;
        }
    };
    auto running = Runner::run(std::move(task), &outcome);
    bool &done = outcome.done;
    QDeadlineTimer deadline(realLimitMs);
    while (!done) {
        if (deadline.hasExpired())
            throw std::runtime_error("task did not finish in time");
        // Wait for real events, woken at least every few milliseconds to look at the clock.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
        if (done)
            break;
        if (const auto next = clock.msUntilNextTimer(); next && *next <= maxStepMs)
            clock.advance(*next);
    }
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.result);
}
