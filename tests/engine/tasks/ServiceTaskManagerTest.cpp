#include "engine/tasks/ProxyModeChangeTask.h"
#include "engine/tasks/ProxyStopTask.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "engine/tasks/SystemProxyToggleTask.h"
#include "engine/tasks/TrafficResetTask.h"
#include "foundation/AppLogger.h"
#include "foundation/Completer.h"
#include "foundation/Detached.h"
#include "support/EngineFixture.h"
#include "support/EventWait.h"
#include "support/QtPrinters.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"

#include <QStringList>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// A task whose body the test writes; it records what its completion callback heard.
class ScriptedTask final : public ServiceTask {
public:
    using Body = std::function<QCoro::Task<TaskResult>(ScriptedTask &)>;

    ScriptedTask(QString id, TaskPriority priority, qint64 timeoutMs, Body body)
        : ServiceTask(std::move(id), QStringLiteral("测试任务"), priority, timeoutMs), _body(std::move(body)) {}

    using ServiceTask::checkpoint;
    using ServiceTask::fail;
    using ServiceTask::pause;
    using ServiceTask::report;
    using ServiceTask::step;

    QStringList callbacks;
    bool started = false;
    // A submitter's callback may throw (it is not ours to trust): it still hears the failure.
    bool callbackThrows = false;

protected:
    QCoro::Task<TaskResult> execute() override {
        started = true;
        return _body(*this);
    }
    void notifyFailure(const QString &message) override {
        callbacks << QStringLiteral("failure: ") + message;
        if (callbackThrows)
            throw std::runtime_error("回调出错");
    }

private:
    Body _body;
};

// A body that waits until the test releases it, then succeeds with the given message.
ScriptedTask::Body waitFor(Completer<void> release, QString message = QStringLiteral("ok")) {
    return [release, message](ScriptedTask &task) -> QCoro::Task<TaskResult> {
        // Named before the co_await: GCC 12 miscompiles temporaries inside co_await expressions.
        const auto waitForRelease = [](Completer<void> r) -> QCoro::Task<void> { co_await r; };
        auto waiting = waitForRelease(release);
        co_await task.step(std::move(waiting));
        task.report([&] { task.callbacks << QStringLiteral("success: ") + message; });
        co_return TaskResult::success(TaskResult::Json{{"k", 1}}, message);
    };
}

ScriptedTask::Body instant(QString message = QStringLiteral("ok")) {
    return [message](ScriptedTask &) -> QCoro::Task<TaskResult> { co_return TaskResult::success(std::nullopt, message); };
}

class ServiceTaskManagerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        manager().resetForTests();
    }
    void TearDown() override {
        // Everything a test started ends: the queue stops its tasks, the gates the bodies wait
        // on open, and what they do then runs to its end.
        startDetached(QStringLiteral("test shutdown"), [] { return ServiceTaskManager::getInstance().shutdown(); });
        for (auto &gate : _gates)
            gate.complete();
        clock.advance(ServiceTaskManager::kShutdownWaitMs);
        manager().resetForTests();
        VirtualClock::drainEvents();
        TestEnvironment::TearDown();
    }

    // A gate a body waits on until the test opens it; the fixture opens every gate at the end.
    Completer<void> gate() {
        _gates.emplace_back();
        return _gates.back();
    }

    static ServiceTaskManager &manager() { return ServiceTaskManager::getInstance(); }

    // Starts the queue's shutdown as a quit does; the flag turns true once it has ended, and
    // failure holds what it threw then.
    struct Shutdown {
        bool done = false;
        std::optional<QString> failure;
    };
    static std::shared_ptr<Shutdown> startShutdown() {
        auto shutdown = std::make_shared<Shutdown>();
        startDetached(QStringLiteral("shutdown"), [shutdown]() -> QCoro::Task<void> {
            try {
                co_await ServiceTaskManager::getInstance().shutdown();
            } catch (const std::exception &e) {
                shutdown->failure = QString::fromUtf8(e.what());
            }
            shutdown->done = true;
        });
        return shutdown;
    }

    std::shared_ptr<ScriptedTask> make(QString id, ScriptedTask::Body body, TaskPriority priority = TaskPriority::normal,
                                       qint64 timeoutMs = 60000) {
        return std::make_shared<ScriptedTask>(std::move(id), priority, timeoutMs, std::move(body));
    }

    // Submits the task and keeps what addTask answers.
    std::shared_ptr<std::optional<TaskResult>> submit(std::shared_ptr<ServiceTask> task) {
        auto answer = std::make_shared<std::optional<TaskResult>>();
        [](std::shared_ptr<ServiceTask> t, std::shared_ptr<std::optional<TaskResult>> out) -> QCoro::Task<void> {
            *out = co_await ServiceTaskManager::getInstance().addTask(std::move(t));
        }(std::move(task), answer);
        return answer;
    }

    QStringList runningIds() const {
        QStringList ids;
        for (const auto &task : manager().getRunningTasks())
            ids << task->id();
        return ids;
    }

    QStringList appLog() const {
        QStringList lines;
        for (const auto &entry : AppLogger::getInstance().memoryLogs(LogType::app))
            lines << entry.message;
        return lines;
    }

    VirtualClock clock;
    VirtualClock::Scope scope{clock};

private:
    std::vector<Completer<void>> _gates;
};

TEST_F(ServiceTaskManagerTest, StartsOneTaskPerTickAndAtMostThreeAtOnce) {
    std::vector<Completer<void>> releases;
    for (int i = 0; i < 5; ++i)
        releases.push_back(gate());
    std::vector<std::shared_ptr<std::optional<TaskResult>>> answers;
    for (int i = 0; i < 5; ++i)
        answers.push_back(submit(make(QStringLiteral("t%1").arg(i), waitFor(releases[i]))));

    VirtualClock::drainEvents();
    EXPECT_TRUE(runningIds().isEmpty()) << "a queued task waits for the next tick";
    clock.advance(100);
    EXPECT_EQ(runningIds(), QStringList{QStringLiteral("t0")});
    clock.advance(200);
    EXPECT_EQ(runningIds(), (QStringList{QStringLiteral("t0"), QStringLiteral("t1"), QStringLiteral("t2")}));
    clock.advance(500);
    EXPECT_EQ(runningIds().size(), 3);

    releases[1].complete();
    VirtualClock::drainEvents();
    EXPECT_EQ(runningIds(), (QStringList{QStringLiteral("t0"), QStringLiteral("t2")}));
    ASSERT_TRUE(answers[1]->has_value());
    EXPECT_TRUE((*answers[1])->succeeded());
    EXPECT_EQ((*answers[1])->message(), QStringLiteral("ok"));
    EXPECT_EQ((*answers[1])->data()->at("k").get<int>(), 1);

    clock.advance(100);
    EXPECT_EQ(runningIds(), (QStringList{QStringLiteral("t0"), QStringLiteral("t2"), QStringLiteral("t3")}));
}

TEST_F(ServiceTaskManagerTest, HighPriorityOvertakesQueuedNormalTasksOnceASlotFrees) {
    std::vector<Completer<void>> blockers;
    for (int i = 0; i < 3; ++i)
        blockers.push_back(gate());
    for (int i = 0; i < 3; ++i)
        submit(make(QStringLiteral("busy%1").arg(i), waitFor(blockers[i])));
    clock.advance(300);
    Completer<void> never = gate();
    submit(make(QStringLiteral("low"), waitFor(never), TaskPriority::low));
    submit(make(QStringLiteral("n1"), waitFor(never)));
    submit(make(QStringLiteral("n2"), waitFor(never)));
    submit(make(QStringLiteral("high"), waitFor(never), TaskPriority::high));
    clock.advance(300);
    EXPECT_EQ(runningIds().size(), 3);

    QStringList order;
    for (auto &blocker : blockers) {
        blocker.complete();
        VirtualClock::drainEvents();
        clock.advance(100);
        order << runningIds().last();
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("high"), QStringLiteral("n1"), QStringLiteral("n2")}));
}

TEST_F(ServiceTaskManagerTest, ADuplicateOfARunningIdJoinsItAndNeverRuns) {
    Completer<void> release = gate();
    auto first = make(QStringLiteral("start_1"), waitFor(release, QStringLiteral("first")));
    auto firstAnswer = submit(first);
    clock.advance(100);
    auto second = make(QStringLiteral("start_1"), waitFor(release, QStringLiteral("second")));
    auto secondAnswer = submit(second);
    clock.advance(300);
    release.complete();
    clock.advance(300);

    ASSERT_TRUE(secondAnswer->has_value());
    EXPECT_EQ((*secondAnswer)->message(), QStringLiteral("first"));
    EXPECT_FALSE(second->started);
    EXPECT_TRUE(second->callbacks.isEmpty());
    EXPECT_EQ(second->status(), TaskStatus::pending);
    EXPECT_EQ(first->callbacks, QStringList{QStringLiteral("success: first")});
    EXPECT_TRUE(appLog().contains(QStringLiteral("任务已在执行中: start_1")));
}

TEST_F(ServiceTaskManagerTest, TasksSharingAnIdTextStillCountAsSeparateTasks) {
    // Four clicks within one millisecond give four equal ids, all queued before any runs.
    std::vector<Completer<void>> releases;
    for (int i = 0; i < 4; ++i)
        releases.push_back(gate());
    std::vector<std::shared_ptr<ScriptedTask>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(make(QStringLiteral("start_1700000000000"), waitFor(releases[i], QString::number(i))));
        submit(tasks.back());
    }
    clock.advance(1000);
    EXPECT_EQ(manager().getRunningTasks().size(), 3u);
    EXPECT_FALSE(tasks[3]->started);

    releases[0].complete();
    VirtualClock::drainEvents();
    EXPECT_EQ(manager().getRunningTasks().size(), 2u) << "only the finished task leaves the running set";
    clock.advance(100);
    EXPECT_TRUE(tasks[3]->started);
    EXPECT_EQ(manager().getRunningTasks().size(), 3u);
}

TEST_F(ServiceTaskManagerTest, TheTickStopsWhenIdleAndRestartsOnTheNextSubmission) {
    auto answer = submit(make(QStringLiteral("a"), instant()));
    EXPECT_TRUE(manager().isProcessing());
    clock.advance(100);
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE(manager().isProcessing()) << "stops only on the first tick that finds nothing to do";
    clock.advance(100);
    EXPECT_FALSE(manager().isProcessing());
    EXPECT_EQ(clock.pendingTimers(), 0u);

    auto again = submit(make(QStringLiteral("b"), instant()));
    EXPECT_TRUE(manager().isProcessing());
    clock.advance(100);
    EXPECT_TRUE(again->has_value());
}

TEST_F(ServiceTaskManagerTest, HistoryKeepsTheLastHundredTasks) {
    std::vector<std::shared_ptr<ScriptedTask>> tasks;
    for (int i = 0; i < 150; ++i) {
        tasks.push_back(make(QStringLiteral("h%1").arg(i), instant()));
        submit(tasks.back());
    }
    clock.advance(150 * 100 + 100);
    const auto history = manager().history();
    ASSERT_EQ(history.size(), 100u);
    EXPECT_EQ(history.front(), tasks[50]);
    EXPECT_EQ(history.back(), tasks[149]);
}

TEST_F(ServiceTaskManagerTest, ATimedOutBodyIsAnsweredAtTheTimeOutAndRunsOnToReportItsOwnOutcome) {
    bool sideEffect = false;
    auto task = make(
        QStringLiteral("slow"),
        [&](ScriptedTask &t) -> QCoro::Task<TaskResult> {
            co_await t.pause(5000);
            sideEffect = true;
            t.report([&] { t.callbacks << QStringLiteral("success"); });
            co_return TaskResult::success();
        },
        TaskPriority::high, 1000);
    auto answer = submit(task);
    clock.advance(100);
    clock.advance(999);
    EXPECT_FALSE(answer->has_value());
    clock.advance(1);

    ASSERT_TRUE(answer->has_value());
    EXPECT_FALSE((*answer)->succeeded());
    EXPECT_EQ((*answer)->message(), QStringLiteral("任务超时"));
    EXPECT_EQ(task->status(), TaskStatus::failed);
    EXPECT_TRUE(task->callbacks.isEmpty()) << "the callback hears from the body, not from the time-out";
    EXPECT_TRUE(appLog().contains(QStringLiteral("任务结果: 任务超时")));
    EXPECT_EQ(manager().getRunningTasks().size(), 0u) << "a timed-out task leaves its slot";

    clock.advance(10000);
    EXPECT_TRUE(sideEffect);
    EXPECT_EQ(task->callbacks, QStringList{QStringLiteral("success")});
    EXPECT_EQ(task->result()->message(), QStringLiteral("任务超时")) << "the submitter's answer stands";
}

// However a body that overran its time-out ends, its callback hears that end, once.
TEST_F(ServiceTaskManagerTest, ABodyThatEndsBadlyAfterItsTimeOutReportsItsOwnFailure) {
    const std::vector<std::pair<bool, QString>> ends{{false, QStringLiteral("failure: late")},
                                                     {true, QStringLiteral("failure: 执行异常: 磁盘已满")}};
    for (const auto &[throws, heard] : ends) {
        Completer<void> operation = gate();
        auto task = make(
            QStringLiteral("stuck"),
            [&, throws](ScriptedTask &t) -> QCoro::Task<TaskResult> {
                const auto waitForOperation = [](Completer<void> c) -> QCoro::Task<void> { co_await c; };
                auto waiting = waitForOperation(operation);
                co_await t.step(std::move(waiting));
                if (throws)
                    throw std::runtime_error("磁盘已满");
                co_return t.fail(QStringLiteral("late"));
            },
            TaskPriority::normal, 500);
        auto answer = submit(task);
        clock.advance(600);
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ((*answer)->message(), QStringLiteral("任务超时"));
        EXPECT_TRUE(task->callbacks.isEmpty());

        operation.complete();
        VirtualClock::drainEvents();
        EXPECT_EQ(task->callbacks, QStringList{heard});
        EXPECT_EQ(task->result()->message(), QStringLiteral("任务超时"));
    }
}

TEST_F(ServiceTaskManagerTest, AnExceptionBecomesAFailureReportedOnce) {
    auto task = make(QStringLiteral("boom"), [](ScriptedTask &t) -> QCoro::Task<TaskResult> {
        co_await t.pause(10);
        throw std::runtime_error("磁盘已满");
    });
    auto answer = submit(task);
    clock.advance(200);
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->message(), QStringLiteral("执行异常: 磁盘已满"));
    EXPECT_FALSE((*answer)->data().has_value());
    EXPECT_EQ(task->status(), TaskStatus::failed);
    EXPECT_EQ(task->result()->message(), QStringLiteral("执行异常: 磁盘已满"));
    EXPECT_EQ(task->callbacks, QStringList{QStringLiteral("failure: 执行异常: 磁盘已满")});
}

TEST_F(ServiceTaskManagerTest, LogsEachSubmissionStartAndResult) {
    submit(make(QStringLiteral("x_1"), [](ScriptedTask &) -> QCoro::Task<TaskResult> { co_return TaskResult::success(); }));
    clock.advance(100);
    EXPECT_EQ(appLog(), (QStringList{QStringLiteral("添加任务到队列: 测试任务 (x_1)"),
                                     QStringLiteral("开始执行任务: 测试任务 (x_1)"),
                                     QStringLiteral("任务执行完成: 测试任务 (x_1) - 成功"),
                                     QStringLiteral("任务结果: null")}));
}

TEST_F(ServiceTaskManagerTest, ATaskRunsOnlyOnce) {
    auto task = make(QStringLiteral("once"), instant());
    auto answer = submit(task);
    clock.advance(100);
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(task->status(), TaskStatus::completed);
    QString refusal;
    startDetached(QStringLiteral("second run"), [&]() -> QCoro::Task<void> {
        try {
            co_await task->internalExecute();
        } catch (const std::logic_error &e) {
            refusal = QString::fromUtf8(e.what());
        }
    });
    VirtualClock::drainEvents();
    EXPECT_EQ(refusal, QStringLiteral("任务状态错误：TaskStatus.completed"));
    EXPECT_EQ(task->toString(),
              QStringLiteral("ServiceTask(id: once, name: 测试任务, priority: TaskPriority.normal, status: TaskStatus.completed)"));
}

TEST_F(ServiceTaskManagerTest, ShutdownStopsRunningBodiesAnswersQueuedTasksAndRefusesNewOnes) {
    bool sideEffect = false;
    auto sleeping = make(QStringLiteral("sleeping"), [&](ScriptedTask &t) -> QCoro::Task<TaskResult> {
        co_await t.pause(30000);
        sideEffect = true;
        co_return TaskResult::success();
    });
    auto sleepingAnswer = submit(sleeping);
    clock.advance(100);
    auto queued = make(QStringLiteral("queued"), instant());
    auto queuedAnswer = submit(queued);

    const auto shutdown = startShutdown();
    VirtualClock::drainEvents();
    EXPECT_TRUE(shutdown->done) << "a sleeping body wakes at once";
    EXPECT_FALSE(sideEffect);
    EXPECT_EQ(sleeping->status(), TaskStatus::cancelled);
    EXPECT_EQ(sleeping->callbacks, QStringList{QStringLiteral("failure: 任务已取消")});
    ASSERT_TRUE(sleepingAnswer->has_value());
    EXPECT_EQ((*sleepingAnswer)->message(), QStringLiteral("任务已取消"));
    EXPECT_FALSE(queued->started);
    EXPECT_EQ(queued->status(), TaskStatus::cancelled);
    ASSERT_TRUE(queuedAnswer->has_value());
    EXPECT_FALSE((*queuedAnswer)->succeeded());
    EXPECT_FALSE(manager().isProcessing());

    auto late = make(QStringLiteral("late"), instant());
    auto lateAnswer = submit(late);
    clock.advance(1000);
    EXPECT_FALSE(late->started);
    ASSERT_TRUE(lateAnswer->has_value());
    EXPECT_EQ((*lateAnswer)->message(), QStringLiteral("应用正在退出，任务未执行"));
}

// The task is answered and finished before its callback hears of the cancel: a callback that
// throws leaves neither its task nor the shutdown half done.
TEST_F(ServiceTaskManagerTest, ACallbackThatThrowsDuringShutdownLeavesEveryTaskFinished) {
    const auto sleepy = [](ScriptedTask &t) -> QCoro::Task<TaskResult> {
        co_await t.pause(30000);
        co_return TaskResult::success();
    };
    auto throwing = make(QStringLiteral("throwing"), sleepy);
    throwing->callbackThrows = true;
    auto throwingAnswer = submit(throwing);
    auto quiet = make(QStringLiteral("quiet"), sleepy);
    auto quietAnswer = submit(quiet);
    clock.advance(200);
    ASSERT_EQ(runningIds(), (QStringList{QStringLiteral("throwing"), QStringLiteral("quiet")}));
    auto queued = make(QStringLiteral("queued"), instant());
    queued->callbackThrows = true;
    auto queuedAnswer = submit(queued);

    const auto shutdown = startShutdown();
    VirtualClock::drainEvents();

    EXPECT_TRUE(shutdown->done);
    EXPECT_EQ(shutdown->failure, QStringLiteral("回调出错")) << "the quit hears of it once the queue has stopped";
    EXPECT_FALSE(manager().isProcessing());
    for (const auto &[task, answer] : {std::pair{throwing, throwingAnswer}, std::pair{quiet, quietAnswer},
                                       std::pair{queued, queuedAnswer}}) {
        EXPECT_EQ(task->status(), TaskStatus::cancelled) << task->id().toStdString();
        EXPECT_FALSE(task->isBodyRunning()) << task->id().toStdString();
        ASSERT_TRUE(answer->has_value()) << task->id().toStdString();
        EXPECT_EQ((*answer)->message(), QStringLiteral("任务已取消"));
        EXPECT_EQ(task->callbacks, QStringList{QStringLiteral("failure: 任务已取消")}) << task->id().toStdString();
    }
    EXPECT_TRUE(runningIds().isEmpty());
    EXPECT_EQ(appLog().filter(QStringLiteral("任务回调异常: ")).size(), 1) << "the second failure";
}

// A body that fails and whose callback then throws still answers its submitter and frees its
// slot: three such tasks must not stop the queue for good.
TEST_F(ServiceTaskManagerTest, ACallbackThatThrowsAfterAFailedBodyFreesTheSlot) {
    std::vector<std::shared_ptr<ScriptedTask>> failing;
    std::vector<std::shared_ptr<std::optional<TaskResult>>> answers;
    for (int i = 0; i < ServiceTaskManager::kMaxConcurrent; ++i) {
        failing.push_back(make(QStringLiteral("failing%1").arg(i), [](ScriptedTask &) -> QCoro::Task<TaskResult> {
            throw std::runtime_error("磁盘已满");
            co_return TaskResult::success();
        }));
        failing.back()->callbackThrows = true;
        answers.push_back(submit(failing.back()));
    }
    auto next = make(QStringLiteral("next"), instant());
    auto nextAnswer = submit(next);
    clock.advance(ServiceTaskManager::kTickMs * (ServiceTaskManager::kMaxConcurrent + 2));

    for (std::size_t i = 0; i < failing.size(); ++i) {
        ASSERT_TRUE(answers[i]->has_value()) << i;
        EXPECT_EQ((*answers[i])->message(), QStringLiteral("执行异常: 磁盘已满"));
        EXPECT_EQ(failing[i]->callbacks, QStringList{QStringLiteral("failure: 执行异常: 磁盘已满")});
        EXPECT_FALSE(failing[i]->isBodyRunning());
    }
    EXPECT_TRUE(next->started);
    ASSERT_TRUE(nextAnswer->has_value());
    EXPECT_TRUE((*nextAnswer)->succeeded());
}

TEST_F(ServiceTaskManagerTest, ShutdownWaitsAtMostFiveSecondsForABodyThatDoesNotReturn) {
    Completer<void> never = gate();
    submit(make(QStringLiteral("hung"), waitFor(never)));
    clock.advance(100);
    const auto shutdown = startShutdown();
    clock.advance(4999);
    EXPECT_FALSE(shutdown->done);
    clock.advance(1);
    EXPECT_TRUE(shutdown->done);
}

TEST_F(ServiceTaskManagerTest, ShutdownAlsoStopsAndWaitsForATimedOutBodyStillInFlight) {
    Completer<void> operation = gate();
    auto zombie = make(QStringLiteral("zombie"), waitFor(operation), TaskPriority::normal, 200);
    submit(zombie);
    bool sideEffect = false;
    auto sleeper = make(
        QStringLiteral("sleeper"),
        [&](ScriptedTask &t) -> QCoro::Task<TaskResult> {
            co_await t.pause(30000);
            sideEffect = true;
            co_return TaskResult::success();
        },
        TaskPriority::normal, 200);
    submit(sleeper);
    clock.advance(400);
    EXPECT_TRUE(manager().getRunningTasks().empty());
    const auto shutdown = startShutdown();
    clock.advance(1000);
    EXPECT_FALSE(shutdown->done);
    EXPECT_FALSE(sideEffect) << "a sleeping body wakes and stops at once";
    EXPECT_EQ(sleeper->callbacks, QStringList{QStringLiteral("failure: 任务已取消")});
    operation.complete();
    VirtualClock::drainEvents();
    EXPECT_TRUE(shutdown->done);
    EXPECT_EQ(zombie->callbacks, QStringList{QStringLiteral("failure: 任务已取消")})
        << "the body stopped at its next step without reaching its own callback";
}

// A submitter may hand a task no callback at all: the task runs, fails or is refused with its own
// answer, and nothing calls the empty callback.
struct WithoutCallback {
    const char *name;
    bool proxyRunning;
    std::function<std::shared_ptr<ServiceTask>()> make;
    bool succeeds;
    const char *message;
    friend void PrintTo(const WithoutCallback &c, std::ostream *os) { *os << c.name; }
};

class ServiceTaskWithoutCallbackTest : public EngineFixture, public ::testing::WithParamInterface<WithoutCallback> {};

TEST_P(ServiceTaskWithoutCallbackTest, AnswersAsWithOne) {
    const WithoutCallback &c = GetParam();
    if (c.proxyRunning)
        ASSERT_NO_FATAL_FAILURE(startProxy());
    const TaskResult result = run(c.make());
    EXPECT_EQ(result.succeeded(), c.succeeds);
    EXPECT_EQ(result.message(), QString::fromUtf8(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, ServiceTaskWithoutCallbackTest,
    ::testing::Values(
        WithoutCallback{"TrafficResetSucceeds", true,
                        [] { return std::make_shared<TrafficResetTask>(QStringLiteral("traffic_reset_1"), nullptr); },
                        true, "流量统计已重置"},
        WithoutCallback{"TrafficResetFails", false,
                        [] { return std::make_shared<TrafficResetTask>(QStringLiteral("traffic_reset_1"), nullptr); },
                        false, "代理服务未运行，无法重置流量统计"},
        WithoutCallback{"ModeChangeFails", false,
                        [] {
                            return std::make_shared<ProxyModeChangeTask>(QStringLiteral("mode_change_1"),
                                                                         QStringLiteral("rule"),
                                                                         QStringLiteral("global"), false, nullptr);
                        },
                        false, "代理服务未运行，无法切换模式"},
        WithoutCallback{"SystemProxySucceeds", false,
                        [] {
                            return std::make_shared<SystemProxyToggleTask>(QStringLiteral("sys_proxy_1"), true, 7890,
                                                                           7890, nullptr);
                        },
                        true, "系统代理已启用"},
        WithoutCallback{"StopSucceeds", true,
                        [] { return std::make_shared<ProxyStopTask>(QStringLiteral("stop_1"), true, nullptr); }, true,
                        "代理服务已停止"}),
    [](const auto &info) { return std::string(info.param.name); });

class ServiceTaskEngineTest : public EngineFixture {};

TEST_F(ServiceTaskEngineTest, ATaskWithoutCallbackRefusedAtShutdownIsAnsweredAndNothingCallsTheCallback) {
    waitForTask(ServiceTaskManager::getInstance().shutdown());
    const TaskResult result = run(std::make_shared<TrafficResetTask>(QStringLiteral("traffic_reset_1"), nullptr));
    EXPECT_EQ(result.message(), QString::fromUtf8(ServiceTaskManager::kShuttingDownMessage));
    for (const auto &entry : AppLogger::getInstance().memoryLogs(LogType::app))
        EXPECT_FALSE(entry.message.startsWith(QStringLiteral("任务回调异常: "))) << entry.toString().toStdString();
}

} // namespace
