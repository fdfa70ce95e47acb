#include "core/AppConfigManager.h"
#include "core/ClashManager.h"
#include "core/ClashService.h"
#include "core/ProcessManager.h"
#include "core/service_tasks/ServiceTaskManager.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "support/DashboardFixture.h"
#include "utils/ProxyManager.h"
#include "utils/ShutdownFlag.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using Json = nlohmann::ordered_json;

class DashboardControllerTest : public DashboardFixture {
protected:
    DashboardController &c() { return *dashboard; }
    QString dump() const { return logMessages().join(QLatin1Char('\n')); }
};

// ---- initial state ----

TEST_F(DashboardControllerTest, StartsWithEveryValueAtItsInitialState) {
    EXPECT_FALSE(c().isProxyRunning());
    EXPECT_FALSE(c().isStopping());
    EXPECT_FALSE(c().isStarting());
    EXPECT_EQ(c().proxyStatusText(), QString());
    EXPECT_EQ(c().proxyMode(), QStringLiteral("Rule"));
    EXPECT_FALSE(c().systemProxyEnabled());
    EXPECT_FALSE(c().tunModeEnabled());
    EXPECT_EQ(c().selectedNodeName(), QStringLiteral("未选节点,点击加速自动获取"));
    EXPECT_TRUE(c().proxyAddresses().isEmpty());
    EXPECT_TRUE(c().logs().isEmpty());
    EXPECT_TRUE(c().isInitializing());
    EXPECT_EQ(c().userEmail(), QString());
    EXPECT_EQ(c().expireTime(), QString());
    EXPECT_EQ(c().usedTraffic(), QString());
    EXPECT_EQ(c().totalTraffic(), QString());
    EXPECT_EQ(c().trafficUsagePercent(), QString());
    EXPECT_FALSE(c().isLoadingUserInfo());
    EXPECT_FALSE(c().userInfo().has_value());
    EXPECT_EQ(c().uploadSpeed(), QStringLiteral("0 B/s"));
    EXPECT_EQ(c().downloadSpeed(), QStringLiteral("0 B/s"));
    EXPECT_EQ(c().totalUpload(), QStringLiteral("0 B"));
    EXPECT_EQ(c().totalDownload(), QStringLiteral("0 B"));
    EXPECT_FALSE(c().isTrafficMonitoring());
    EXPECT_EQ(c().serviceStatusText(), QString());
    EXPECT_EQ(c().serviceStatusColor(), QString());
    EXPECT_EQ(c().serviceConnectionText(), QString());
    EXPECT_FALSE(c().isServiceHealthy());
    EXPECT_TRUE(c().autoRestartEnabled());
    EXPECT_FALSE(c().stopInProgress());
    EXPECT_FALSE(c().tunToggleLock());
    EXPECT_FALSE(c().sysProxyToggleLock());
    EXPECT_FALSE(c().isTunSwitching());
    EXPECT_EQ(c().autoRestartCount(), 0);
}

// ---- start ----

TEST_F(DashboardControllerTest, WithoutACoreTheStartQueuesNothing) {
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("检测到内核服务未初始化")); })) << dump().toStdString();
    settle();
    EXPECT_TRUE(logged(QStringLiteral("实时检查：ClashService未初始化")));
    EXPECT_TRUE(logged(QStringLiteral("实时检查显示服务不可用，需要手动处理")));
    EXPECT_TRUE(taskIds().isEmpty());
    EXPECT_FALSE(c().isStarting());
}

TEST_F(DashboardControllerTest, AServedPortStartsRunningInRuleModeWithTheSystemProxyAndBothPolls) {
    startRunning(true);
    EXPECT_FALSE(c().isStarting());
    EXPECT_EQ(c().proxyStatusText(), QStringLiteral("代理服务已启动"));
    EXPECT_EQ(c().proxyMode(), QStringLiteral("Rule"));
    EXPECT_TRUE(logged(QStringLiteral("代理启动任务成功 - 网络就绪: true, TUN: false"))) << dump().toStdString();
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    const QString port = QString::number(store().config().mixedPort.value());
    EXPECT_TRUE(networksetupCalls().contains(QStringList{QStringLiteral("-setwebproxy"), QStringLiteral("Wi-Fi"),
                                                         QStringLiteral("127.0.0.1"), port}))
        << "the mixed port goes to every service";
    EXPECT_TRUE(c().isTrafficMonitoring());
    EXPECT_TRUE(c().hasTrafficTimer());
    EXPECT_TRUE(c().hasServiceStatusTimer());
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("auth_")).size(), 1);
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("start_")).size(), 1);
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("sys_proxy_")).size(), 1);
}

TEST_F(DashboardControllerTest, ARefusedAuthenticationEndsAsVerificationFailed) {
    service.fault(-1, QStringLiteral("/api/client/v3/authUser"), QStringLiteral("ret0"), QStringLiteral("账户已过期"));
    bootCore();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("验证失败"); })) << dump().toStdString();
    EXPECT_FALSE(c().isStarting());
    EXPECT_FALSE(c().isProxyRunning());
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("start_")).isEmpty());
}

TEST_F(DashboardControllerTest, ADoubleClickRunsOneAuthentication) {
    serveMixedPort(true);
    bootCore();
    c().startProxy();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return c().isProxyRunning(); })) << dump().toStdString();
    c().startProxy();
    settle();
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("auth_")).size(), 1);
    EXPECT_EQ(countLogged(QStringLiteral("执行启动前的进程状态预检查...")), 1);
}

// ---- stop ----

TEST_F(DashboardControllerTest, AStopClearsTheProxyAndHoldsTheStartLockForThreeSeconds) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    clock.advance(c().timings().switchLockRelease);
    c().stopProxy();
    EXPECT_TRUE(c().isStopping());
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止"); })) << dump().toStdString();
    EXPECT_FALSE(c().isProxyRunning());
    EXPECT_FALSE(c().systemProxyEnabled());
    EXPECT_FALSE(manager().listenersStarted());
    EXPECT_EQ(c().uploadSpeed(), QStringLiteral("0 B/s"));
    EXPECT_EQ(c().serviceStatusText(), QString());
    for (const QString &state : proxyStates())
        EXPECT_TRUE(state.endsWith(QStringLiteral(" off"))) << state.toStdString();

    clock.advance(c().timings().stopSettle - 1);
    c().startProxy();
    EXPECT_TRUE(logged(QStringLiteral("代理服务正在停止中，请等待几秒后再尝试启动")));
    clock.advance(1);
    EXPECT_FALSE(c().isStopping());
    EXPECT_TRUE(logged(QStringLiteral("代理服务已完全停止，可以重新启动")));
    const int prechecks = countLogged(QStringLiteral("执行启动前的进程状态预检查..."));
    c().startProxy();
    EXPECT_EQ(countLogged(QStringLiteral("执行启动前的进程状态预检查...")), prechecks + 1);
}

// ---- figures ----

TEST(DashboardFigures, BytesAreShownInBinaryUnitsWithTwoDecimals) {
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, QStringLiteral("0 B")},          {-5, QStringLiteral("0 B")},
        {512, QStringLiteral("512 B")},      {1023, QStringLiteral("1023 B")},
        {1024, QStringLiteral("1.00 KB")},   {1536, QStringLiteral("1.50 KB")},
        {1152, QStringLiteral("1.13 KB")},   {1048576, QStringLiteral("1.00 MB")},
        {qint64(1) << 40, QStringLiteral("1.00 TB")},
        {qint64(1) << 50, QStringLiteral("1.00 PB")},
        {qint64(1) << 60, QStringLiteral("1024.00 PB")},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(DashboardController::formatBytes(bytes), text) << bytes;
}

TEST(DashboardFigures, UsageIsOneDecimalWithTiesAwayFromZero) {
    EXPECT_EQ(DashboardController::usagePercent(1, 16), QStringLiteral("6.3%"));
    EXPECT_EQ(DashboardController::usagePercent(1, 3), QStringLiteral("33.3%"));
    EXPECT_EQ(DashboardController::usagePercent(5, 0), QStringLiteral("0.0%"));
    EXPECT_EQ(DashboardController::usagePercent(5, -1), QStringLiteral("0.0%"));
    EXPECT_EQ(DashboardController::usagePercent(3, 2), QStringLiteral("150.0%"));
}

TEST(DashboardFigures, CredentialsArePercentEncodedAndJoinAQuery) {
    const QString email = QStringLiteral("a+b@x.com");
    const QString password = QStringLiteral("p&ss word=1");
    EXPECT_EQ(DashboardController::withCredentials(QStringLiteral("https://s.example/buy"), email, password),
              QStringLiteral("https://s.example/buy?email=a%2Bb%40x.com&password=p%26ss%20word%3D1"));
    EXPECT_EQ(DashboardController::withCredentials(QStringLiteral("https://s.example/buy?plan=2"), email, password),
              QStringLiteral("https://s.example/buy?plan=2&email=a%2Bb%40x.com&password=p%26ss%20word%3D1"));
    EXPECT_EQ(DashboardController::withCredentials(QStringLiteral("https://s.example/buy"), {}, password),
              QStringLiteral("https://s.example/buy"));
    EXPECT_EQ(DashboardController::withCredentials(QStringLiteral("https://s.example/buy"), email, {}),
              QStringLiteral("https://s.example/buy"));
}

} // namespace
