#pragma once

#include <QObject>

#include <functional>
#include <utility>

// The change signal of an Observable. Kept apart because templates cannot carry signals.
class ObservableBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Calls fn on every change for as long as context lives.
    QMetaObject::Connection subscribe(QObject *context, std::function<void()> fn) {
        return connect(this, &ObservableBase::changed, context, std::move(fn));
    }

Q_SIGNALS:
    void changed();
};

// A value that views bind to: set() notifies when the value really changed, refresh()
// always notifies, setSilently() changes the value without telling anybody.
template<typename T>
class Observable : public ObservableBase {
public:
    explicit Observable(T initial = T{}, QObject *parent = nullptr)
        : ObservableBase(parent), _value(std::move(initial)) {}

    const T &get() const { return _value; }
    const T &operator()() const { return _value; }

    void set(T value) {
        if constexpr (requires(const T &a, const T &b) { a == b; }) {
            if (_value == value)
                return;
        }
        _value = std::move(value);
        Q_EMIT changed();
    }

    void setSilently(T value) { _value = std::move(value); }
    void refresh() { Q_EMIT changed(); }

    // Changes the value in place and notifies.
    template<typename F>
    void update(F &&fn) {
        fn(_value);
        Q_EMIT changed();
    }

private:
    T _value;
};
