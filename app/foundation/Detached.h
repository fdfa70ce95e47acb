#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <concepts>
#include <exception>
#include <utility>

namespace detail {
void logEscapedException(const QString &what, std::exception_ptr error);

template<typename F>
QCoro::Task<void> runGuarded(F fn, QString what) {
    try {
        co_await fn();
    } catch (...) {
        logEscapedException(what, std::current_exception());
    }
}
} // namespace detail

// Starts a coroutine nobody awaits (a timer tick, a click, a signal handler). Whatever escapes
// it is logged, never rethrown: an exception in a dropped task would otherwise vanish.
// The callable is kept alive inside the coroutine until it finishes, so a lambda's captures
// stay valid across its co_awaits. Anything it captures by pointer must be checked after each
// co_await (QPointer) or owned (shared_ptr).
template<typename F>
    requires std::invocable<F>
void startDetached(QString what, F &&fn) {
    detail::runGuarded<std::decay_t<F>>(std::forward<F>(fn), std::move(what));
}
