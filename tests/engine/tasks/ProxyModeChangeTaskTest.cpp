#include "engine/manager/ClashManager.h"
#include "engine/tasks/ProxyModeChangeTask.h"
#include "foundation/Clock.h"
#include "support/EngineFixture.h"
#include "support/EventWait.h"

#include <gtest/gtest.h>

namespace {

struct Reported {
    int calls = 0;
    bool success = false;
    QString message;
    QString mode;
};

class ProxyModeChangeTaskTest : public EngineFixture {
protected:
    std::shared_ptr<ProxyModeChangeTask> task(const QString &oldMode, const QString &newMode) {
        return std::make_shared<ProxyModeChangeTask>(ServiceTask::newId(QString::fromUtf8(ProxyModeChangeTask::kIdPrefix)),
                                                     oldMode, newMode, false,
                                                     [this](bool success, const QString &message, const QString &mode) {
                                                         ++reported.calls;
                                                         reported = {reported.calls, success, message, mode};
                                                     });
    }
    Reported reported;
};

struct ModeCase {
    const char *display;
    const char *coreMode;
    const char *message;
};

class ProxyModeChangeTaskModes : public ProxyModeChangeTaskTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ProxyModeChangeTaskModes, SwitchesTheCoreAndReportsTheNewMode) {
    const ModeCase c = GetParam();
    startProxy();
    ASSERT_TRUE(waitForTask(store().setSelectedNode(testNode(2, QStringLiteral("日本 02")))));

    const TaskResult result = run(task(QStringLiteral("Rule"), QString::fromUtf8(c.display)));

    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    EXPECT_EQ(result.message(), QString::fromUtf8(c.message));
    EXPECT_EQ(reported.calls, 1);
    EXPECT_TRUE(reported.success);
    EXPECT_EQ(reported.message, QString::fromUtf8(c.message));
    EXPECT_EQ(reported.mode, QString::fromUtf8(c.display));
    EXPECT_EQ(manager().currentMode(), QString::fromUtf8(c.coreMode));
    const auto &data = *result.data();
    EXPECT_EQ(data["oldMode"], "Rule");
    EXPECT_EQ(data["newMode"], c.display);
    EXPECT_TRUE(data["switchTime"].get<std::string>().starts_with(
        Clock::instance().now().toString(QStringLiteral("yyyy-MM-ddT")).toStdString()));
    // The core got the mode as a patch.
    const auto loads = core->received(QStringLiteral("updateConfig"));
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads.back().data["config"]["mode"], c.coreMode);
    EXPECT_EQ(loads.back().data["params"]["is-patch"], true);
}

INSTANTIATE_TEST_SUITE_P(Modes, ProxyModeChangeTaskModes,
                         ::testing::Values(ModeCase{"Rule", "rule", "成功切换到规则模式"},
                                           ModeCase{"Global", "global", "成功切换到全局模式"},
                                           ModeCase{"Direct", "direct", "成功切换到直连模式"},
                                           ModeCase{"Smart", "rule", "成功切换到Smart模式"}));

TEST_F(ProxyModeChangeTaskTest, RefusesWhileTheListenersAreNotStartedEvenIfTheCoreAnswers) {
    startCore();
    const TaskResult result = run(task(QStringLiteral("Rule"), QStringLiteral("Global")));

    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("代理服务未运行，无法切换模式"));
    EXPECT_EQ(reported.calls, 1);
    EXPECT_FALSE(reported.success);
    EXPECT_EQ(reported.message, QStringLiteral("代理服务未运行，无法切换模式"));
    EXPECT_EQ(reported.mode, QStringLiteral("Rule"));
    EXPECT_FALSE(core->methods().contains(QStringLiteral("updateConfig")));
}

TEST_F(ProxyModeChangeTaskTest, ARefusedPatchKeepsTheOldMode) {
    core->setScenario({{"actions", {{"updateConfig", Json::array({Json::object(), {{"reply", "data"}, {"data", "模式无效"}}})}}}});
    startProxy();

    const TaskResult result = run(task(QStringLiteral("Direct"), QStringLiteral("Global")));

    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("切换模式失败: ") + manager().lastError());
    EXPECT_FALSE(manager().lastError().isEmpty());
    EXPECT_EQ(reported.calls, 1);
    EXPECT_EQ(reported.message, *result.message());
    EXPECT_EQ(reported.mode, QStringLiteral("Direct"));
}

} // namespace
