#include "engine/manager/ClashManager.h"
#include "engine/tasks/TrafficResetTask.h"
#include "support/EngineFixture.h"

#include <gtest/gtest.h>

namespace {

class TrafficResetTaskTest : public EngineFixture {
protected:
    std::shared_ptr<TrafficResetTask> task() {
        return std::make_shared<TrafficResetTask>(ServiceTask::newId(QString::fromUtf8(TrafficResetTask::kIdPrefix)),
                                                  [this](bool success, const QString &message) {
                                                      reports << (success ? QStringLiteral("true: ") : QStringLiteral("false: ")) + message;
                                                  });
    }
    QStringList reports;
};

TEST_F(TrafficResetTaskTest, ResetsTheCountersOfARunningProxy) {
    startProxy();
    const TaskResult result = run(task());
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("流量统计已重置"));
    EXPECT_TRUE(result.data()->contains("resetTime"));
    EXPECT_EQ(reports, QStringList{QStringLiteral("true: 流量统计已重置")});
    EXPECT_EQ(core->methods().count(QStringLiteral("resetTraffic")), 1);
}

TEST_F(TrafficResetTaskTest, RefusesWhileTheProxyIsStoppedWithoutAskingTheCore) {
    startCore();
    const TaskResult result = run(task());
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("代理服务未运行，无法重置流量统计"));
    EXPECT_EQ(reports, QStringList{QStringLiteral("false: 代理服务未运行，无法重置流量统计")});
    EXPECT_FALSE(core->methods().contains(QStringLiteral("resetTraffic")));
}

TEST_F(TrafficResetTaskTest, ACoreThatRefusesIsReportedWithTheManagersError) {
    core->setScenario({{"actions", {{"resetTraffic", {{"reply", "data"}, {"data", false}}}}}});
    startProxy();
    const TaskResult result = run(task());
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(result.message()->startsWith(QStringLiteral("重置流量统计失败: ")));
    EXPECT_EQ(result.message(), QStringLiteral("重置流量统计失败: ") + manager().lastError());
    EXPECT_EQ(reports, QStringList{QStringLiteral("false: ") + *result.message()});
}

} // namespace
