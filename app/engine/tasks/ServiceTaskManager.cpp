#include "engine/tasks/ServiceTaskManager.h"

#include "foundation/AppLogger.h"
#include "foundation/Completer.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace {

QString label(const ServiceTask &task) {
    return task.name() + QStringLiteral(" (") + task.id() + QStringLiteral(")");
}

// Answers a task that is not run to its end (abandoned or cancelled). Its callback may throw:
// what it threw is handed back, so that it stops neither the caller nor the other tasks.
template<typename Answer>
std::exception_ptr answerCaught(Answer &&answer) {
    try {
        answer();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void logCallbackFailure(const ServiceTask &task, std::exception_ptr failure) {
    AppLogger::getInstance().error(QStringLiteral("任务回调异常: ") + label(task), errorText(failure));
}

std::size_t queueIndex(TaskPriority priority) {
    return static_cast<std::size_t>(std::find(std::begin(kTaskPriorityOrder), std::end(kTaskPriorityOrder), priority) -
                                    std::begin(kTaskPriorityOrder));
}

} // namespace

ServiceTaskManager &ServiceTaskManager::getInstance() {
    static ServiceTaskManager instance;
    return instance;
}

QCoro::Task<TaskResult> ServiceTaskManager::addTask(std::shared_ptr<ServiceTask> task) {
    auto &logger = AppLogger::getInstance();
    logger.info(QStringLiteral("添加任务到队列: ") + label(*task));
    if (const std::optional<QString> failure = std::exchange(_failNextAdd, std::nullopt))
        throw std::runtime_error(failure->toStdString());

    if (_shuttingDown) {
        logger.warning(QStringLiteral("应用正在退出，拒绝任务: ") + task->id());
        if (auto failure = answerCaught([&] { task->abandon(QString::fromUtf8(kShuttingDownMessage)); }))
            logCallbackFailure(*task, failure);
        co_return co_await task->waitForCompletion();
    }

    const auto running = std::find_if(_runningTasks.begin(), _runningTasks.end(),
                                      [&](const auto &other) { return other->id() == task->id(); });
    if (running != _runningTasks.end()) {
        logger.warning(QStringLiteral("任务已在执行中: ") + task->id());
        const auto joined = *running;
        co_return co_await joined->waitForCompletion();
    }

    _queues[queueIndex(task->priority())].push_back(task);
    startProcessing();
    co_return co_await task->waitForCompletion();
}

std::vector<std::shared_ptr<ServiceTask>> ServiceTaskManager::getRunningTasks() const {
    return {_runningTasks.begin(), _runningTasks.end()};
}

std::vector<std::shared_ptr<ServiceTask>> ServiceTaskManager::history() const {
    return {_history.begin(), _history.end()};
}

void ServiceTaskManager::startProcessing() {
    if (_processingTimer)
        return;
    _processingTimer = Clock::instance().schedule(kTickMs, true, [this] { processStep(); });
}

void ServiceTaskManager::stopProcessing() {
    _processingTimer.reset();
}

std::shared_ptr<ServiceTask> ServiceTaskManager::takeNext() {
    for (auto &queue : _queues) {
        if (!queue.empty()) {
            auto task = std::move(queue.front());
            queue.pop_front();
            return task;
        }
    }
    return nullptr;
}

void ServiceTaskManager::processStep() {
    std::erase_if(_lingering, [](const auto &task) { return !task->isBodyRunning(); });
    if (_runningTasks.size() >= kMaxConcurrent)
        return;
    auto task = takeNext();
    if (!task) {
        if (_runningTasks.empty())
            stopProcessing();
        return;
    }
    const auto entry = _runningTasks.insert(_runningTasks.end(), task);
    AppLogger::getInstance().info(QStringLiteral("开始执行任务: ") + label(*task));
    // The tick does not wait for the task: later ticks start more, up to the limit.
    startDetached(QStringLiteral("任务 ") + task->id(),
                  [this, task, entry, generation = _generation]() { return run(task, entry, generation); });
}

QCoro::Task<void> ServiceTaskManager::run(std::shared_ptr<ServiceTask> task, RunningList::iterator entry,
                                          quint64 generation) {
    auto &logger = AppLogger::getInstance();
    try {
        const TaskResult result = co_await task->internalExecute();
        if (generation != _generation)
            co_return;
        logger.info(QStringLiteral("任务执行完成: ") + label(*task) + QStringLiteral(" - ") +
                    (result.succeeded() ? QStringLiteral("成功") : QStringLiteral("失败")));
        logger.info(QStringLiteral("任务结果: ") + result.message().value_or(QStringLiteral("null")));
    } catch (const std::exception &e) {
        if (generation != _generation)
            co_return;
        logger.error(QStringLiteral("任务执行异常: ") + label(*task) + QStringLiteral(" - ") +
                     QString::fromUtf8(e.what()));
    }
    _runningTasks.erase(entry);
    if (task->isBodyRunning())
        _lingering.push_back(task);
    _history.push_back(std::move(task));
    while (_history.size() > kHistoryLimit)
        _history.pop_front();
}

QCoro::Task<void> ServiceTaskManager::shutdown() {
    auto &logger = AppLogger::getInstance();
    _shuttingDown = true;
    const QString message = QString::fromUtf8(ServiceTask::kCancelledMessage);
    // A callback that throws stops neither the other tasks' cancellation nor the wait for their
    // bodies; the first such failure reaches the caller once the queue has stopped.
    std::exception_ptr firstFailure;
    const auto keep = [&](const ServiceTask &task, std::exception_ptr failure) {
        if (!failure)
            return;
        if (firstFailure)
            logCallbackFailure(task, failure);
        else
            firstFailure = failure;
    };

    for (auto &queue : _queues) {
        for (auto &task : std::exchange(queue, {}))
            keep(*task, answerCaught([&] { task->abandon(message); }));
    }
    // Bodies that timed out still run on; they are stopped like the running ones.
    std::vector<std::shared_ptr<ServiceTask>> bodies;
    for (const auto &task : _runningTasks)
        bodies.push_back(task);
    for (const auto &task : _lingering)
        bodies.push_back(task);
    std::erase_if(bodies, [](const auto &task) { return !task->isBodyRunning(); });
    for (const auto &task : bodies)
        keep(*task, answerCaught([&] { task->cancel(message); }));

    if (!bodies.empty()) {
        logger.info(QStringLiteral("任务队列关闭，等待 %1 个任务结束").arg(bodies.size()));
        Completer<bool> settled;
        auto limit = Clock::instance().schedule(kShutdownWaitMs, false, [settled]() mutable { settled.complete(false); });
        auto remaining = std::make_shared<std::size_t>(bodies.size());
        for (const auto &task : bodies) {
            startDetached(QStringLiteral("任务队列关闭"), [finished = task->bodyFinished(), remaining, settled]() mutable
                          -> QCoro::Task<void> {
                co_await finished;
                if (--*remaining == 0)
                    settled.complete(true);
            });
        }
        // Stored before it is tested: GCC 12 miscompiles a co_await inside a condition.
        const bool allSettled = co_await settled;
        if (!allSettled)
            logger.warning(QStringLiteral("任务未能在限定时间内结束，继续退出"));
    }
    stopProcessing();
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

void ServiceTaskManager::resetForTests() {
    ++_generation;
    for (auto &queue : _queues)
        queue.clear();
    _runningTasks.clear();
    _lingering.clear();
    _history.clear();
    _processingTimer.reset();
    _shuttingDown = false;
    _failNextAdd.reset();
}
