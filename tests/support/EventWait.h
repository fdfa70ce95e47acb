#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

// Runs the event loop until the condition holds or ms of real time have passed (a bound for a
// broken test, not a synchronisation: the condition is what is awaited).
inline bool waitUntil(const std::function<bool()> &condition, int ms = 5000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition() && elapsed.elapsed() < ms) {
        // Sleeps in the event loop until something happens or a short tick passes.
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return condition();
}

#include <qcoro/qcorotask.h>

#include <stdexcept>

// The result of a task that the event loop is to finish within ms. A task that does not finish
// ends the test (an exception) instead of hanging it.
template<typename T>
T awaitTask(QCoro::Task<T> &task, int ms = 10000) {
    if (!waitUntil([&] { return task.isReady(); }, ms))
        throw std::runtime_error("the task did not finish in time");
    return QCoro::waitFor(task);
}
