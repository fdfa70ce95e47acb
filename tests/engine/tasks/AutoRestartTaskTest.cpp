#include "engine/manager/ClashManager.h"
#include "engine/tasks/AutoRestartTask.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "engine/tasks/TaskTimings.h"
#include "foundation/Detached.h"
#include "support/EngineFixture.h"
#include "support/EventWait.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

namespace {

class AutoRestartTaskTest : public EngineFixture {
protected:
    std::shared_ptr<AutoRestartTask> task(const QString &mode) {
        return std::make_shared<AutoRestartTask>(
            ServiceTask::newId(QString::fromUtf8(AutoRestartTask::kIdPrefix)), false, mode,
            [this](bool success, const QString &message) {
                reports << (success ? QStringLiteral("true: ") : QStringLiteral("false: ")) + message;
            });
    }
    static const TaskTimings &t() { return TaskTimings::current(); }
    QStringList reports;
};

TEST_F(AutoRestartTaskTest, RestoresAModeOtherThanRuleOnceThePortServes) {
    serveMixedPort(true);
    startProxy();
    auto restart = task(QStringLiteral("Global"));
    const TaskResult result = run(restart);

    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    EXPECT_EQ(result.message(), QStringLiteral("自动重启成功，所有配置已恢复"));
    EXPECT_EQ(*result.data(), (Json{{"serviceReady", true}}));
    EXPECT_EQ(reports, QStringList{QStringLiteral("true: 自动重启成功，所有配置已恢复")});
    EXPECT_EQ(manager().currentMode(), QStringLiteral("global"));
    EXPECT_EQ(core->received(QStringLiteral("updateConfig")).back().data["config"]["mode"], "global");
    EXPECT_EQ(restart->pauses(), (std::vector<qint64>{t().restartSettle, t().restartModePause}));
}

TEST_F(AutoRestartTaskTest, RuleModeIsNotSwitchedAgain) {
    serveMixedPort(true);
    startProxy();
    auto restart = task(QStringLiteral("Rule"));
    const TaskResult result = run(restart);

    ASSERT_TRUE(result.succeeded());
    EXPECT_FALSE(core->methods().contains(QStringLiteral("closeConnections"))) << "switching the mode closes connections";
    EXPECT_EQ(restart->pauses(), std::vector<qint64>{t().restartSettle});
}

TEST_F(AutoRestartTaskTest, APortThatNeverServesIsStillASuccessWithoutRestoringTheMode) {
    serveMixedPort(false);
    startProxy();
    auto restart = task(QStringLiteral("Direct"));
    const TaskResult result = run(restart);

    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("自动重启成功，但端口验证失败"));
    EXPECT_EQ(*result.data(), (Json{{"serviceReady", false}}));
    EXPECT_EQ(manager().currentMode(), QStringLiteral("rule"));
    std::vector<qint64> expected{t().restartSettle};
    expected.insert(expected.end(), AutoRestartTask::kReadinessPolls, t().restartPollInterval);
    EXPECT_EQ(restart->pauses(), expected);
}

TEST_F(AutoRestartTaskTest, GivesUpAfterThreeAttemptsTheLastAfterResettingTheCoreService) {
    // Every core refuses every configuration, the one started after the reset too.
    core->setScenario({{"actions", {{"updateConfig", {{"reply", "data"}, {"data", "坏配置"}}}}}});
    startCore();
    ASSERT_TRUE(waitForTask(manager().startClash()));
    auto restart = task(QStringLiteral("Rule"));
    const TaskResult result = run(restart);

    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(result.message()->startsWith(QStringLiteral("重启Clash服务失败（已重试3次）: ")));
    EXPECT_EQ(result.message(), QStringLiteral("重启Clash服务失败（已重试3次）: ") + manager().lastError());
    EXPECT_EQ(reports, QStringList{QStringLiteral("false: ") + *result.message()});
    const qint64 before = t().restartBeforeUnit, after = t().restartAfterUnit;
    EXPECT_EQ(restart->pauses(), (std::vector<qint64>{after, 2 * before, 2 * after, 3 * before, t().restartShutdownPause,
                                                       t().restartInitPause}));
    EXPECT_TRUE(core->methods().contains(QStringLiteral("shutdown")));
}

TEST_F(AutoRestartTaskTest, SucceedsAtTheThirdAttemptWithAFreshCore) {
    // The first core loads once (the start), then refuses; the core started after the reset loads.
    core->setScenario({{"actions",
                        {{"updateConfig", Json::array({Json::object(), {{"reply", "data"}, {"data", "坏配置"}},
                                                       {{"reply", "data"}, {"data", "坏配置"}}, Json::object()})}}}});
    serveMixedPort(true);
    startProxy();
    auto restart = task(QStringLiteral("Rule"));
    const TaskResult result = run(restart);

    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    const QStringList sent = core->methods();
    EXPECT_GT(sent.lastIndexOf(QStringLiteral("updateConfig")), sent.indexOf(QStringLiteral("shutdown")));
    EXPECT_TRUE(manager().listenersStarted());
}

// A restart may rightly outlast its time-out (its own waits before the third attempt are 24 s):
// the dashboard hears "任务超时" at once, but the restart runs on, restores the mode and reports
// its real outcome once.
TEST_F(AutoRestartTaskTest, ARestartThatOutlastsItsTimeOutRunsOnAndReportsItsRealOutcomeOnce) {
    serveMixedPort(true);
    startProxy();
    TaskTimings::current().restartSettle = AutoRestartTask::kTimeoutMs + 1000;
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    auto restart = task(QStringLiteral("Global"));
    std::optional<TaskResult> result;
    startDetached(QStringLiteral("restart"), [&]() -> QCoro::Task<void> {
        // Named before the co_await: GCC 12 miscompiles temporaries inside co_await expressions.
        auto submitted = restart;
        result = co_await ServiceTaskManager::getInstance().addTask(std::move(submitted));
    });
    clock.advance(ServiceTaskManager::kTickMs);
    ASSERT_TRUE(waitUntil([&] { return !restart->pauses().empty(); })) << "the core restarted and the wait for its port began";

    clock.advance(AutoRestartTask::kTimeoutMs);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->message(), QStringLiteral("任务超时"));
    EXPECT_TRUE(reports.isEmpty());

    clock.advance(1000);
    ASSERT_TRUE(waitUntil([&] { return restart->pauses().size() == 2; })) << "the mode is put back once the port serves";
    clock.advance(t().restartModePause);
    ASSERT_TRUE(waitUntil([&] { return !restart->isBodyRunning(); }));
    EXPECT_EQ(reports, QStringList{QStringLiteral("true: 自动重启成功，所有配置已恢复")});
    EXPECT_EQ(restart->result()->message(), QStringLiteral("任务超时"));
    EXPECT_TRUE(manager().listenersStarted());
    EXPECT_EQ(manager().currentMode(), QStringLiteral("global"));
    EXPECT_EQ(core->received(QStringLiteral("updateConfig")).back().data["config"]["mode"], "global");
}

} // namespace
