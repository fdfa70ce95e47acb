#pragma once

#include "engine/tasks/TaskPriority.h"
#include "engine/tasks/TaskResult.h"
#include "engine/tasks/TaskStatus.h"
#include "foundation/Completer.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Thrown inside a task body once the client quits (ServiceTaskManager::shutdown), so the body
// stops at its next step instead of acting after the clean-up. Deliberately not a
// std::exception: bodies that catch std::exception never swallow it.
struct TaskCancelled {};

// A task may be handed an empty callback; it is then simply not called.
template<typename Signature>
std::function<Signature> callbackOrNothing(std::function<Signature> callback) {
    if (callback)
        return callback;
    return [](auto &&...) {};
}

// One unit of engine work handed to ServiceTaskManager. Subclasses supply the body (execute)
// and how their completion callback hears of a failure (notifyFailure). Held by shared_ptr:
// a body may outlive the queue's interest in it.
//
// A time-out answers the submitter, but the body runs on to its end: a restart may rightly
// take longer than its bound, and stopping it half-way would leave the core shut down or the
// mode not restored. The completion callback hears from the body itself, once, with the real
// outcome.
class ServiceTask : public std::enable_shared_from_this<ServiceTask> {
public:
    using Json = TaskResult::Json;

    ServiceTask(QString id, QString name, TaskPriority priority, qint64 timeoutMs);
    virtual ~ServiceTask();
    ServiceTask(const ServiceTask &) = delete;
    ServiceTask &operator=(const ServiceTask &) = delete;

    const QString &id() const { return _id; }
    const QString &name() const { return _name; }
    TaskPriority priority() const { return _priority; }
    qint64 timeoutMs() const { return _timeoutMs; }
    TaskStatus status() const { return _status; }
    const std::optional<TaskResult> &result() const { return _result; }
    // Cancelled by the shutdown of the queue (never by a time-out).
    bool isCancelled() const { return _cancelled; }
    // The body has not ended yet; it may run on past the time-out that answered the submitter.
    bool isBodyRunning() const { return _bodyRunning; }
    // Every pause the body has made so far, in order.
    const std::vector<qint64> &pauses() const { return _pauses; }

    // Runs the body once, bounded by the time-out. Throws std::logic_error when the task is
    // not pending. Called only by the queue.
    QCoro::Task<TaskResult> internalExecute();
    QCoro::Task<TaskResult> waitForCompletion();

    // "ServiceTask(id: …, name: …, priority: TaskPriority.…, status: TaskStatus.…)"
    QString toString() const;

    // An id as submitters build them: the kind's prefix and the current time in milliseconds.
    static QString newId(const QString &prefix);

    static constexpr const char *kTimeoutMessage = "任务超时";
    static constexpr const char *kCancelledMessage = "任务已取消";

protected:
    virtual QCoro::Task<TaskResult> execute() = 0;
    // Tells the completion callback of a failure, with whatever state the callback wants shown
    // after one. Called at most once per task, through report().
    virtual void notifyFailure(const QString &message) = 0;

    // Stops the body (throws TaskCancelled) when the task has been cancelled.
    void checkpoint() const;
    // Awaits an operation of the engine, then stops the body if the task was cancelled meanwhile.
    template<typename T>
    QCoro::Task<T> step(QCoro::Task<T> operation) {
        T value = co_await std::move(operation);
        checkpoint();
        co_return value;
    }
    QCoro::Task<void> step(QCoro::Task<void> operation);
    // Waits ms on the clock; returns early, by TaskCancelled, when the task is cancelled.
    QCoro::Task<void> pause(qint64 ms);

    // Calls the completion callback through call, unless the task was cancelled or the
    // callback has been called already: every task answers its callback exactly once.
    template<typename F>
    void report(F &&call) {
        checkpoint();
        if (_callbackCalled)
            return;
        _callbackCalled = true;
        call();
    }
    // Asks up to polls times, intervalMs apart, whether the core's mixed port accepts
    // connections; a failed poll counts as not ready. Waits after every failed poll.
    QCoro::Task<bool> pollNetworkReady(int polls, qint64 intervalMs);

    // Reports the failure to the callback and answers it as the task's result.
    TaskResult fail(const QString &message);

    // Local time with milliseconds and no zone, for the result maps.
    static std::string timestamp();

private:
    friend class ServiceTaskManager;

    // The time-out: answers the submitter with "任务超时" unless the body answered first. The
    // body is left to run on.
    void timeOut();
    // The client quits: answers the submitter (unless answered already) and the callback (unless
    // the body has) with failure(message); sleeping steps wake and the body stops at its next step.
    void cancel(const QString &message);
    // For a task that never ran: answers its waiters and its callback with failure(message).
    void abandon(const QString &message);
    // Tells the callback of a failure unless it has heard of the task already.
    void notifyFailureOnce(const QString &message);
    Completer<void> bodyFinished() const { return _bodyFinished; }
    void startBody();
    void finish(const TaskResult &result);

    QString _id;
    QString _name;
    TaskPriority _priority;
    qint64 _timeoutMs;
    TaskStatus _status = TaskStatus::pending;
    std::optional<TaskResult> _result;
    Completer<TaskResult> _completer;

    // The first of the body, the time-out and the shutdown to answer decides the outcome.
    Completer<TaskResult> _outcome;
    bool _cancelled = false;
    bool _callbackCalled = false;
    bool _bodyRunning = false;
    Completer<void> _bodyFinished;
    std::list<Completer<void>> _sleepers;
    std::vector<qint64> _pauses;
};
