// The promise behind the dashboard's proxy actions: the machine's traffic never points at a port
// where nothing listens while the dashboard shows a running proxy, and the screen says what
// happened. Against the real engine: the stand-in core, the networksetup stand-in, the task queue
// and the virtual clock.

#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "support/DashboardFixture.h"
#include "support/ProxyClients.h"
#include "support/Screenshot.h"
#include "support/StandinJournal.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <signal.h>

namespace {

using Json = nlohmann::ordered_json;

const QStringList kEnabledServices{QStringLiteral("Wi-Fi"), QStringLiteral("USB 10/100/1000 LAN")};
const QStringList kAllOn(3, QStringLiteral("Enabled: Yes"));
const QStringList kAllOff(3, QStringLiteral("Enabled: No"));

bool serves(int port) {
    return TestSocket::connectTo(static_cast<std::uint16_t>(port)).valid();
}

// A stopped core (SIGSTOP) lives but does not answer; it runs on when the guard goes.
struct FrozenCore {
    explicit FrozenCore(qint64 pid) : pid(static_cast<pid_t>(pid)) { ::kill(this->pid, SIGSTOP); }
    ~FrozenCore() { ::kill(pid, SIGCONT); }
    pid_t pid;
};

class DashboardProxySafetyTest : public DashboardFixture {
protected:
    DashboardController &c() { return *dashboard; }

    // The port of every -setwebproxy run, in order.
    QStringList webProxyPorts() const {
        QStringList ports;
        for (const QStringList &call : networksetupCalls())
            if (call.value(0) == QStringLiteral("-setwebproxy"))
                ports << call.value(3);
        return ports;
    }
    int lastLoadedMixedPort() const {
        const auto loads = core->received(QStringLiteral("updateConfig"));
        return loads.empty() ? 0 : loads.back().data["config"]["mixed-port"].get<int>();
    }
    void expectEveryServiceOn(int port) {
        for (const QString &service : kEnabledServices)
            EXPECT_EQ(proxySwitches(service), kAllOn) << service.toStdString();
        for (const QString &set : webProxyPorts())
            EXPECT_EQ(set, QString::number(port));
    }
    void expectEveryServiceOff() {
        for (const QString &service : kEnabledServices)
            EXPECT_EQ(proxySwitches(service), kAllOff) << service.toStdString();
    }
    // Runs fn on the turn after the on-screen log first shows a line ending in text, while the
    // flow that wrote it waits in its next step.
    void onLogged(const QString &text, std::function<void()> fn) {
        c().logs.subscribe(&_hooks, [this, text, fn, done = std::make_shared<bool>(false)] {
            if (*done || !c().logs().last().endsWith(text))
                return;
            *done = true;
            QMetaObject::invokeMethod(&_hooks, fn, Qt::QueuedConnection);
        });
    }
    bool queueIdle() { return ServiceTaskManager::getInstance().getRunningTasks().empty(); }
    void killCore() { ::kill(static_cast<pid_t>(ProcessManager::getInstance().childPid()), SIGKILL); }
    int mixedPort() const { return static_cast<int>(store().config().mixedPort.value()); }
    // Where a test keeps the core executable while restarts are to fail without it.
    QString savedCore() const { return PathManager::getInstance().getClashCorePath() + QStringLiteral(".kept"); }

    QObject _hooks;
};

// ---- ports held while running ----

struct Reload {
    const char *name;
    std::function<void(DashboardController &)> act;
    QString done; // the log line that ends it
};

void PrintTo(const Reload &reload, std::ostream *os) {
    *os << reload.name;
}

class ReloadWhileRunning : public DashboardProxySafetyTest, public ::testing::WithParamInterface<Reload> {};

// A port saved while running waits for the next start: every reload keeps the core on the port
// the system proxy points at, and the switch points the services there again.
TEST_P(ReloadWhileRunning, KeepsTheCoreOnThePortTheSystemProxyPointsAt) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && !c().sysProxyToggleLock(); })) << dump().toStdString();
    const int running = mixedPort();
    const int saved = freeLoopbackPort();
    ASSERT_TRUE(saveSettings([&](AppConfigModel &settings) { settings.mixedPort = saved; }));

    GetParam().act(c());
    ASSERT_TRUE(driveUntil([&] { return logged(GetParam().done) && queueIdle(); })) << dump().toStdString();
    EXPECT_TRUE(c().isProxyRunning());
    EXPECT_EQ(lastLoadedMixedPort(), running);
    EXPECT_TRUE(serves(running));
    EXPECT_FALSE(serves(saved));
    expectEveryServiceOn(running);

    ASSERT_TRUE(driveUntil([&] { return !c().sysProxyToggleLock() && c().systemProxyEnabled(); })) << dump().toStdString();
    c().toggleSystemProxy(false);
    ASSERT_TRUE(driveUntil([&] { return !c().systemProxyEnabled() && !c().sysProxyToggleLock(); })) << dump().toStdString();
    c().toggleSystemProxy(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    expectEveryServiceOn(running);
    EXPECT_EQ(store().config().mixedPort, saved) << "the edit is kept for the next start";
}

INSTANTIATE_TEST_SUITE_P(
    AfterASave, ReloadWhileRunning,
    ::testing::Values(Reload{"ModeSwitch", [](DashboardController &c) { c.setProxyMode(QStringLiteral("Global")); },
                             QStringLiteral("成功切换到模式: Global")},
                      Reload{"TunSwitch", [](DashboardController &c) { c.toggleTunMode(false); },
                             QStringLiteral("TUN切换完成")},
                      Reload{"CoreKilled",
                             [](DashboardController &) {
                                 ::kill(static_cast<pid_t>(ProcessManager::getInstance().childPid()), SIGKILL);
                             },
                             QStringLiteral("自动重启完成，所有配置已恢复")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DashboardProxySafetyTest, TheNextStartTakesTheSavedPort) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    const int saved = freeLoopbackPort();
    ASSERT_TRUE(saveSettings([&](AppConfigModel &settings) { settings.mixedPort = saved; }));
    ASSERT_NO_FATAL_FAILURE(stopAndSettle());
    pressStartUntilRunning();
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    EXPECT_EQ(lastLoadedMixedPort(), saved);
    EXPECT_TRUE(serves(saved));
    EXPECT_EQ(webProxyPorts().last(), QString::number(saved));
}

// ---- a stop during a start ----

class StopDuringStart : public DashboardProxySafetyTest, public ::testing::WithParamInterface<const char *> {};

// Whatever step of the start the stop meets, it ends stopped with nothing left on, and the power
// button works again.
TEST_P(StopDuringStart, EndsStoppedAndALaterStartWorks) {
    serveMixedPort(true);
    bootCore();
    // Past the probe's rate limit: the check before the start really waits for the core.
    clock.advance(ClashService::getInstance().timings().rateLimit);
    onLogged(QString::fromUtf8(GetParam()), [this] { c().stopProxy(); });
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止") && queueIdle(); }))
        << dump().toStdString();
    EXPECT_FALSE(c().isStarting());
    expectEverythingOff();
    expectEveryServiceOff();
    clock.advance(c().timings().stopSettle);
    pressStartUntilRunning();
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    expectEveryServiceOn(mixedPort());
}

INSTANTIATE_TEST_SUITE_P(AtEachAwait, StopDuringStart,
                         ::testing::Values("执行启动前的进程状态预检查...", "开始执行用户认证任务...",
                                           "开始执行代理启动任务..."));

// ---- restarts the policy refuses ----

// A crash loop whose restarts succeed: the second crash inside the cool-down is refused, and the
// proxy ends stopped instead of showing "运行中" over a dead port.
TEST_F(DashboardProxySafetyTest, ACrashInsideTheCoolDownEndsStoppedWithTheSystemProxyCleared) {
    startShell();
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled(); })) << dump().toStdString();
    killCore();
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("自动重启完成，所有配置已恢复")); })) << dump().toStdString();
    ASSERT_TRUE(driveUntil([&] { return c().hasServiceStatusTimer() && queueIdle(); })) << dump().toStdString();
    killCore();
    ASSERT_TRUE(driveUntil([&] { return !c().isProxyRunning(); })) << dump().toStdString();
    EXPECT_EQ(c().proxyStatusText(), QStringLiteral("启动失败"));
    EXPECT_FALSE(c().tunModeEnabled());
    const auto refused = snackbarsTitled(QStringLiteral("自动重启失败"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].message.startsWith(QStringLiteral("自动重启冷却中，剩余时间: "))) << refused[0].message.toStdString();
    EXPECT_EQ(refused[0].options.backgroundColor, QColor(0xFF, 0x98, 0x00));
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("auto_restart_")).size(), 1);
    ASSERT_TRUE(untilSnackbarShows(refused[0].message)) << dump().toStdString();
    saveScreenshot(_root.get(), QStringLiteral("dashboard_restart_refused_in_cooldown"));
    // The end of the clear reaches the switch on the turn after the queue answered it.
    ASSERT_TRUE(driveUntil([&] {
        return taskIdsWithPrefix(QStringLiteral("sys_proxy_")).size() == 2 && queueIdle() && !c().systemProxyEnabled();
    })) << dump().toStdString();
    expectEverythingOff();
    expectEveryServiceOff();
}

// A start whose restart failed, tried again inside the cool-down: the dialog says why nothing
// more happens.
TEST_F(DashboardProxySafetyTest, AStartFailingInsideTheCoolDownSaysSoInADialog) {
    startShell();
    serveMixedPort(true);
    bootCore();
    QTcpServer otherProgram;
    ASSERT_TRUE(otherProgram.listen(QHostAddress::LocalHost, static_cast<quint16>(mixedPort())));
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !snackbarsTitled(QStringLiteral("自动重启失败")).empty() && queueIdle(); }, 3000, 30000))
        << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("代理启动任务失败: 代理核心启动失败: Exception: 启动Clash监听失败"))) << dump().toStdString();
    EXPECT_TRUE(dialogTexts().isEmpty());
    EXPECT_FALSE(c().isStarting());

    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return dialogTexts().contains(QStringLiteral("启动失败")); }, 3000, 30000))
        << dump().toStdString();
    const QString text = dialogTexts().filter(QStringLiteral("自动重启冷却中，剩余时间: ")).value(0);
    EXPECT_TRUE(text.startsWith(QStringLiteral("代理核心启动失败: Exception: 启动Clash监听失败\n\n自动重启冷却中，剩余时间: ")))
        << dialogTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("auto_restart_")).size(), 1);
    EXPECT_FALSE(c().isProxyRunning());
    EXPECT_TRUE(networksetupCalls().isEmpty()) << "a start that never ran never set the system proxy";
    saveScreenshot(_root.get(), QStringLiteral("dashboard_start_failed_in_cooldown"));
}

// ---- a start rescued by the automatic restart ----

TEST_F(DashboardProxySafetyTest, AStartRescuedByARestartSwitchesTheSystemProxyOn) {
    serveMixedPort(true);
    bootCore();
    auto otherProgram = std::make_unique<QTcpServer>();
    ASSERT_TRUE(otherProgram->listen(QHostAddress::LocalHost, static_cast<quint16>(mixedPort())));
    // The other program lets go of the port as the restart begins.
    onLogged(QStringLiteral("开始自动重启 (尝试 1/3)"), [&] { otherProgram.reset(); });
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("自动重启完成，所有配置已恢复")); }, 3000, 30000))
        << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("代理启动任务失败: 代理核心启动失败: Exception: 启动Clash监听失败")));
    EXPECT_TRUE(c().isProxyRunning());
    EXPECT_EQ(c().proxyStatusText(), QStringLiteral("代理服务已启动"));
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    EXPECT_TRUE(serves(mixedPort()));
    expectEveryServiceOn(mixedPort());
    EXPECT_TRUE(c().hasTrafficTimer());
    EXPECT_TRUE(c().hasServiceStatusTimer());
}

// ---- a stop whose clear failed ----

TEST_F(DashboardProxySafetyTest, AStopWhoseClearFailedWarnsAndKeepsTheSwitchOnToTryAgain) {
    startShell();
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && !c().sysProxyToggleLock(); })) << dump().toStdString();
    makeServiceFail(QStringLiteral("Wi-Fi"));
    const auto successesBefore = snackbarsTitled(QStringLiteral("成功")).size();
    c().stopProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止"); })) << dump().toStdString();
    EXPECT_FALSE(c().isProxyRunning());
    EXPECT_FALSE(ClashManager::getInstance().listenersStarted());
    EXPECT_TRUE(c().systemProxyEnabled()) << "the switch shows what the machine still does";
    EXPECT_EQ(snackbarsTitled(QStringLiteral("成功")).size(), successesBefore) << "no \"成功\" for a stop that left the proxy set";
    const auto warned = snackbarsTitled(QStringLiteral("系统代理"));
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.back().message, QStringLiteral("代理服务已停止，但以下网络服务的系统代理未能关闭: Wi-Fi"));
    EXPECT_EQ(warned.back().options.backgroundColor, QColor(0xFF, 0x98, 0x00));
    ASSERT_TRUE(untilSnackbarShows(warned.back().message));
    saveScreenshot(_root.get(), QStringLiteral("dashboard_stop_left_system_proxy_on"));

    // Switched off while Wi-Fi still refuses: the switch stays on and the failure names Wi-Fi.
    clock.advance(c().timings().stopSettle);
    c().toggleSystemProxy(false);
    ASSERT_TRUE(driveUntil([&] { return queueIdle() && !c().sysProxyToggleLock(); })) << dump().toStdString();
    EXPECT_TRUE(c().systemProxyEnabled());
    const QString refused = QStringLiteral("禁用系统代理失败，以下网络服务的系统代理未能关闭: Wi-Fi");
    EXPECT_EQ(snackbarsTitled(QStringLiteral("系统代理")).back().message, refused);
    ASSERT_TRUE(untilSnackbarShows(refused));
    saveScreenshot(_root.get(), QStringLiteral("dashboard_switch_off_left_system_proxy_on"));

    healServices();
    c().toggleSystemProxy(false);
    ASSERT_TRUE(driveUntil([&] { return !c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("系统代理切换成功，更新UI状态为: 禁用"))) << dump().toStdString();
    expectEveryServiceOff();
}

// ---- a hung core ----

TEST_F(DashboardProxySafetyTest, ACoreThatLivesButNoLongerAnswersReachesTheRestartPolicy) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().serviceStatusText() == QStringLiteral("连接成功 - 服务运行正常"); }))
        << dump().toStdString();
    EXPECT_FALSE(logged(QStringLiteral("实时检查：内核连续两次未响应，视为不可用"))) << "rate-limited probes are answers";
    FrozenCore frozen(ProcessManager::getInstance().childPid());
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("检测到服务异常退出，开始自动重启 (尝试 1/3)")); }, 3000, 40000))
        << dump().toStdString();
    const QStringList lines = logMessages();
    EXPECT_LT(lines.indexOf(QStringLiteral("实时检查：内核连续两次未响应，视为不可用")),
              lines.indexOf(QStringLiteral("检测到服务异常退出，开始自动重启 (尝试 1/3)")));
}

// ---- a start that could not be queued ----

TEST_F(DashboardProxySafetyTest, AStartTaskThatCannotBeQueuedSaysSoWithoutARestart) {
    startShell();
    serveMixedPort(true);
    bootCore();
    c().logs.subscribe(&_hooks, [this, armed = std::make_shared<bool>(false)] {
        if (!*armed && c().logs().last().endsWith(QStringLiteral("用户认证成功"))) {
            *armed = true;
            ServiceTaskManager::getInstance().failNextAddForTests(QStringLiteral("任务队列已满"));
        }
    });
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return dialogTexts().contains(QStringLiteral("启动失败")); })) << dump().toStdString();
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("任务提交失败: 任务队列已满"))) << dialogTexts().join('|').toStdString();
    EXPECT_TRUE(logged(QStringLiteral("提交代理启动任务失败: 任务队列已满"))) << dump().toStdString();
    EXPECT_EQ(c().proxyStatusText(), QStringLiteral("启动失败"));
    EXPECT_FALSE(c().isStarting());
    settle();
    EXPECT_FALSE(logged(QStringLiteral("启动失败，检查是否可以自动重启...")));
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("auto_restart_")).isEmpty());
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("start_")).isEmpty());
}

// ---- safety rules of the running proxy ----

// Decision 5 to its end: the clear it queues has run and every service's proxies are off.
TEST_F(DashboardProxySafetyTest, AFailedRestartOfARunningProxyEndsWithEveryServiceOff) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    // Without a core executable every restart fails.
    ASSERT_TRUE(QFile::remove(PathManager::getInstance().getClashCorePath()));
    killCore();
    ASSERT_TRUE(driveUntil([&] {
        return !snackbarsTitled(QStringLiteral("自动重启失败")).empty() &&
               taskIdsWithPrefix(QStringLiteral("sys_proxy_")).size() == 2 && queueIdle() && !c().systemProxyEnabled();
    }, 3000, 30000)) << dump().toStdString();
    EXPECT_EQ(c().proxyStatusText(), QStringLiteral("启动失败"));
    expectEverythingOff();
    expectEveryServiceOff();
}

// The user's own proxy on one service and the automatic proxy on another survive a start, a
// crash of the core and a restart that fails.
TEST_F(DashboardProxySafetyTest, AFailedRestartGivesBackTheUsersOwnProxyAndAutomaticProxy) {
    const auto ask = [](const QStringList &arguments) { return MacStandins::ask(QStringLiteral("networksetup"), arguments); };
    ask({QStringLiteral("-setwebproxy"), kEnabledServices[0], QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    ask({QStringLiteral("-setautoproxystate"), kEnabledServices[1], QStringLiteral("on")});
    const QString userProxy = ask({QStringLiteral("-getwebproxy"), kEnabledServices[0]});
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    ASSERT_NE(ask({QStringLiteral("-getwebproxy"), kEnabledServices[0]}), userProxy);
    ASSERT_TRUE(QFile::remove(PathManager::getInstance().getClashCorePath()));
    killCore();
    ASSERT_TRUE(driveUntil([&] {
        return !snackbarsTitled(QStringLiteral("自动重启失败")).empty() && queueIdle() &&
               ask({QStringLiteral("-getwebproxy"), kEnabledServices[0]}) == userProxy;
    }, 3000, 30000)) << dump().toStdString();
    EXPECT_EQ(ask({QStringLiteral("-getautoproxyurl"), kEnabledServices[1]}), QStringLiteral("URL: (null)\nEnabled: Yes"));
    EXPECT_EQ(proxySwitches(kEnabledServices[1]), kAllOff);
}

// Ending stopped tells the truth of its clear: a clear that failed keeps the switch on and warns,
// and the switch then clears for real.
TEST_F(DashboardProxySafetyTest, EndingStoppedAfterAFailedRestartWarnsWhenTheClearFailed) {
    startShell();
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    ASSERT_TRUE(QFile::remove(PathManager::getInstance().getClashCorePath()));
    makeServiceFail(QStringLiteral("Wi-Fi"));
    killCore();
    const QString warning = QStringLiteral("代理服务已停止，但系统代理未能关闭");
    ASSERT_TRUE(driveUntil([&] { return logged(warning) && queueIdle(); }, 3000, 30000)) << dump().toStdString();
    EXPECT_FALSE(c().isProxyRunning());
    EXPECT_EQ(c().proxyStatusText(), QStringLiteral("启动失败"));
    EXPECT_TRUE(c().systemProxyEnabled()) << "the switch shows what the machine still does";
    const auto warned = snackbarsTitled(QStringLiteral("系统代理"));
    EXPECT_EQ(warned.back().message, warning);
    EXPECT_EQ(warned.back().options.backgroundColor, QColor(0xFF, 0x98, 0x00));
    showDashboardPage();
    ASSERT_TRUE(untilSnackbarShows(warned.back().message));
    saveScreenshot(_root.get(), QStringLiteral("dashboard_ended_stopped_clear_failed"));

    healServices();
    EXPECT_EQ(proxySwitches(QStringLiteral("Wi-Fi")), kAllOn) << "the clear really left it on";
    ASSERT_TRUE(driveUntil([&] { return !c().sysProxyToggleLock(); })) << dump().toStdString();
    c().toggleSystemProxy(false);
    ASSERT_TRUE(driveUntil([&] { return !c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    expectEveryServiceOff();
}

// Ending stopped clears only what the client set since its last clear: after the user switched
// the system proxy off, nothing is cleared again.
TEST_F(DashboardProxySafetyTest, EndingStoppedLeavesASystemProxyTheUserSwitchedOffAlone) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && !c().sysProxyToggleLock() && queueIdle(); }))
        << dump().toStdString();
    c().toggleSystemProxy(false);
    ASSERT_TRUE(driveUntil([&] { return !c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    const auto runsBefore = networksetupCalls().size();
    ASSERT_TRUE(QFile::remove(PathManager::getInstance().getClashCorePath()));
    killCore();
    ASSERT_TRUE(driveUntil([&] { return !snackbarsTitled(QStringLiteral("自动重启失败")).empty() && queueIdle(); }, 3000, 30000))
        << dump().toStdString();
    // Whatever the end queued has run.
    ASSERT_TRUE(driveUntil([&] { return !ServiceTaskManager::getInstance().isProcessing() && queueIdle(); }))
        << dump().toStdString();
    EXPECT_FALSE(c().isProxyRunning());
    EXPECT_FALSE(c().systemProxyEnabled());
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("sys_proxy_")).size(), 2) << "the start's switch-on and the user's switch-off";
    EXPECT_EQ(networksetupCalls().size(), runsBefore);
}

// A restart whose mixed port never served is no green success: the warning of a start in the same
// case, while the status poll goes on deciding.
TEST_F(DashboardProxySafetyTest, ARestartWhosePortsWereNotVerifiedWarns) {
    startShell();
    startRunning(false);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    killCore();
    ASSERT_TRUE(driveUntil([&] { return !snackbarsTitled(QStringLiteral("自动重启成功")).empty(); }, 3000, 30000))
        << dump().toStdString();
    const auto shown = snackbarsTitled(QStringLiteral("自动重启成功"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, QStringLiteral("自动重启成功，但端口验证失败"));
    EXPECT_EQ(shown[0].options.backgroundColor, QColor(0xFF, 0x98, 0x00));
    EXPECT_NE(c().proxyStatusText(), QStringLiteral("运行中"));
    EXPECT_EQ(c().proxyStatusText(), QStringLiteral("代理服务已启动"));
    EXPECT_FALSE(logged(QStringLiteral("自动重启完成，所有配置已恢复")));
    EXPECT_TRUE(c().isProxyRunning());
    EXPECT_TRUE(c().hasTrafficTimer());
    EXPECT_TRUE(c().hasServiceStatusTimer());
    ASSERT_TRUE(driveUntil([&] { return c().serviceStatusText() == QStringLiteral("连接成功 - 服务运行正常"); }))
        << dump().toStdString();
    showDashboardPage();
    ASSERT_TRUE(untilSnackbarShows(shown[0].message));
    saveScreenshot(_root.get(), QStringLiteral("dashboard_restart_ports_unverified"));
}

// A stop that comes while the start still waits for the core's answer runs after the whole start:
// the listeners the start brings up are stopped, not started after the stop.
TEST_F(DashboardProxySafetyTest, AStopDuringAStartRunsAfterTheStartsListeners) {
    serveMixedPort(true);
    // The core answers the configuration late, so the start's listeners come after a stop that
    // did not wait.
    core->setScenario(Json{{"actions", {{"updateConfig", {{"delayMs", 400}}}}}});
    bootCore();
    onLogged(QStringLiteral("开始执行代理启动任务..."), [this] { c().stopProxy(); });
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止") && queueIdle(); }))
        << dump().toStdString();
    const QStringList methods = core->methods();
    ASSERT_TRUE(methods.contains(QStringLiteral("startListener"))) << methods.join(',').toStdString();
    EXPECT_LT(methods.lastIndexOf(QStringLiteral("startListener")), methods.lastIndexOf(QStringLiteral("stopListener")))
        << methods.join(',').toStdString();
    expectEverythingOff();
    EXPECT_FALSE(serves(mixedPort()));
}

// The polls' reads under way when the stop comes write nothing afterwards.
TEST_F(DashboardProxySafetyTest, PollReadsInFlightWhenTheStopComesWriteNothing) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().serviceStatusText() == QStringLiteral("连接成功 - 服务运行正常") && queueIdle(); }))
        << dump().toStdString();
    {
        // The core takes the next polls' requests but answers only once the stop has come.
        FrozenCore frozen(ProcessManager::getInstance().childPid());
        clock.advance(c().timings().statusPoll);
        settle();
        c().stopProxy();
    }
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止") && queueIdle(); }))
        << dump().toStdString();
    clock.advance(c().timings().stopSettle);
    settle(100);
    const QStringList lines = logMessages();
    const qsizetype stop = lines.lastIndexOf(QStringLiteral("停止代理"));
    ASSERT_GE(stop, 0);
    EXPECT_TRUE(lines.mid(stop).filter(QStringLiteral("状态检查 - 期望运行:")).isEmpty()) << dump().toStdString();
    expectEverythingOff();
}

// ---- a stop that fails ----

enum class StopFailure { coreKilledDuringTheStop, coreHungWhenTheStopCame, stopDuringAFailingRestart };

class AFailedStop : public DashboardProxySafetyTest, public ::testing::WithParamInterface<StopFailure> {
protected:
    void stopUntilStopped() {
        c().stopProxy();
        ASSERT_TRUE(driveUntil([&] { return stoppedAndCleared(); }, 3000, 40000)) << dump().toStdString();
    }
    // The stop has ended and what it cleared has reached the switch.
    bool stoppedAndCleared() {
        return c().proxyStatusText() == QStringLiteral("已停止") && queueIdle() && !c().systemProxyEnabled();
    }
};

// Whatever made the stop fail, nothing runs afterwards: the dashboard says so instead of showing
// the proxy on, and the power button starts again once the stop has settled.
TEST_P(AFailedStop, WhoseListenersAreGoneEndsStopped) {
    const QString corePath = PathManager::getInstance().getClashCorePath();
    if (GetParam() == StopFailure::coreKilledDuringTheStop)
        core->setScenario(Json{{"actions", {{"stopListener", {{"reply", "crash"}, {"exitCode", 1}}}}}});
    if (GetParam() != StopFailure::coreHungWhenTheStopCame) {
        // A request to a core that has gone fails when its reply is overdue: sooner than the
        // stop's own time-out, as with the client's real bound.
        ClashService::Timings timings = ClashService::getInstance().timings();
        timings.reply = 20000;
        ClashService::getInstance().setTimingsForTests(timings);
    }
    startShell();
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    const int port = mixedPort();
    switch (GetParam()) {
    case StopFailure::coreKilledDuringTheStop:
        ASSERT_NO_FATAL_FAILURE(stopUntilStopped());
        break;
    case StopFailure::coreHungWhenTheStopCame: {
        // The core takes the stop but carries it out only after the stop has run out of time.
        {
            FrozenCore frozen(ProcessManager::getInstance().childPid());
            c().stopProxy();
            ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("等待停止任务结束...")); }, 3000, 40000))
                << dump().toStdString();
            EXPECT_TRUE(logged(QStringLiteral("停止代理服务失败: 任务超时")));
            EXPECT_TRUE(c().isStopping()) << "the stop waits for its task to end";
        }
        ASSERT_TRUE(driveUntil([&] { return stoppedAndCleared(); })) << dump().toStdString();
        break;
    }
    case StopFailure::stopDuringAFailingRestart:
        // Without a core executable every restart fails.
        ASSERT_TRUE(QFile::rename(corePath, savedCore()));
        killCore();
        ASSERT_TRUE(driveUntil([&] { return c().isAutoRestarting(); })) << dump().toStdString();
        ASSERT_NO_FATAL_FAILURE(stopUntilStopped());
        ASSERT_TRUE(QFile::rename(savedCore(), corePath));
        break;
    }

    EXPECT_EQ(logMessages().filter(QStringLiteral("停止代理服务失败: ")).size(), 1) << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("代理监听器已不在运行，代理服务已停止"))) << dump().toStdString();
    expectEverythingOff();
    expectEveryServiceOff();
    EXPECT_FALSE(c().tunModeEnabled());
    EXPECT_FALSE(serves(port));
    EXPECT_TRUE(snackbarsTitled(QStringLiteral("停止失败")).empty());
    ASSERT_FALSE(snackbarsTitled(QStringLiteral("成功")).empty());
    EXPECT_EQ(snackbarsTitled(QStringLiteral("成功")).back().message, QStringLiteral("代理服务已停止"));
    EXPECT_FALSE(ClashManager::getInstance().heldListenerPorts().has_value());

    clock.advance(c().timings().stopSettle);
    settle();
    EXPECT_FALSE(c().stopInProgress());
    EXPECT_FALSE(c().isStopping());
    if (GetParam() == StopFailure::coreHungWhenTheStopCame) {
        pressStartUntilRunning();
    } else {
        // No core lives now: the power button offers to restart it by hand, and then starts.
        c().startProxy();
        ASSERT_TRUE(driveUntil([&] { return dialogTexts().contains(QStringLiteral("内核未启动")); })) << dump().toStdString();
        ASSERT_TRUE(clickDialogButton(QStringLiteral("手动重启")));
        ASSERT_TRUE(driveUntil([&] { return c().isProxyRunning(); }, 3000, 30000)) << dump().toStdString();
    }
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    EXPECT_TRUE(serves(mixedPort()));
    expectEveryServiceOn(mixedPort());
}

INSTANTIATE_TEST_SUITE_P(ThreeWays, AFailedStop,
                         ::testing::Values(StopFailure::coreKilledDuringTheStop, StopFailure::coreHungWhenTheStopCame,
                                           StopFailure::stopDuringAFailingRestart),
                         [](const auto &info) {
                             switch (info.param) {
                             case StopFailure::coreKilledDuringTheStop:
                                 return std::string("CoreKilledDuringTheStop");
                             case StopFailure::coreHungWhenTheStopCame:
                                 return std::string("CoreHungWhenTheStopCame");
                             case StopFailure::stopDuringAFailingRestart:
                                 return std::string("StopDuringAFailingRestart");
                             }
                             return std::string();
                         });

// A core that refuses to stop still serves: the dashboard says the stop failed and follows the
// running proxy again, its polls and its restarts; the next stop works.
TEST_F(DashboardProxySafetyTest, AFailedStopWhoseListenersStillServeGoesOnFollowingTheProxy) {
    core->setScenario(Json{{"actions", {{"stopListener", {{"reply", "data"}, {"data", false}, {"refuse", true}}}}}});
    startShell();
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    c().stopProxy();
    ASSERT_TRUE(driveUntil([&] { return !snackbarsTitled(QStringLiteral("停止失败")).empty() && queueIdle(); }))
        << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("代理监听器仍在运行，恢复流量和服务状态监控"))) << dump().toStdString();
    EXPECT_FALSE(c().stopInProgress());
    EXPECT_FALSE(c().isStopping());
    EXPECT_TRUE(c().isProxyRunning());
    EXPECT_TRUE(serves(mixedPort()));
    EXPECT_TRUE(ClashManager::getInstance().listenersStarted());
    EXPECT_TRUE(c().hasTrafficTimer());
    EXPECT_TRUE(c().hasServiceStatusTimer());
    EXPECT_FALSE(c().systemProxyEnabled()) << "the stop cleared the system proxy before it failed";
    expectEveryServiceOff();
    EXPECT_EQ(snackbarsTitled(QStringLiteral("停止失败")).back().options.backgroundColor, QColor(0xF4, 0x43, 0x36));
    ASSERT_TRUE(driveUntil([&] { return c().serviceStatusText() == QStringLiteral("连接成功 - 服务运行正常"); }))
        << dump().toStdString();
    showDashboardPage();
    ASSERT_TRUE(untilSnackbarShows(snackbarsTitled(QStringLiteral("停止失败")).back().message));
    saveScreenshot(_root.get(), QStringLiteral("dashboard_stop_failed_still_running"));

    // The restart policy is back: a crash now is restarted, into a core that stops when asked.
    core->setScenario(Json::object());
    killCore();
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("自动重启完成，所有配置已恢复")) && queueIdle(); }))
        << dump().toStdString();
    ASSERT_TRUE(driveUntil([&] { return c().hasServiceStatusTimer(); })) << dump().toStdString();
    c().stopProxy();
    ASSERT_TRUE(driveUntil([&] { return c().proxyStatusText() == QStringLiteral("已停止") && queueIdle(); }))
        << dump().toStdString();
    expectEverythingOff();
}

TEST_F(DashboardProxySafetyTest, TheExitCallbackDoesNotRestartDuringATunSwitch) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    c().toggleTunMode(false);
    ASSERT_TRUE(c().isTunSwitching());
    ClashService::getInstance().onProcessExit();
    settle();
    EXPECT_FALSE(logged(QStringLiteral("检测到libclash-helper进程意外退出，立即触发自动重启检查")));
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("TUN切换完成")) && queueIdle(); })) << dump().toStdString();
    EXPECT_TRUE(taskIdsWithPrefix(QStringLiteral("auto_restart_")).isEmpty());
}

// A successful start clears the count and the cool-down of the restarts before it: a crash right
// after it is restarted, not refused.
TEST_F(DashboardProxySafetyTest, ASuccessfulStartResetsTheRestartCountAndCoolDown) {
    serveMixedPort(true);
    bootCore();
    auto otherProgram = std::make_unique<QTcpServer>();
    ASSERT_TRUE(otherProgram->listen(QHostAddress::LocalHost, static_cast<quint16>(mixedPort())));
    c().startProxy();
    ASSERT_TRUE(driveUntil([&] { return !snackbarsTitled(QStringLiteral("自动重启失败")).empty() && queueIdle(); }, 3000, 30000))
        << dump().toStdString();
    ASSERT_EQ(c().autoRestartCount(), 1);
    otherProgram.reset();
    pressStartUntilRunning();
    EXPECT_EQ(c().autoRestartCount(), 0);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    killCore();
    ASSERT_TRUE(driveUntil([&] { return countLogged(QStringLiteral("检测到服务异常退出，开始自动重启 (尝试 1/3)")) == 2; }))
        << dump().toStdString();
    EXPECT_TRUE(logMessages().filter(QStringLiteral("自动重启冷却中")).isEmpty());
}

// The sync step only ever turns the switch on: a switch showing on stays on whatever the engine's
// record says.
TEST_F(DashboardProxySafetyTest, TheSyncStepNeverTurnsTheSwitchOff) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && !c().sysProxyToggleLock() && queueIdle(); }))
        << dump().toStdString();
    // Another way off than the switch: the engine's record now says off.
    bool cleared = false;
    bool done = false;
    startDetached(QStringLiteral("another way off"), [&]() -> QCoro::Task<void> {
        cleared = co_await ProxyManager::getInstance().clearSystemProxy();
        done = true;
    });
    ASSERT_TRUE(driveUntil([&] { return done; })) << dump().toStdString();
    ASSERT_TRUE(cleared);
    auto polls = [&] { return logMessages().filter(QStringLiteral("状态检查 - 期望运行:true, 实际可用:true")).size(); };
    const auto before = polls();
    ASSERT_TRUE(driveUntil([&] { return polls() >= before + 2; })) << dump().toStdString();
    EXPECT_TRUE(c().systemProxyEnabled());
}

// The traffic card shows what really went through the core.
TEST_F(DashboardProxySafetyTest, TheTrafficPollShowsTheBytesRelayedThroughTheCore) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    // No traffic read is left in flight: the next poll reads the whole relay at once.
    settle(500);
    constexpr std::size_t kUp = 12345;
    constexpr std::size_t kDown = 54321;
    ASSERT_TRUE(relayThrough(static_cast<std::uint16_t>(mixedPort()), kUp, kDown));
    clock.advance(c().timings().trafficPoll);
    ASSERT_TRUE(driveUntil([&] { return c().totalDownload() == ClashManager::formatTraffic(kDown); }, 0))
        << c().totalDownload().toStdString();
    EXPECT_EQ(c().totalUpload(), ClashManager::formatTraffic(kUp));
    EXPECT_EQ(c().uploadSpeed(), ClashManager::formatSpeed(kUp));
    EXPECT_EQ(c().downloadSpeed(), ClashManager::formatSpeed(kDown));
    clock.advance(c().timings().trafficPoll);
    ASSERT_TRUE(driveUntil([&] { return c().downloadSpeed() == ClashManager::formatSpeed(0); }, 0)) << "nothing moves now";
    EXPECT_EQ(c().totalDownload(), ClashManager::formatTraffic(kDown));
}

// ---- the TUN switch ----

TEST_F(DashboardProxySafetyTest, TunClicksWithinTheGuardAreOneTaskAndALaterClickIsTaken) {
    c().onInit();
    ASSERT_TRUE(driveUntil([&] { return !c().isInitializing(); })) << dump().toStdString();
    c().toggleTunMode(true);
    clock.advance(100);
    c().toggleTunMode(true);
    EXPECT_EQ(countLogged(QStringLiteral("TUN模式切换正在进行中，忽略重复点击")), 1);
    ASSERT_TRUE(driveUntil([&] { return logged(QStringLiteral("TUN切换完成")) && queueIdle(); })) << dump().toStdString();
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("tun_mode_")).size(), 1);
    const qint64 ended = loggedAt(QStringLiteral("TUN切换完成"));
    ASSERT_LE(clock.monotonicMs(), ended + 600);
    clock.advance(ended + 600 - clock.monotonicMs());
    c().toggleTunMode(false);
    EXPECT_EQ(countLogged(QStringLiteral("TUN模式切换正在进行中，忽略重复点击")), 1);
    ASSERT_TRUE(driveUntil([&] { return countLogged(QStringLiteral("TUN切换完成")) == 2; })) << dump().toStdString();
    EXPECT_EQ(taskIdsWithPrefix(QStringLiteral("tun_mode_")).size(), 2);
}

class TunSwitchTest : public DashboardProxySafetyTest {
protected:
    // One click on the TUN switch, to the end of its task: the snackbar it showed.
    SnackbarHost::Request clickTunOn() {
        SnackbarHost::clearHistory();
        c().toggleTunMode(true);
        EXPECT_TRUE(driveUntil([&] { return logged(QStringLiteral("TUN切换完成")) && queueIdle(); }, 3000, 30000))
            << dump().toStdString();
        const auto shown = snackbarsTitled(QStringLiteral("TUN模式"));
        EXPECT_EQ(shown.size(), 1u);
        return shown.empty() ? SnackbarHost::Request{} : shown[0];
    }
};

TEST_F(TunSwitchTest, WhileStoppedTheChoiceIsTakenForTheNextStart) {
    c().onInit();
    ASSERT_TRUE(driveUntil([&] { return !c().isInitializing(); })) << dump().toStdString();
    const auto shown = clickTunOn();
    EXPECT_TRUE(c().tunModeEnabled());
    EXPECT_EQ(shown.message, QStringLiteral("TUN模式将在下次启动时生效"));
    EXPECT_FALSE(shown.options.backgroundColor.has_value());
}

TEST_F(TunSwitchTest, ARefusedSwitchWhileRunningKeepsTheSwitchOff) {
    startRunning(true);
    ASSERT_TRUE(driveUntil([&] { return c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    // The core lacks the permission, and there is no window to ask for the password in.
    const auto shown = clickTunOn();
    EXPECT_FALSE(c().tunModeEnabled());
    EXPECT_TRUE(logged(QStringLiteral("TUN模式切换失败，保持原有UI状态")));
    EXPECT_EQ(shown.message, QStringLiteral("无法获取UI上下文，TUN模式切换失败"));
    EXPECT_EQ(shown.options.backgroundColor, QColor(0xF4, 0x43, 0x36));
    EXPECT_TRUE(c().isProxyRunning());
}

TEST_F(DashboardProxySafetyTest, AStartReportingTunTurnsTheTunSwitchOn) {
    c().onInit();
    ASSERT_TRUE(driveUntil([&] { return !c().isInitializing(); })) << dump().toStdString();
    c().toggleTunMode(true);
    ASSERT_TRUE(driveUntil([&] { return c().tunModeEnabled() && queueIdle(); })) << dump().toStdString();
    serveMixedPort(true);
    bootCore();
    pressStartUntilRunning();
    EXPECT_TRUE(logged(QStringLiteral("代理启动任务成功 - 网络就绪: true, TUN: true"))) << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("已同步TUN模式UI状态为启用")));
    EXPECT_TRUE(c().tunModeEnabled());
    EXPECT_TRUE(core->received(QStringLiteral("updateConfig")).back().data["config"]["tun"]["enable"].get<bool>());
}

} // namespace
