#include "engine/manager/ClashManager.h"
#include "engine/tasks/ProxyStartTask.h"
#include "engine/tasks/TaskTimings.h"
#include "settings/AppConfigManager.h"
#include "support/EngineFixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

class ProxyStartTaskTest : public EngineFixture {
protected:
    std::shared_ptr<ProxyStartTask> task(bool tun = false) {
        return std::make_shared<ProxyStartTask>(
            ServiceTask::newId(QString::fromUtf8(ProxyStartTask::kIdPrefix)), tun,
            [this](const Json &data) { successes.push_back(data); }, [this](const QString &message) { errors << message; });
    }
    std::vector<Json> successes;
    QStringList errors;
};

TEST_F(ProxyStartTaskTest, LoadsTheConfigurationStartsTheListenersAndFindsTheMixedPortServing) {
    serveMixedPort(true);
    startCore();
    auto start = task();
    const TaskResult result = run(start);

    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    EXPECT_EQ(result.message(), QStringLiteral("代理服务启动成功，网络已就绪"));
    const Json &data = *result.data();
    EXPECT_EQ(data["networkReady"], true);
    EXPECT_EQ(data["tunMode"], false);
    const QString startTime = QString::fromStdString(data["startTime"].get<std::string>());
    EXPECT_TRUE(QDateTime::fromString(startTime, QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).isValid()) << startTime.toStdString();
    ASSERT_EQ(successes.size(), 1u);
    EXPECT_EQ(successes[0], data);
    EXPECT_TRUE(errors.isEmpty());

    const QStringList sent = core->methods();
    EXPECT_LT(sent.indexOf(QStringLiteral("updateConfig")), sent.indexOf(QStringLiteral("startListener")));
    EXPECT_EQ(core->received(QStringLiteral("updateConfig")).at(0).data["params"]["is-patch"], false);
    EXPECT_TRUE(manager().listenersStarted());
    EXPECT_EQ(start->pauses(), std::vector<qint64>{TaskTimings::current().startSettle});
}

TEST_F(ProxyStartTaskTest, AMixedPortNobodyServesStillStartsButReportsTheNetworkNotReady) {
    serveMixedPort(false);
    startCore();
    auto start = task(true);
    const TaskResult result = run(start);

    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("代理服务启动成功，但网络验证失败"));
    EXPECT_EQ((*result.data())["networkReady"], false);
    EXPECT_EQ((*result.data())["tunMode"], true);
    const auto &t = TaskTimings::current();
    EXPECT_EQ(start->pauses(), (std::vector<qint64>{t.startSettle, t.startPollInterval, t.startPollInterval,
                                                     t.startPollInterval, t.startPollInterval, t.startPollInterval}));
}

TEST_F(ProxyStartTaskTest, AnEmptyNodeListFailsWithoutTouchingTheCore) {
    startCore();
    store().setNodeList({});
    const TaskResult result = run(task());

    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("节点列表为空，请刷新节点列表"));
    EXPECT_EQ(errors, QStringList{QStringLiteral("节点列表为空，请刷新节点列表")});
    EXPECT_TRUE(successes.empty());
    EXPECT_FALSE(core->methods().contains(QStringLiteral("updateConfig")));
}

TEST_F(ProxyStartTaskTest, ARefusedConfigurationIsTriedThreeTimesWithGrowingPauses) {
    core->setScenario({{"actions", {{"updateConfig", {{"reply", "data"}, {"data", "proxy 日本 02: invalid uuid"}}}}}});
    startCore();
    auto start = task();
    const TaskResult result = run(start);

    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("配置更新失败，已重试 3 次: ") + manager().lastError());
    EXPECT_TRUE(manager().lastError().contains(QStringLiteral("invalid uuid"))) << manager().lastError().toStdString();
    EXPECT_EQ(errors, QStringList{*result.message()});
    EXPECT_EQ(core->received(QStringLiteral("updateConfig")).size(), 3u);
    EXPECT_FALSE(core->methods().contains(QStringLiteral("startListener")));
    const qint64 unit = TaskTimings::current().startRetryUnit;
    EXPECT_EQ(start->pauses(), (std::vector<qint64>{unit, 2 * unit}));
}

TEST_F(ProxyStartTaskTest, AConfigurationThatLoadsOnTheSecondAttemptStartsNormally) {
    core->setScenario({{"actions", {{"updateConfig", Json::array({{{"reply", "data"}, {"data", "busy"}}, Json::object()})}}}});
    serveMixedPort(true);
    startCore();
    const TaskResult result = run(task());
    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    EXPECT_EQ(core->received(QStringLiteral("updateConfig")).size(), 2u);
}

TEST_F(ProxyStartTaskTest, ListenersThatDoNotStartFailTheStart) {
    core->setScenario({{"actions", {{"startListener", {{"reply", "data"}, {"data", false}}}}}});
    startCore();
    const TaskResult result = run(task());

    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("代理核心启动失败: ") + manager().lastError());
    EXPECT_FALSE(manager().lastError().isEmpty());
    EXPECT_EQ(errors, QStringList{*result.message()});
    EXPECT_FALSE(manager().listenersStarted());
}

} // namespace
