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

namespace event_wait_detail {

// What a finished task left: its value or what it threw.
template<typename T>
struct Outcome {
    bool done = false;
    std::exception_ptr failure;
    [[maybe_unused]] std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
};

// A plain coroutine function, not a lambda: a lambda's captures would die with the temporary.
template<typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, Outcome<T> *out, QEventLoop *loop) {
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            out->result = co_await std::move(task);
    } catch (...) {
        out->failure = std::current_exception();
    }
    out->done = true;
    if (loop)
        loop->quit();
}

template<typename T>
T take(Outcome<T> &outcome) {
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.result);
}

} // namespace event_wait_detail

// The result of a task, run on a nested event loop until it ends, what it throws rethrown.
// QCoro::waitFor never returns when the task throws, so a failing call would hang the test to
// its time-out instead of failing it; every test waits through this.
template<typename T>
T waitForTask(QCoro::Task<T> &&task) {
    event_wait_detail::Outcome<T> outcome;
    QEventLoop loop;
    auto running = event_wait_detail::runInto(std::move(task), &outcome, &loop);
    if (!outcome.done)
        loop.exec();
    return event_wait_detail::take(outcome);
}

// The same for a task the test holds; the task is spent.
template<typename T>
T waitForTask(QCoro::Task<T> &task) {
    return waitForTask(std::move(task));
}

// The result of a task that the event loop is to finish within ms, what it throws rethrown.
// A task that does not finish ends the test (an exception) instead of hanging it.
template<typename T>
T finishTask(QCoro::Task<T> task, int ms = 10000, int tickMs = 2, const std::function<void()> &betweenTicks = {}) {
    event_wait_detail::Outcome<T> outcome;
    auto running = event_wait_detail::runInto(std::move(task), &outcome, static_cast<QEventLoop *>(nullptr));
    if (!waitUntil([&] { return outcome.done; }, ms, tickMs, betweenTicks))
        throw std::runtime_error("the task did not finish in time");
    return event_wait_detail::take(outcome);
}

// The same for a task the test holds; the task is spent.
template<typename T>
T awaitTask(QCoro::Task<T> &task, int ms = 10000) {
    return finishTask(std::move(task), ms);
}
