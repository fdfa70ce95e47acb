#include "core/ClashManager.h"
#include "core/service_tasks/AutoRestartTask.h"
#include "core/service_tasks/TaskTimings.h"
#include "support/EngineFixture.h"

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
    ASSERT_TRUE(QCoro::waitFor(manager().startClash()));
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

} // namespace
