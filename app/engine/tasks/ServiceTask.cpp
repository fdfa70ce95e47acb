#include "engine/tasks/ServiceTask.h"

#include "engine/manager/ClashManager.h"
#include "foundation/Clock.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"

#include <stdexcept>
#include <utility>

ServiceTask::ServiceTask(QString id, QString name, TaskPriority priority, qint64 timeoutMs)
    : _id(std::move(id)), _name(std::move(name)), _priority(priority), _timeoutMs(timeoutMs) {}

ServiceTask::~ServiceTask() = default;

QString ServiceTask::toString() const {
    return QStringLiteral("ServiceTask(id: %1, name: %2, priority: %3, status: %4)")
        .arg(_id, _name, ::toString(_priority), ::toString(_status));
}

QCoro::Task<TaskResult> ServiceTask::internalExecute() {
    if (_status != TaskStatus::pending)
        throw std::logic_error(QStringLiteral("任务状态错误：%1").arg(::toString(_status)).toStdString());
    _status = TaskStatus::running;
    auto self = shared_from_this();

    // The body runs on its own so that the time-out can answer while it is still suspended.
    auto timeout = Clock::instance().schedule(_timeoutMs, false, [weak = weak_from_this()] {
        if (auto task = weak.lock())
            task->timeOut();
    });
    startBody();
    const TaskResult outcome = co_await _outcome;
    timeout.reset();
    finish(outcome);
    co_return outcome;
}

void ServiceTask::startBody() {
    _bodyRunning = true;
    startDetached(_name, [self = shared_from_this()]() -> QCoro::Task<void> {
        std::optional<QString> failure;
        try {
            TaskResult result = co_await self->execute();
            self->_outcome.complete(std::move(result));
        } catch (const TaskCancelled &) {
            // Cancelled: the outcome and the callback have been answered already.
        } catch (...) {
            failure = QStringLiteral("执行异常: ") + errorText(std::current_exception());
            self->_outcome.complete(TaskResult::failure(*failure));
        }
        self->_bodyRunning = false;
        self->_bodyFinished.complete();
        // Last: a callback that throws must not leave the task unanswered or its slot taken.
        if (failure)
            self->notifyFailureOnce(*failure);
    });
}

void ServiceTask::finish(const TaskResult &result) {
    if (result.succeeded())
        _status = TaskStatus::completed;
    else
        _status = _cancelled ? TaskStatus::cancelled : TaskStatus::failed;
    _result = result;
    _completer.complete(result);
}

void ServiceTask::notifyFailureOnce(const QString &message) {
    if (_callbackCalled)
        return;
    _callbackCalled = true;
    notifyFailure(message);
}

void ServiceTask::timeOut() {
    _outcome.complete(TaskResult::failure(QString::fromUtf8(kTimeoutMessage)));
}

void ServiceTask::cancel(const QString &message) {
    if (_cancelled)
        return;
    _cancelled = true;
    _outcome.complete(TaskResult::failure(message));
    for (auto &sleeper : std::exchange(_sleepers, {}))
        sleeper.complete();
    // Last: a callback that throws must not leave the task half cancelled.
    notifyFailureOnce(message);
}

void ServiceTask::abandon(const QString &message) {
    _cancelled = true;
    finish(TaskResult::failure(message));
    notifyFailureOnce(message);
}

QCoro::Task<TaskResult> ServiceTask::waitForCompletion() {
    co_return co_await _completer;
}

void ServiceTask::checkpoint() const {
    if (_cancelled)
        throw TaskCancelled{};
}

QCoro::Task<void> ServiceTask::step(QCoro::Task<void> operation) {
    co_await std::move(operation);
    checkpoint();
}

QCoro::Task<void> ServiceTask::pause(qint64 ms) {
    checkpoint();
    _pauses.push_back(ms);
    Completer<void> woken;
    auto sleeper = _sleepers.insert(_sleepers.end(), woken);
    auto timer = Clock::instance().schedule(ms, false, [woken]() mutable { woken.complete(); });
    co_await woken;
    if (!_cancelled)
        _sleepers.erase(sleeper);
    checkpoint();
}

// Arguments of awaited calls are named locals, and awaited results are tested only once stored:
// GCC 12 miscompiles temporaries and conditions inside co_await expressions.
QCoro::Task<bool> ServiceTask::pollNetworkReady(int polls, qint64 intervalMs) {
    for (int poll = 0; poll < polls; ++poll) {
        try {
            auto probing = ClashManager::getInstance().isNetworkReady();
            const bool ready = co_await step(std::move(probing));
            if (ready)
                co_return true;
        } catch (const TaskCancelled &) {
            throw;
        } catch (...) {
        }
        co_await pause(intervalMs);
    }
    co_return false;
}

TaskResult ServiceTask::fail(const QString &message) {
    report([&] { notifyFailure(message); });
    return TaskResult::failure(message);
}

std::string ServiceTask::timestamp() {
    return Clock::instance().now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
}

QString ServiceTask::newId(const QString &prefix) {
    return prefix + QString::number(Clock::instance().nowMs());
}
