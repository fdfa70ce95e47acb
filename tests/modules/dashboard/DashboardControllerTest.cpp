#include "support/DashboardControllerFixture.h"

// The dashboard controller: start, stop, restarts, switches, the status line and the on-screen log.

namespace {

using Json = nlohmann::ordered_json;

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

} // namespace
