#pragma once

#include "engine/tasks/ServiceTask.h"
#include "engine/tasks/TaskResult.h"
#include "foundation/Clock.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

// The one queue of engine work: tasks run by priority, at most three at once, each bounded by
// its own time-out. Running tasks are tracked as objects, so two tasks that happen to share an
// id text are still counted as two.
class ServiceTaskManager {
public:
    static constexpr int kMaxConcurrent = 3;
    static constexpr std::size_t kHistoryLimit = 100;
    static constexpr qint64 kTickMs = 100;
    static constexpr qint64 kShutdownWaitMs = 5000;
    static constexpr const char *kShuttingDownMessage = "应用正在退出，任务未执行";

    static ServiceTaskManager &getInstance();

    // Queues the task, or joins the running task with the same id, and answers when that task
    // has finished. Never throws: every failure arrives as a failed TaskResult.
    QCoro::Task<TaskResult> addTask(std::shared_ptr<ServiceTask> task);

    // The tasks running now, in start order (a snapshot).
    std::vector<std::shared_ptr<ServiceTask>> getRunningTasks() const;

    // Refuses new tasks, cancels the queued and running ones (and the bodies still running past
    // their time-out) and waits (at most kShutdownWaitMs) for their bodies to stop, so nothing
    // acts after the clean-up. A callback that throws when told of the cancel is thrown on to the
    // caller only then (the first one; any others are logged).
    QCoro::Task<void> shutdown();

    bool isProcessing() const { return _processingTimer != nullptr; }
    bool isShuttingDown() const { return _shuttingDown; }
    // Finished tasks, oldest first.
    std::vector<std::shared_ptr<ServiceTask>> history() const;

    // Back to a fresh manager; coroutines of the old state no longer touch it.
    void resetForTests();
    // The next addTask throws this error before queueing anything, as an out-of-memory queue
    // would; tests reach the callers' handling of a task that could not be queued.
    void failNextAddForTests(QString error) { _failNextAdd = std::move(error); }

private:
    ServiceTaskManager() = default;

    using RunningList = std::list<std::shared_ptr<ServiceTask>>;

    void startProcessing();
    void stopProcessing();
    void processStep();
    std::shared_ptr<ServiceTask> takeNext();
    QCoro::Task<void> run(std::shared_ptr<ServiceTask> task, RunningList::iterator entry, quint64 generation);

    std::array<std::deque<std::shared_ptr<ServiceTask>>, 3> _queues;
    RunningList _runningTasks;
    // Bodies still running past their time-out; shutdown stops and waits for them too.
    std::vector<std::shared_ptr<ServiceTask>> _lingering;
    std::deque<std::shared_ptr<ServiceTask>> _history;
    std::unique_ptr<ClockTimer> _processingTimer;
    bool _shuttingDown = false;
    std::optional<QString> _failNextAdd;
    quint64 _generation = 0;
};
