#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// A one-shot result that coroutines can co_await. The first complete() wins, later ones are
// ignored. Waiters are resumed on the next turn of the event loop, never inside complete(),
// so whoever completes never runs a waiter's code on its own stack.
// Copies share one state: hand a copy to the producer and co_await another.
template<typename T = void>
class Completer {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::optional<Stored> value;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Completer() : _state(std::make_shared<State>()) {}

    template<typename... Args>
    bool complete(Args &&...args) {
        if (_state->value)
            return false;
        _state->value.emplace(std::forward<Args>(args)...);
        auto waiters = std::exchange(_state->waiters, {});
        for (auto handle : waiters) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
        return true;
    }

    bool isCompleted() const { return _state->value.has_value(); }

    // The completed value; only valid once isCompleted().
    const Stored &value() const { return *_state->value; }

    bool await_ready() const noexcept { return isCompleted(); }
    void await_suspend(std::coroutine_handle<> handle) { _state->waiters.push_back(handle); }
    T await_resume() const {
        if constexpr (!std::is_void_v<T>)
            return *_state->value;
    }

private:
    std::shared_ptr<State> _state;
};
