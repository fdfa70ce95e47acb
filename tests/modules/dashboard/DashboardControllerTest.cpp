#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"
#include "models/ServiceRecordBounds.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/DashboardFixture.h"
#include "support/LogInspection.h"
#include "support/Screenshot.h"
#include "support/VirtualTime.h"

#include <QCoroTask>
#include <QDesktopServices>
#include <QUrl>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <signal.h>

namespace {

using Json = nlohmann::ordered_json;

class DashboardControllerTest : public DashboardFixture {
protected:
    DashboardController &c() { return *dashboard; }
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

// A node name of millions of characters froze the window where the name was shown and was kept
// in the preferences; a name past the bound of a node's fields refuses the answer.
TEST_F(DashboardControllerTest, AnAuthorisedNodeWithAnOverlongNameIsRefusedAndNothingIsKept) {
    Json node = Json::object();
    node["id"] = 9;
    node["name"] = std::string(ServiceRecordBounds::kNameChars + 1, 'N');
    node["host"] = "hk.example";
    node["type"] = "vless";
    node["port"] = 443;
    service.setRecord(QStringLiteral("authUser"), node);
    bootCore();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("验证失败"); })) << dump().toStdString();
    EXPECT_FALSE(c().isProxyRunning());
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("start_")).isEmpty());
    EXPECT_EQ(c().selectedNodeName(), AppConfigManager::kNoNodeSelected);
    EXPECT_FALSE(store().selectedNode.get().has_value());
    auto &prefs = SharedPreferencesUtil::instance();
    EXPECT_FALSE(waitForTask(prefs.getString(SharedPreferencesUtil::kSelectedNodeName)).has_value());
    EXPECT_FALSE(waitForTask(prefs.getInt(SharedPreferencesUtil::kSelectedNode)).has_value());
    EXPECT_FALSE(logMessages().filter(QStringLiteral("超过 256 个字符")).isEmpty()) << dump().toStdString();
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

// A core that is alive but does not answer the probe still passes the check before a start.
TEST_F(DashboardControllerTest, ASilentLiveCorePassesTheCheckBeforeAStart) {
    core->setScenario(Json{{"actions", {{"getIsRunning", {{"reply", "none"}}}}}});
    // The start-up probe of the core waits out its own time-out too. Virtual time is held to the
    // fixture's pace, so the bound on the core process's own start never passes before it starts.
    bool started = false;
    bool finished = false;
    startDetached(QStringLiteral("core start-up"), [&]() -> QCoro::Task<void> {
        started = co_await ClashService::getInstance().startup(PathManager::getInstance().mihomoPath(), 3);
        finished = true;
    });
    ASSERT_TRUE(driveUntil([&] { return finished; }, 5000));
    ASSERT_TRUE(started);
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("实时服务状态检查通过，继续启动流程...")); }))
        << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("实时检查：Socket连接正常")));
    EXPECT_FALSE(logged(QStringLiteral("实时检查显示服务不可用，需要手动处理")));
}

// ---- stop ----

TEST_F(DashboardControllerTest, AStopClearsTheProxyAndHoldsTheStartLockForThreeSeconds) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    clock.advance(c().timings().switchLockRelease);
    c().stopProxy();
    EXPECT_TRUE(c().isStopping());
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止"); })) << dump().toStdString();
    expectEverythingOff();

    const qint64 stopped = loggedAt(QStringLiteral("代理服务停止成功"));
    ASSERT_LT(clock.monotonicMs(), stopped + c().timings().stopSettle - 1);
    clock.advance(stopped + c().timings().stopSettle - 1 - clock.monotonicMs());
    c().startProxy();
    EXPECT_TRUE(logged(QStringLiteral("代理服务正在停止中，请等待几秒后再尝试启动")));
    clock.advance(1);
    EXPECT_FALSE(c().isStopping());
    EXPECT_TRUE(logged(QStringLiteral("代理服务已完全停止，可以重新启动")));
    const int prechecks = countLogged(QStringLiteral("执行启动前的进程状态预检查..."));
    c().startProxy();
    EXPECT_EQ(countLogged(QStringLiteral("执行启动前的进程状态预检查...")), prechecks + 1);
}

// ---- monitors and restarts ----

// The core process ends without the client asking: the exit callback starts the first automatic
// restart on the next turn, and its success brings the polls back.
TEST_F(DashboardControllerTest, ACoreKilledWhileRunningIsRestartedAndThePollsResume) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    const qint64 pid = ProcessManager::getInstance().childPid();
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("检测到libclash-helper进程意外退出，立即触发自动重启检查")); }))
        << dump().toStdString();
    ASSERT_TRUE(driveUntil([&] { return c().isAutoRestarting(); }));
    EXPECT_TRUE(logged(QStringLiteral("检测到服务异常退出，开始自动重启 (尝试 1/3)")));
    EXPECT_FALSE(c().hasTrafficTimer());
    EXPECT_FALSE(c().hasServiceStatusTimer());
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("自动重启完成，所有配置已恢复")); })) << dump().toStdString();
    EXPECT_FALSE(c().isAutoRestarting());
    EXPECT_TRUE(c().isProxyRunning());
    EXPECT_EQ(c().proxyStatusText(), QStringLiteral("运行中"));
    EXPECT_TRUE(c().hasTrafficTimer());
    EXPECT_TRUE(c().hasServiceStatusTimer());
    EXPECT_EQ(c().autoRestartCount(), 0);
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("auto_restart_")).size(), 1);
    EXPECT_TRUE(manager().listenersStarted());
    const auto restarting = snackbarsTitled(QStringLiteral("自动重启"));
    ASSERT_EQ(restarting.size(), 1u);
    EXPECT_EQ(restarting[0].message, QStringLiteral("检测到服务异常，正在自动重启... (尝试 1/3)"));
    EXPECT_EQ(restarting[0].options.durationMs, 3000);
    const auto restarted = snackbarsTitled(QStringLiteral("自动重启成功"));
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].message, QStringLiteral("自动重启成功，所有配置已恢复"));
    EXPECT_EQ(restarted[0].options.backgroundColor, QColor(0x4C, 0xAF, 0x50));
    EXPECT_EQ(restarted[0].options.durationMs, 4000);
}

// Which states let the exit callback restart the core.
TEST_F(DashboardControllerTest, TheExitCallbackRestartsOnlyARunningProxyThatNobodyIsStopping) {
    struct Case {
        const char *name;
        bool running;
        bool restartAllowed;
        bool quitting;
        bool restarts;
    };
    const std::vector<Case> cases = {
        {"not running", false, true, false, false},
        {"restart disabled", true, false, false, false},
        {"quitting", true, true, true, false},
        {"running", true, true, false, true},
    };
    c().onInit();
    for (const Case &row : cases) {
        everyLogLine.clear();
        c().isProxyRunning.set(row.running);
        c().autoRestartEnabled.set(row.restartAllowed);
        if (row.quitting)
            ShutdownFlag::set();
        ASSERT_TRUE(ClashService::getInstance().onProcessExit) << row.name;
        ClashService::getInstance().onProcessExit();
        settle();
        EXPECT_EQ(logged(QStringLiteral("检测到libclash-helper进程意外退出，立即触发自动重启检查")), row.restarts) << row.name;
        EXPECT_EQ(c().isAutoRestarting(), row.restarts) << row.name;
        ShutdownFlag::resetForTests();
    }
}

TEST_F(DashboardControllerTest, TheExitCallbackLeavesAStopAlone) {
    startRunning(true);
    c().stopProxy();
    ClashService::getInstance().onProcessExit();
    settle();
    EXPECT_FALSE(logged(QStringLiteral("检测到libclash-helper进程意外退出，立即触发自动重启检查")));
    EXPECT_FALSE(c().isAutoRestarting());
}

// Three restarts at most, 120 s apart; the cool-down counts from the start of the last one.
TEST_F(DashboardControllerTest, AutomaticRestartsAreCountedAndCooledDown) {
    // Without a core executable every restart fails quickly.
    ASSERT_TRUE(QFile::remove(PathManager::getInstance().getClashCorePath()));
    c().onInit();
    const QString started = QStringLiteral("检测到服务异常退出，开始自动重启 (尝试 %1/3)");
    auto trigger = [&] {
        c().isProxyRunning.set(true);
        ClashService::getInstance().onProcessExit();
        settle();
    };
    auto restartAt = [&](int attempt) -> qint64 {
        const qint64 at = clock.monotonicMs();
        trigger();
        EXPECT_TRUE(logged(started.arg(attempt))) << dump().toStdString();
        EXPECT_TRUE(driveUntil([&] { return !c().isAutoRestarting(); })) << dump().toStdString();
        EXPECT_EQ(countLogged(QStringLiteral("自动重启失败: ") + QStringLiteral("重启Clash服务失败（已重试3次）: 重新启动Clash服务失败")),
                  attempt)
            << dump().toStdString();
        return at;
    };
    auto advanceTo = [&](qint64 at) {
        ASSERT_GE(at, clock.monotonicMs());
        clock.advance(at - clock.monotonicMs());
    };

    const qint64 first = restartAt(1);
    EXPECT_FALSE(c().isProxyRunning()) << "a failed restart of a running proxy ends stopped";
    advanceTo(first + 30500);
    trigger();
    EXPECT_TRUE(logged(QStringLiteral("自动重启冷却中，剩余时间: 89秒"))) << dump().toStdString();
    advanceTo(first + 119999);
    trigger();
    EXPECT_TRUE(logged(QStringLiteral("自动重启冷却中，剩余时间: 0秒"))) << dump().toStdString();
    advanceTo(first + 120000);
    const qint64 second = restartAt(2);
    advanceTo(second + 120000);
    restartAt(3);
    trigger();
    EXPECT_TRUE(logged(QStringLiteral("已达到最大自动重启次数(3)，停止自动重启")));
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("auto_restart_")).size(), 3);
    const auto exhausted = snackbarsTitled(QStringLiteral("服务异常"));
    ASSERT_EQ(exhausted.size(), 1u);
    EXPECT_EQ(exhausted[0].message, QStringLiteral("服务多次异常退出，已停止自动重启。请手动重新启动或检查系统状态。"));
    EXPECT_EQ(exhausted[0].options.durationMs, 5000);
    // Every trigger came while the proxy counted as running: each refusal ended it stopped too.
    QStringList failed;
    for (const auto &snackbar : snackbarsTitled(QStringLiteral("自动重启失败"))) {
        EXPECT_EQ(snackbar.options.backgroundColor, QColor(0xFF, 0x98, 0x00));
        failed << snackbar.message;
    }
    const QString restartFailed = QStringLiteral("重启Clash服务失败（已重试3次）: 重新启动Clash服务失败");
    EXPECT_EQ(failed, (QStringList{restartFailed, QStringLiteral("自动重启冷却中，剩余时间: 89秒"),
                                   QStringLiteral("自动重启冷却中，剩余时间: 0秒"), restartFailed, restartFailed}));
    EXPECT_FALSE(c().isProxyRunning());
}

// ---- start and stop interleavings ----

TEST_F(DashboardControllerTest, APortNotYetServedSwitchesTheSystemProxyOnAfterThreeSecondsOnly) {
    startRunning(false);
    EXPECT_TRUE(logged(QStringLiteral("代理端口未就绪，延迟3秒后启用系统代理")));
    const qint64 started = loggedAt(QStringLiteral("代理端口未就绪，延迟3秒后启用系统代理"));
    ASSERT_LT(clock.monotonicMs(), started + c().timings().delayedSystemProxy - 1);
    clock.advance(started + c().timings().delayedSystemProxy - 1 - clock.monotonicMs());
    settle();
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("sys_proxy_")).isEmpty());
    EXPECT_FALSE(logged(QStringLiteral("延迟启用系统代理")));
    clock.advance(started + c().timings().delayedSystemProxy - clock.monotonicMs());
    EXPECT_TRUE(logged(QStringLiteral("延迟启用系统代理")));
    EXPECT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
}

TEST_F(DashboardControllerTest, AStopBeforeTheDelayedSwitchOnLeavesTheSystemProxyOff) {
    startRunning(false);
    c().stopProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止"); })) << dump().toStdString();
    clock.advance(c().timings().delayedSystemProxy);
    settle();
    EXPECT_FALSE(logged(QStringLiteral("延迟启用系统代理")));
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("sys_proxy_")).isEmpty());
    EXPECT_FALSE(c().systemProxyEnabled());
}

// A view that stops the proxy the moment it shows as running: the start's remaining steps
// (system proxy, polls) must not act on the stopped proxy.
TEST_F(DashboardControllerTest, AStopInTheStartsSuccessTurnLeavesEverythingOff) {
    serveMixedPort(true);
    bootCore();
    QObject context;
    c().isProxyRunning.subscribe(&context, [&] {
        if (c().isProxyRunning())
            c().stopProxy();
    });
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止"); })) << dump().toStdString();
    clock.advance(c().timings().stopSettle);
    settle();
    expectEverythingOff();
}

TEST_F(DashboardControllerTest, AStopDuringARestartWaitsForItAndEndsWithEverythingOff) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    ::kill(static_cast<pid_t>(ProcessManager::getInstance().childPid()), SIGKILL);
    ASSERT_TRUE(driveUntil([&] { return c().isAutoRestarting(); })) << dump().toStdString();
    c().stopProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止"); })) << dump().toStdString();
    const QStringList lines = logMessages();
    EXPECT_LT(lines.indexOf(QStringLiteral("停止代理")), lines.indexOf(QStringLiteral("开始执行代理停止任务...")));
    EXPECT_FALSE(logged(QStringLiteral("自动重启完成，所有配置已恢复"))) << "the stop's epoch made the restart's outcome moot";
    expectEverythingOff();
}

TEST_F(DashboardControllerTest, AStopFromGlobalModeWaitsForTheModeTaskThenResetsToRule) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    c().setProxyMode(QStringLiteral("Global"));
    c().stopProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止"); })) << dump().toStdString();
    const QStringList lines = logMessages();
    const auto at = [&](const QString &line) { return lines.indexOf(line); };
    ASSERT_GE(at(QStringLiteral("成功切换到模式: Global")), 0) << dump().toStdString();
    EXPECT_LT(at(QStringLiteral("成功切换到模式: Global")), at(QStringLiteral("开始切换代理模式: Global -> Rule")));
    EXPECT_LT(at(QStringLiteral("成功切换到模式: Rule")), at(QStringLiteral("开始执行代理停止任务...")));
    EXPECT_EQ(store().config().mode, QStringLiteral("rule"));
    EXPECT_EQ(c().proxyMode(), QStringLiteral("Rule"));
}

TEST_F(DashboardControllerTest, AnEmptyNodeListFailsTheStartWithoutARestart) {
    bootCore();
    store().setNodeList({});
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("启动失败"); })) << dump().toStdString();
    settle();
    EXPECT_TRUE(logged(QStringLiteral("代理启动任务失败: 节点列表为空，请刷新节点列表")));
    EXPECT_FALSE(logged(QStringLiteral("启动失败，检查是否可以自动重启...")));
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("auto_restart_")).isEmpty());
    EXPECT_FALSE(c().isStarting());
}

// ---- switches ----

TEST_F(DashboardControllerTest, SwitchClicksWithinHalfASecondAreIgnoredAndInertWhileStopping) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    // The start's own switch-on has let go of its guard.
    ASSERT_TRUE(driveUntil([&] { return !c().sysProxyToggleLock(); })) << dump().toStdString();
    c().toggleSystemProxy(false);
    c().toggleSystemProxy(false);
    EXPECT_EQ(countLogged(QStringLiteral("系统代理切换正在进行中，忽略重复点击")), 1) << dump().toStdString();
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("系统代理切换成功，更新UI状态为: 禁用")); }))
        << dump().toStdString();
    // Driving may have run on a little past the switch-off; the guard counts from it.
    const qint64 released = loggedAt(QStringLiteral("系统代理切换成功，更新UI状态为: 禁用")) + c().timings().switchLockRelease;
    ASSERT_LT(clock.monotonicMs(), released - 1);
    clock.advance(released - 1 - clock.monotonicMs());
    c().toggleSystemProxy(true);
    EXPECT_EQ(countLogged(QStringLiteral("系统代理切换正在进行中，忽略重复点击")), 2) << dump().toStdString();
    clock.advance(1);
    EXPECT_TRUE(logged(QStringLiteral("系统代理防抖标志已重置，允许下次点击")));

    c().stopProxy();
    const int before = static_cast<int>(logMessages().size());
    c().toggleTunMode(true);
    c().toggleSystemProxy(true);
    c().setProxyMode(QStringLiteral("Direct"));
    EXPECT_EQ(logMessages().size(), before) << "switches do nothing while the proxy stops";
}

// The system proxy points at the ports the running core was loaded with.
TEST_F(DashboardControllerTest, TheSystemProxyUsesTheMixedPortElseTheHttpPortElseTheDefaults) {
    struct Case {
        const char *name;
        std::optional<std::int64_t> mixed, http, socks;
        QString expected;
    };
    const std::int64_t served = store().config().mixedPort.value();
    const std::vector<Case> cases = {
        {"mixed port", served, 8080, 1080, QString::number(served)},
        {"http port", std::nullopt, 8080, 1080, QStringLiteral("8080")},
        {"no port", std::nullopt, std::nullopt, std::nullopt, QStringLiteral("7890")},
    };
    for (const Case &row : cases) {
        ASSERT_TRUE(saveSettings([&](AppConfigModel &settings) {
            settings.mixedPort = row.mixed;
            settings.port = row.http;
            settings.socksPort = row.socks;
        }));
        // Without a mixed port in the settings the core is loaded with its default one, 7890,
        // which any other program on the machine may hold. The client probes only a mixed port
        // of the settings, never that default, so in those rows the core keeps its listener
        // closed and the row does not depend on 7890 being free; the row with a mixed port runs
        // against a core that serves it.
        serveMixedPort(row.mixed.has_value());
        bootCore();
        pressStartUntilRunning();
        if (!c().systemProxyEnabled())
            clock.advance(c().timings().delayedSystemProxy);
        ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << row.name << dump().toStdString();
        EXPECT_TRUE(networksetupCalls().contains(QStringList{QStringLiteral("-setwebproxy"), QStringLiteral("Wi-Fi"),
                                                             QStringLiteral("127.0.0.1"), row.expected}))
            << row.name;
        stopAndSettle();
        runOnVirtualTime(clock, ClashService::getInstance().shutdown());
    }
}

TEST_F(DashboardControllerTest, PortsEditedWhileRunningWaitForTheNextStart) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    const QString loaded = QString::number(store().config().mixedPort.value());
    ASSERT_TRUE(saveSettings([](AppConfigModel &settings) { settings.mixedPort = 10088; }));
    ASSERT_TRUE(driveUntil([&] { return !c().sysProxyToggleLock(); })) << dump().toStdString();
    c().toggleSystemProxy(false);
    ASSERT_TRUE(driveUntil([&] { return !c().systemProxyEnabled() && !c().sysProxyToggleLock(); })) << dump().toStdString();
    c().toggleSystemProxy(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    QStringList ports;
    for (const QStringList &call : networksetupCalls())
        if (call.value(0) == QStringLiteral("-setwebproxy"))
            ports << call.value(3);
    EXPECT_FALSE(ports.contains(QStringLiteral("10088")));
    EXPECT_EQ(ports.last(), loaded);
}

// ---- status line ----

TEST_F(DashboardControllerTest, AHealthyCoreShowsTheGreenStatusLine) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().serviceStatusText() == QStringLiteral("连接成功 - 服务运行正常"); }))
        << dump().toStdString();
    EXPECT_EQ(c().serviceStatusColor(), QStringLiteral("#6BCF7F"));
    EXPECT_EQ(c().serviceConnectionText(), QStringLiteral("连接正常"));
    EXPECT_TRUE(c().isServiceHealthy());
}

TEST_F(DashboardControllerTest, WithoutACoreTheStartUpLoadShowsTheServiceNotInitialised) {
    c().onInit();
    ASSERT_TRUE(driveUntil([&] { return !c().isInitializing(); })) << dump().toStdString();
    EXPECT_EQ(c().serviceStatusText(), QStringLiteral("服务未初始化"));
    EXPECT_EQ(c().serviceStatusColor(), QStringLiteral("#FF6B6B"));
    EXPECT_EQ(c().serviceConnectionText(), QString());
    EXPECT_FALSE(c().isServiceHealthy());
    EXPECT_TRUE(logged(QStringLiteral("ClashManager未初始化，使用默认状态")));
}

TEST_F(DashboardControllerTest, AKilledCoreWithoutAutomaticRestartShowsTheServiceStopped) {
    startRunning(true);
    c().autoRestartEnabled.set(false);
    ::kill(static_cast<pid_t>(ProcessManager::getInstance().childPid()), SIGKILL);
    ASSERT_TRUE(driveUntil([&] { return c().serviceStatusText() == QStringLiteral("服务已停止"); }, 3000))
        << dump().toStdString();
    EXPECT_EQ(c().serviceStatusColor(), QStringLiteral("#FF6B6B"));
    EXPECT_EQ(c().serviceConnectionText(), QString());
    EXPECT_FALSE(c().isServiceHealthy());
    EXPECT_TRUE(logged(QStringLiteral("检测到服务异常，但自动重启功能已禁用")));
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("auto_restart_")).isEmpty());
}

TEST_F(DashboardControllerTest, AQuitStopsThePollsAtTheirNextTick) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    ShutdownFlag::set();
    clock.advance(c().timings().statusPoll);
    settle();
    EXPECT_FALSE(c().hasTrafficTimer());
    EXPECT_FALSE(c().hasServiceStatusTimer());
}

// ---- account card ----

TEST_F(DashboardControllerTest, TheAccountCardShowsTheQuotaAndItsShare) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char *name;
        Json transfer, u, d;
        QString used, total, percent;
    };
    const std::vector<Case> cases = {
        {"integers", 16384, 512, 512, QStringLiteral("1.00 KB"), QStringLiteral("16.00 KB"), QStringLiteral("6.3%")},
        {"2^50 as text is a quota", "1125899906842624", 0, 1024, QStringLiteral("1.00 KB"), QStringLiteral("1.00 PB"),
         QStringLiteral("0.0%")},
        {"2^50 + 1 as text is unlimited", "1125899906842625", 1024, 0, QStringLiteral("1.00 KB"), QStringLiteral("无限制"),
         QStringLiteral("0.1%")},
        {"text past 64 bits is unlimited", "99999999999999999999999", 0, 0, QStringLiteral("0 B"), QStringLiteral("无限制"),
         QStringLiteral("0.1%")},
        {"unparsable upload counts 0", 2048, "u", "1024", QStringLiteral("1.00 KB"), QStringLiteral("2.00 KB"),
         QStringLiteral("50.0%")},
        {"fractions are truncated", 4096.9, 1024.7, 0, QStringLiteral("1.00 KB"), QStringLiteral("4.00 KB"),
         QStringLiteral("25.0%")},
        {"zero quota", 0, 100, 0, QStringLiteral("100 B"), QStringLiteral("0 B"), QStringLiteral("0.0%")},
        // No traffic is negative: such a figure counts 0, as text that does not parse does, and
        // no sum, share or unit of outside numbers may overflow (the sanitizer build halts on it).
        {"-2^63 both ways", 16384, kMin, kMin, QStringLiteral("0 B"), QStringLiteral("16.00 KB"), QStringLiteral("0.0%")},
        {"negative upload", 2048, -1024, 1024, QStringLiteral("1.00 KB"), QStringLiteral("2.00 KB"), QStringLiteral("50.0%")},
        {"negative text", 1024, "-9223372036854775808", "512", QStringLiteral("512 B"), QStringLiteral("1.00 KB"),
         QStringLiteral("50.0%")},
        {"negative fractions", 1024, -0.5, -1e300, QStringLiteral("0 B"), QStringLiteral("1.00 KB"), QStringLiteral("0.0%")},
        {"negative quota", -1, 100, 0, QStringLiteral("100 B"), QStringLiteral("0 B"), QStringLiteral("0.0%")},
        {"-2^63 quota", kMin, 100, 0, QStringLiteral("100 B"), QStringLiteral("0 B"), QStringLiteral("0.0%")},
        {"negative quota text", "-99999999999999999999999", 100, 0, QStringLiteral("100 B"), QStringLiteral("0 B"),
         QStringLiteral("0.0%")},
        {"largest both ways", "1125899906842624", kMax, kMax, QStringLiteral("8192.00 PB"), QStringLiteral("1.00 PB"),
         QStringLiteral("819200.0%")},
        {"largest as text", 1024, "9223372036854775807", "9223372036854775807", QStringLiteral("8192.00 PB"),
         QStringLiteral("1.00 KB"), QStringLiteral("900719925474099200.0%")},
        {"past 64 bits", 1e300, 1e19, 18446744073709551615ull, QStringLiteral("8192.00 PB"), QStringLiteral("无限制"),
         QStringLiteral("0.1%")},
    };
    for (const Case &row : cases) {
        service.setRecord(QStringLiteral("userinfo"), Json{{"account", "vip@example.com"},
                                                           {"expired_at", "2026-12-31"},
                                                           {"transfer_enable", row.transfer},
                                                           {"u", row.u},
                                                           {"d", row.d}});
        ASSERT_TRUE(runOnVirtualTime(clock, c().fetchUserInfo())) << row.name << dump().toStdString();
        EXPECT_EQ(c().usedTraffic(), row.used) << row.name;
        EXPECT_EQ(c().totalTraffic(), row.total) << row.name;
        EXPECT_EQ(c().trafficUsagePercent(), row.percent) << row.name;
        EXPECT_EQ(c().userEmail(), QStringLiteral("vip@example.com"));
        EXPECT_EQ(c().expireTime(), QStringLiteral("2026-12-31"));
        EXPECT_FALSE(c().isLoadingUserInfo());
    }
}

// The expiry is shown as the client read it; a text that is no date is not shown, as a missing
// one is not.
TEST_F(DashboardControllerTest, TheExpiryShowsOnlyADateTheClientRead) {
    struct Case {
        const char *sent;
        QString shown;  // empty: nothing is shown
    };
    const QString utcShown =
        QDateTime(QDate(2026, 6, 30), QTime(16, 0), Qt::UTC).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const std::vector<Case> cases = {
        {"2026-12-31", QStringLiteral("2026-12-31")},
        {"2026-12-31 23:59:59", QStringLiteral("2026-12-31 23:59:59")},
        {" 2026-12-31T23:59 ", QStringLiteral("2026-12-31 23:59:00")},
        {"2026-06-30T16:00:00.123456789Z", utcShown},
        {"2026-13-45 25:61:61", {}},
        {"2026-02-30", {}},
        {"0000-01-01", {}},
        {"明天", {}},
        {"", {}},
    };
    for (const Case &row : cases) {
        c().expireTime.set(QString());
        service.setRecord(QStringLiteral("userinfo"), Json{{"account", "vip@example.com"}, {"expired_at", row.sent}});
        ASSERT_TRUE(runOnVirtualTime(clock, c().fetchUserInfo())) << row.sent;
        EXPECT_EQ(c().expireTime(), row.shown) << row.sent;
    }
    EXPECT_TRUE(appLogged(QStringLiteral("无法解析到期时间: 2026-13-45 25:61:61")));
}

// A bad account answer, or none, leaves the card without figures: it says so, until an answer
// fills them; a failed refresh keeps what an earlier answer showed.
TEST_F(DashboardControllerTest, AnAccountThatCouldNotBeLoadedIsSaidSo) {
    const Json good = {{"account", "vip@example.com"}, {"expired_at", "2026-12-31"}, {"transfer_enable", 1024},
                       {"u", 0}, {"d", 512}};
    struct Step {
        const char *name;
        std::optional<Json> answer;  // nothing: the service fails
        bool fetched;
        bool unavailable;
    };
    const std::vector<Step> steps = {
        {"a field of the wrong type", Json{{"account", 5}}, false, true},
        {"no figure to show", Json{{"account", "vip@example.com"}, {"expired_at", "明天"}}, true, true},
        {"a good answer", good, true, false},
        {"a failed refresh", std::nullopt, false, false},
        {"an empty answer after a good one", Json::object(), true, false},
    };
    EXPECT_FALSE(c().accountUnavailable());
    for (const Step &step : steps) {
        if (step.answer) {
            service.fault(-1, QStringLiteral("/api/client/v4/userinfo"), QStringLiteral("none"));
            service.setRecord(QStringLiteral("userinfo"), *step.answer);
        } else {
            service.fault(-1, QStringLiteral("/api/client/v4/userinfo"), QStringLiteral("status500"));
        }
        EXPECT_EQ(runOnVirtualTime(clock, c().fetchUserInfo()), step.fetched) << step.name;
        EXPECT_EQ(c().accountUnavailable(), step.unavailable) << step.name;
    }
    EXPECT_EQ(c().usedTraffic(), QStringLiteral("512 B"));
    EXPECT_EQ(c().expireTime(), QStringLiteral("2026-12-31"));
}

TEST_F(DashboardControllerTest, AFailedAccountFetchStillEndsTheStartUpLoad) {
    service.fault(-1, QStringLiteral("/api/client/v4/userinfo"), QStringLiteral("status500"));
    c().onInit();
    ASSERT_TRUE(driveUntil([&] { return !c().isInitializing(); }, 3000)) << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("已从登录信息中获取用户数据")));
    EXPECT_EQ(c().userEmail(), kEmail);
    EXPECT_TRUE(logMessages().filter(QStringLiteral("获取用户信息失败: ")).size() == 1) << dump().toStdString();
    EXPECT_FALSE(c().isLoadingUserInfo());
    EXPECT_TRUE(c().accountUnavailable());
    EXPECT_TRUE(logged(QStringLiteral("应用初始化完成")));
}

TEST_F(DashboardControllerTest, WithoutASignInTheStartUpLoadAsksToSignIn) {
    store().clearLoginInfo();
    c().onInit();
    ASSERT_TRUE(driveUntil([&] { return !c().isInitializing(); })) << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("登录信息不存在，请重新登录")));
    EXPECT_FALSE(c().userInfo().has_value());
    EXPECT_TRUE(logged(QStringLiteral("应用初始化完成")));
}

// ---- on-screen log ----

TEST_F(DashboardControllerTest, TheOnScreenLogKeepsTheLastHundredLines) {
    for (int i = 1; i <= 101; ++i)
        c().addLog(QString::number(i));
    ASSERT_EQ(c().logs().size(), DashboardController::kMaxLogLines);
    EXPECT_EQ(c().logs().first(), QStringLiteral("[2025-03-01 09:05:07] 2"));
    EXPECT_EQ(c().logs().last(), QStringLiteral("[2025-03-01 09:05:07] 101"));
}

// ---- a controller that goes away ----

TEST_F(DashboardControllerTest, AControllerDestroyedWithWorkInFlightLeavesNothingBehind) {
    startRunning(true);
    c().toggleSystemProxy(false);
    c().resetTrafficStats();
    clock.advance(c().timings().statusPoll);
    ::kill(static_cast<pid_t>(ProcessManager::getInstance().childPid()), SIGKILL);
    ASSERT_TRUE(driveUntil([&] { return c().isAutoRestarting(); })) << dump().toStdString();
    dashboard.reset();
    ASSERT_TRUE(driveUntil([&] { return ServiceTaskManager::getInstance().getRunningTasks().empty(); }));
    settle(100);
    EXPECT_FALSE(ClashService::getInstance().onProcessExit) << "the controller unhooks its exit callback";
}

// A stop waits for the switch under way; the controller going in that wait ends the stop as well
// (under the sanitizers a stop left waiting for ever is a leaked coroutine).
TEST_F(DashboardControllerTest, AStopWaitingForASwitchEndsWithTheController) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && !c().sysProxyToggleLock(); })) << dump().toStdString();
    c().toggleSystemProxy(false);
    c().stopProxy();
    ASSERT_TRUE(c().isStopping());
    dashboard.reset();
    // The click's switch-off runs to its end after the start's switch-on.
    ASSERT_TRUE(driveUntil([] {
        return taskIdsWithPrefix(QStringLiteral("sys_proxy_")).size() == 2 &&
               ServiceTaskManager::getInstance().getRunningTasks().empty();
    }));
    settle(100);
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("stop_")).isEmpty()) << "a stop of a controller that has gone queues nothing";
}

// ---- dialogs and snackbars ----

TEST_F(DashboardControllerTest, WithoutACoreTheKernelDialogOffersAManualRestartOrNothing) {
    startShell();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !dialogTexts().isEmpty(); })) << dump().toStdString();
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("内核未启动")));
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral(
        "检测到代理内核未启动或进程意外退出。\n\n可能原因：\n• 进程被手动结束\n• 系统资源不足\n• 防火墙阻止运行\n• 应用权限不足\n\n"
        "请选择手动重启内核以恢复服务。")))
        << dialogTexts().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
    EXPECT_TRUE(logged(QStringLiteral("用户取消手动重启")));
    EXPECT_TRUE(dialogTexts().isEmpty());
    EXPECT_TRUE(taskIds().isEmpty());

    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !dialogTexts().isEmpty(); })) << dump().toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("手动重启")));
    EXPECT_TRUE(logged(QStringLiteral("用户选择手动重启内核")));
    EXPECT_TRUE(logged(QStringLiteral("开始执行手动重启内核...")));
    ASSERT_FALSE(snackbarsTitled(QStringLiteral("正在重启")).empty());
    EXPECT_EQ(snackbarsTitled(QStringLiteral("正在重启")).front().options.durationMs, 3000);
    ASSERT_TRUE(driveUntil([&] { return !taskIdsWithPrefix(QStringLiteral("manual_restart_")).isEmpty(); }));
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("auto_restart_")).isEmpty());
}

TEST_F(DashboardControllerTest, AManualRestartThatWorksStartsTheProxyTwoSecondsLater) {
    serveMixedPort(true);
    startShell();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !dialogTexts().isEmpty(); })) << dump().toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("手动重启")));
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("手动重启内核成功")); })) << dump().toStdString();
    const auto restarted = snackbarsTitled(QStringLiteral("重启成功"));
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].message, QStringLiteral("内核已重启，正在启动代理服务..."));
    EXPECT_EQ(restarted[0].options.backgroundColor, QColor(0x4C, 0xAF, 0x50));
    EXPECT_TRUE(logged(QStringLiteral("等待内核完全启动...")));
    const int prechecks = countLogged(QStringLiteral("执行启动前的进程状态预检查..."));
    const qint64 waiting = loggedAt(QStringLiteral("等待内核完全启动..."));
    ASSERT_LT(clock.monotonicMs(), waiting + c().timings().manualRestartStart - 1);
    clock.advance(waiting + c().timings().manualRestartStart - 1 - clock.monotonicMs());
    EXPECT_FALSE(logged(QStringLiteral("重新尝试启动代理服务...")));
    clock.advance(1);
    EXPECT_TRUE(logged(QStringLiteral("重新尝试启动代理服务...")));
    EXPECT_EQ(countLogged(QStringLiteral("执行启动前的进程状态预检查...")), prechecks + 1);
    ASSERT_TRUE(driveUntil([&] { return c().isProxyRunning(); })) << dump().toStdString();
}

TEST_F(DashboardControllerTest, AManualRestartThatFailsSaysWhatToTry) {
    ASSERT_TRUE(QFile::remove(PathManager::getInstance().getClashCorePath()));
    startShell();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !dialogTexts().isEmpty(); })) << dump().toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("手动重启")));
    ASSERT_TRUE(driveUntil([&] { return dialogTexts().contains(QStringLiteral("重启失败")); })) << dump().toStdString();
    EXPECT_TRUE(dialogTexts().contains(
        QStringLiteral("手动重启内核失败：\n重启Clash服务失败（已重试3次）: 重新启动Clash服务失败\n\n建议：\n• 检查应用权限\n• 重新启动应用\n• 联系技术支持")))
        << dialogTexts().join(QLatin1Char('|')).toStdString();
    saveScreenshot(_root.get(), QStringLiteral("dashboard_manual_restart_failed"));
}

TEST_F(DashboardControllerTest, AStartAndAStopSayWhatHappened) {
    startShell();
    service.fault(-1, QStringLiteral("/api/client/v3/authUser"), QStringLiteral("ret0"), QStringLiteral("账户已过期"));
    bootCore();
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return dialogTexts().contains(QStringLiteral("认证失败")); })) << dump().toStdString();
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("用户认证失败: 获取用户认证信息失败: 账户已过期 (错误码: -1)")))
        << dialogTexts().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));

    service.fault(-1, QStringLiteral("/api/client/v3/authUser"), QStringLiteral("none"));
    serveMixedPort(true);
    pressStartUntilRunning();
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    const auto started = snackbarsTitled(QStringLiteral("成功"));
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().message, QStringLiteral("代理服务已启动"));
    EXPECT_FALSE(started.back().options.backgroundColor.has_value());
    ASSERT_FALSE(snackbarsTitled(QStringLiteral("系统代理")).empty());
    EXPECT_EQ(snackbarsTitled(QStringLiteral("系统代理")).back().message, QStringLiteral("系统代理已启用"));

    c().stopProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止"); })) << dump().toStdString();
    EXPECT_EQ(snackbarsTitled(QStringLiteral("成功")).back().message, QStringLiteral("代理服务已停止"));
    c().startProxy();
    ASSERT_TRUE(dialogTexts().contains(QStringLiteral("无法启动"))) << dialogTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("代理服务正在停止中，请等待几秒后再尝试启动")));
    saveScreenshot(_root.get(), QStringLiteral("dashboard_cannot_start"));
}

TEST_F(DashboardControllerTest, APortNotYetServedIsAnOrangeStart) {
    startRunning(false);
    const auto started = snackbarsTitled(QStringLiteral("成功"));
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().message, QStringLiteral("代理服务已启动，但网络可能需要几秒时间才能生效"));
    EXPECT_EQ(started.back().options.backgroundColor, QColor(0xFF, 0x98, 0x00));
    EXPECT_EQ(started.back().options.colorText, QColor(Qt::white));
}

// ---- links ----

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened << QString::fromUtf8(url.toEncoded()); }
};

TEST_F(DashboardControllerTest, LinksOpenOnlyWebPagesWithTheCredentialsEncoded) {
    UrlCatcher browser;
    for (const char *scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
    SysConfigModel links;
    links.user_buy = QStringLiteral("https://s.example/buy?plan=2");
    links.affurl = QString();
    links.user_ticket = QStringLiteral("http://s.example/ticket");
    links.user_tutorial = QStringLiteral("https://s.example/tutorial");
    store().setSysConfig(links);
    const QString credentials = QStringLiteral("email=user%2Bvip%40example.com&password=p%26ss%20word%3D1");

    struct Case {
        const char *name;
        std::function<void()> tap;
        QString opened; // empty: nothing opens
        QString snackbarTitle, snackbarMessage;
    };
    const std::vector<Case> cases = {
        {"recharge", [&] { c().rechargeAccount(); }, QStringLiteral("https://s.example/buy?plan=2&") + credentials, {}, {}},
        {"support", [&] { c().contactSupport(); }, QStringLiteral("http://s.example/ticket?") + credentials, {}, {}},
        {"tutorial", [&] { c().showTutorial(); }, QStringLiteral("https://s.example/tutorial"), {}, {}},
        {"referral missing", [&] { c().shareReferralLink(); }, {}, QStringLiteral("推广地址"),
         QStringLiteral("推广链接未找到，请重新登录")},
        {"a file", [&] { c().openUrl(QStringLiteral("file:///etc/passwd")); }, {}, QStringLiteral("错误"),
         QStringLiteral("无法打开链接")},
        {"a script", [&] { c().openUrl(QStringLiteral("javascript:alert(1)")); }, {}, QStringLiteral("错误"),
         QStringLiteral("无法打开链接")},
        {"user-info naming another host", [&] { c().openUrl(QStringLiteral("http://s.example@evil.example/")); }, {},
         QStringLiteral("错误"), QStringLiteral("无法打开链接")},
        // The stored credentials never go to a host the link only seems to name.
        {"recharge with user-info",
         [&] {
             SysConfigModel tampered = links;
             tampered.user_buy = QStringLiteral("https://s.example@evil.example/buy");
             store().setSysConfig(tampered);
             c().rechargeAccount();
         },
         {}, QStringLiteral("错误"), QStringLiteral("无法打开链接")},
    };
    for (const Case &row : cases) {
        browser.opened.clear();
        SnackbarHost::clearHistory();
        row.tap();
        settle();
        if (row.opened.isEmpty())
            EXPECT_TRUE(browser.opened.isEmpty()) << row.name;
        else
            EXPECT_EQ(browser.opened, QStringList{row.opened}) << row.name;
        if (row.snackbarTitle.isEmpty()) {
            EXPECT_TRUE(snackbars().empty()) << row.name;
        } else {
            ASSERT_EQ(snackbars().size(), 1u) << row.name;
            EXPECT_EQ(snackbars()[0].title, row.snackbarTitle) << row.name;
            EXPECT_EQ(snackbars()[0].message, row.snackbarMessage) << row.name;
        }
    }
    for (const QString &line : logMessages())
        EXPECT_FALSE(line.contains(QStringLiteral("p%26ss"))) << "the on-screen log never shows the password: " << line.toStdString();
    EXPECT_TRUE(logged(QStringLiteral("正在打开链接: https://s.example/buy?plan=2&email=user%2Bvip%40example.com&password=***")))
        << dump().toStdString();
    for (const char *scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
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

#include "DashboardControllerTest.moc"
