#include "desktop/proxy/ProxyManager.h"
#include "engine/tasks/SystemProxyToggleTask.h"
#include "support/EngineFixture.h"

#include <gtest/gtest.h>

namespace {

struct Reported {
    bool success;
    QString message;
    bool enabled;
    bool operator==(const Reported &) const = default;
};

class SystemProxyToggleTaskTest : public EngineFixture {
protected:
    std::shared_ptr<SystemProxyToggleTask> task(bool enable) {
        return std::make_shared<SystemProxyToggleTask>(
            ServiceTask::newId(QString::fromUtf8(SystemProxyToggleTask::kIdPrefix)), enable, 7890, 7891,
            [this](bool success, const QString &message, bool enabled) { reports.push_back({success, message, enabled}); });
    }
    std::vector<Reported> reports;
};

TEST_F(SystemProxyToggleTaskTest, EnablingPointsEveryServiceAtTheHttpPort) {
    const TaskResult result = run(task(true));

    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("系统代理已启用"));
    EXPECT_EQ((*result.data())["httpPort"], 7890);
    EXPECT_EQ((*result.data())["socksPort"], 7891);
    EXPECT_TRUE(result.data()->contains("enableTime"));
    EXPECT_EQ(reports, (std::vector<Reported>{{true, QStringLiteral("系统代理已启用"), true}}));
    EXPECT_TRUE(networksetupCalls().contains(QStringList{QStringLiteral("-setsocksfirewallproxy"), QStringLiteral("Wi-Fi"),
                                                         QStringLiteral("127.0.0.1"), QStringLiteral("7890")}));
    EXPECT_TRUE(ProxyManager::getInstance().enabled());
}

TEST_F(SystemProxyToggleTaskTest, DisablingSwitchesTheServicesOff) {
    ASSERT_TRUE(run(task(true)).succeeded());
    reports.clear();
    const TaskResult result = run(task(false));
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("系统代理已禁用"));
    EXPECT_EQ(result.data()->size(), 1u);
    EXPECT_TRUE(result.data()->contains("disableTime"));
    EXPECT_EQ(reports, (std::vector<Reported>{{true, QStringLiteral("系统代理已禁用"), false}}));
    EXPECT_TRUE(networksetupCalls().contains(
        QStringList{QStringLiteral("-setwebproxystate"), QStringLiteral("Wi-Fi"), QStringLiteral("off")}));
}

TEST_F(SystemProxyToggleTaskTest, AFailureReportsThePreviousState) {
    makeServiceFail(QStringLiteral("Wi-Fi"));
    for (bool enable : {true, false}) {
        reports.clear();
        const TaskResult result = run(task(enable));
        // The failed set's own undo could not reach Wi-Fi either: the switch-off names it.
        const QString message = enable ? QStringLiteral("启用系统代理失败")
                                       : QStringLiteral("禁用系统代理失败，以下网络服务的系统代理未能关闭: Wi-Fi");
        EXPECT_FALSE(result.succeeded());
        EXPECT_EQ(result.message(), message);
        EXPECT_FALSE(result.data().has_value());
        EXPECT_EQ(reports, (std::vector<Reported>{{false, message, !enable}}));
    }
}

// A switch-off that could not give a service back names it, and only it.
TEST_F(SystemProxyToggleTaskTest, AFailedSwitchOffNamesTheServicesStillPointingAtTheClient) {
    ASSERT_TRUE(run(task(true)).succeeded());
    makeServiceFail(QStringLiteral("USB 10/100/1000 LAN"));
    const TaskResult result = run(task(false));
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("禁用系统代理失败，以下网络服务的系统代理未能关闭: USB 10/100/1000 LAN"));
    EXPECT_EQ(proxySwitches(QStringLiteral("Wi-Fi")), QStringList(3, QStringLiteral("Enabled: No")));
}

} // namespace
