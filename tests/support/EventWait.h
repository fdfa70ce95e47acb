#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

// Runs the event loop in ticks of tickMs until the condition holds or ms of real time have passed
// (a bound for a broken test, not a synchronisation: the condition is what is awaited).
// betweenTicks, when given, runs after every tick that left the condition false.
inline bool waitUntil(const std::function<bool()> &condition, int ms = 5000, int tickMs = 2,
                      const std::function<void()> &betweenTicks = {}) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition() && elapsed.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(tickMs, &loop, &QEventLoop::quit);
        loop.exec();
        if (betweenTicks && !condition())
            betweenTicks();
    }
    return condition();
}

// The result of a task that the event loop is to finish within ms, what it throws rethrown.
// A task that does not finish ends the test (an exception) instead of hanging it.
template<typename T>
T finishTask(QCoro::Task<T> task, int ms = 10000, int tickMs = 2, const std::function<void()> &betweenTicks = {}) {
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
    if (!waitUntil([&] { return outcome.done; }, ms, tickMs, betweenTicks))
        throw std::runtime_error("the task did not finish in time");
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.result);
}

// The same for a task the test holds; the task is spent.
template<typename T>
T awaitTask(QCoro::Task<T> &task, int ms = 10000) {
    return finishTask(std::move(task), ms);
}
