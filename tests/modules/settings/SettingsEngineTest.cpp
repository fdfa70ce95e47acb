#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "modules/settings/controllers/SettingsController.h"
#include "network/ApiService.h"
#include "routes/DependencyContainer.h"
#include "settings/PasswordManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/DashboardFixture.h"
#include "support/EventWait.h"
#include "support/ProxyClients.h"
#include "support/Screenshot.h"
#include "support/VirtualTime.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <csignal>
#include <signal.h>

namespace {

// The settings tab against a running proxy: the stand-in core, the networksetup stand-in and the
// dashboard controller that owns the proxy.
class SettingsEngineTest : public DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        DependencyContainer::instance().clear();
        // The dashboard is the fixture's; the container only borrows it.
        DependencyContainer::instance().put<DashboardController>(
            std::shared_ptr<DashboardController>(dashboard.get(), [](DashboardController *) {}),
            DependencyContainer::Lifetime::permanent);
    }
    void TearDown() override {
        DependencyContainer::instance().clear();
        DashboardFixture::TearDown();
    }

    // Every configuration load or listener start the core was asked for.
    int coreUpdates() const {
        return static_cast<int>(core->received(QStringLiteral("updateConfig")).size() +
                                core->received(QStringLiteral("startListener")).size());
    }
};

TEST_F(SettingsEngineTest, SigningOutStopsTheProxyAndClearsTheSystemProxyFirst) {
    startRunning();
    ASSERT_TRUE(ClashManager::getInstance().listenersStarted());
    ASSERT_TRUE(driveUntil([&] { return dashboard->systemProxyEnabled(); })) << logMessages().join('\n').toStdString();
    ASSERT_FALSE(proxyStates().filter(QStringLiteral(" on")).isEmpty()) << proxyStates().join(", ").toStdString();
    SharedPreferencesUtil &prefs = SharedPreferencesUtil::instance();
    // The administrator password belongs to the machine, not the account: it stays.
    const auto adminPassword = runOnVirtualTime(clock, PasswordManager::getInstance().getPassword());

    SettingsController settings;
    bool done = false;
    startDetached(QStringLiteral("sign out"), [&]() -> QCoro::Task<void> {
        co_await settings.signOut();
        done = true;
    });
    ASSERT_TRUE(driveUntil([&] { return done; }, 3000, 30000)) << logMessages().join('\n').toStdString();

    EXPECT_FALSE(ClashManager::getInstance().listenersStarted());
    EXPECT_FALSE(dashboard->isProxyRunning());
    for (const QString &state : proxyStates())
        EXPECT_TRUE(state.endsWith(QStringLiteral(" off"))) << state.toStdString();
    EXPECT_FALSE(AppConfigManager::getInstance().isLoggedIn());
    EXPECT_FALSE(runOnVirtualTime(clock, prefs.getString(SharedPreferencesUtil::kToken)).has_value());
    EXPECT_EQ(dashboard->userEmail.get(), QString());
    EXPECT_FALSE(dashboard->userInfo.get().has_value());
    EXPECT_EQ(runOnVirtualTime(clock, PasswordManager::getInstance().getPassword()), adminPassword);
}

TEST_F(SettingsEngineTest, APortSavedWhileTheProxyRunsReachesOnlyTheSettingsFile) {
    startRunning();
    // The delayed switch-on of the system proxy comes first, so that what follows is only the save.
    ASSERT_TRUE(driveUntil([&] { return dashboard->systemProxyEnabled(); })) << logMessages().join('\n').toStdString();
    settle(100);
    const int updatesBefore = coreUpdates();
    const auto networksetupBefore = networksetupCalls().size();
    SettingsController settings;
    runOnVirtualTime(clock, settings.loadSettings());
    settings.mixedPortText.set(QStringLiteral("23456"));
    runOnVirtualTime(clock, settings.saveSettings());
    settle(100);
    EXPECT_EQ(AppConfigManager::getInstance().config().mixedPort, 23456);
    EXPECT_EQ(coreUpdates(), updatesBefore);
    EXPECT_EQ(networksetupCalls().size(), networksetupBefore);
}

// How a running proxy comes to end stopped without a stop.
enum class EndWithoutStop { restartFailed, restartRefusedInTheCoolDown };

class AfterEndingStopped : public SettingsEngineTest, public ::testing::WithParamInterface<EndWithoutStop> {};

// Once the proxy has ended stopped nothing holds its ports: a save takes effect at once, and the
// port it ran on is probed like any other (another program may have taken it since).
TEST_P(AfterEndingStopped, TheSettingsPageNoLongerKeepsTheProxysPorts) {
    startShell();
    startRunning();
    ASSERT_TRUE(driveUntil([&] { return dashboard->systemProxyEnabled(); })) << logMessages().join('\n').toStdString();
    const int held = static_cast<int>(AppConfigManager::getInstance().config().mixedPort.value());
    SettingsController settings;
    runOnVirtualTime(clock, settings.loadSettings());
    QTcpServer spare;
    ASSERT_TRUE(spare.listen(QHostAddress::LocalHost, 0));
    const int other = spare.serverPort();
    spare.close();
    settings.mixedPortText.set(QString::number(other));
    runOnVirtualTime(clock, settings.saveSettings());
    ASSERT_EQ(snackbars().back().message, QStringLiteral("设置已保存，将在下次启动代理时生效"));

    auto killCore = [] { ::kill(static_cast<pid_t>(ProcessManager::getInstance().childPid()), SIGKILL); };
    if (GetParam() == EndWithoutStop::restartFailed) {
        ASSERT_TRUE(QFile::remove(PathManager::getInstance().getClashCorePath()));
        killCore();
    } else {
        killCore();
        ASSERT_TRUE(driveUntil([&] { return logMessages().contains(QStringLiteral("自动重启完成，所有配置已恢复")); }))
            << logMessages().join('\n').toStdString();
        ASSERT_TRUE(driveUntil([&] { return dashboard->hasServiceStatusTimer(); })) << logMessages().join('\n').toStdString();
        killCore();
    }
    ASSERT_TRUE(driveUntil([&] {
        return !dashboard->isProxyRunning() && ServiceTaskManager::getInstance().getRunningTasks().empty();
    }, 3000, 30000)) << logMessages().join('\n').toStdString();
    EXPECT_EQ(dashboard->proxyStatusText(), QStringLiteral("启动失败"));

    settings.logLevel.set(QStringLiteral("debug"));
    runOnVirtualTime(clock, settings.saveSettings());
    EXPECT_EQ(snackbars().back().message, QStringLiteral("设置已保存"));

    QTcpServer otherProgram;
    ASSERT_TRUE(otherProgram.listen(QHostAddress::LocalHost, static_cast<quint16>(held)));
    settings.mixedPortText.set(QString::number(held));
    runOnVirtualTime(clock, settings.saveSettings());
    EXPECT_EQ(snackbars().back().message, QStringLiteral("端口 %1 已被其他程序占用，请换一个端口").arg(held));
    EXPECT_EQ(AppConfigManager::getInstance().config().mixedPort, other);
}

INSTANTIATE_TEST_SUITE_P(BothWays, AfterEndingStopped,
                         ::testing::Values(EndWithoutStop::restartFailed, EndWithoutStop::restartRefusedInTheCoolDown),
                         [](const auto &info) {
                             return std::string(info.param == EndWithoutStop::restartFailed ? "RestartFailed"
                                                                                            : "RestartRefusedInTheCoolDown");
                         });

// What may bring the proxy up while the user signs out.
enum class UnderWay { start, restart };

class SigningOutWhile : public SettingsEngineTest, public ::testing::WithParamInterface<UnderWay> {};

// A start or restart under way is waited for and stopped: the proxy does not come back for the
// account that has signed out.
TEST_P(SigningOutWhile, ItRunsLeavesNothingRunning) {
    SettingsController settings;
    bool done = false;
    auto signOut = [&] {
        startDetached(QStringLiteral("sign out"), [&]() -> QCoro::Task<void> {
            co_await settings.signOut();
            done = true;
        });
    };
    QObject hooks;
    if (GetParam() == UnderWay::start) {
        serveMixedPort(true);
        bootCore();
        dashboard->onInit();
        ASSERT_TRUE(driveUntil([&] { return !dashboard->isInitializing(); })) << logMessages().join('\n').toStdString();
        // Once the start task is queued: the listeners are not up yet.
        dashboard->logs.subscribe(&hooks, [&, armed = true]() mutable {
            if (armed && dashboard->logs().last().endsWith(QStringLiteral("开始执行代理启动任务..."))) {
                armed = false;
                QMetaObject::invokeMethod(&hooks, signOut, Qt::QueuedConnection);
            }
        });
        dashboard->startProxy();
    } else {
        startRunning();
        ASSERT_TRUE(driveUntil([&] { return dashboard->systemProxyEnabled(); })) << logMessages().join('\n').toStdString();
        ::kill(static_cast<pid_t>(ProcessManager::getInstance().childPid()), SIGKILL);
        ASSERT_TRUE(driveUntil([&] { return dashboard->isAutoRestarting(); })) << logMessages().join('\n').toStdString();
        ASSERT_FALSE(ClashManager::getInstance().listenersStarted()) << "a restart under way has its listeners down";
        signOut();
    }
    ASSERT_TRUE(driveUntil([&] { return done; }, 3000, 30000)) << logMessages().join('\n').toStdString();
    ASSERT_TRUE(driveUntil([&] {
        return ServiceTaskManager::getInstance().getRunningTasks().empty() && !dashboard->isStopping();
    })) << logMessages().join('\n').toStdString();
    settle(100);
    EXPECT_FALSE(AppConfigManager::getInstance().isLoggedIn());
    EXPECT_FALSE(dashboard->isProxyRunning());
    EXPECT_FALSE(ClashManager::getInstance().listenersStarted());
    for (const QString &state : proxyStates())
        EXPECT_TRUE(state.endsWith(QStringLiteral(" off"))) << state.toStdString();
    const auto port = static_cast<std::uint16_t>(AppConfigManager::getInstance().config().mixedPort.value());
    EXPECT_FALSE(TestSocket::connectTo(port).valid()) << "nothing serves on the proxy's port";
}

INSTANTIATE_TEST_SUITE_P(UnderWay, SigningOutWhile, ::testing::Values(UnderWay::start, UnderWay::restart),
                         [](const auto &info) { return std::string(info.param == UnderWay::start ? "Starting" : "Restarting"); });

// The saved snackbar tells a user whose proxy runs that the port waits for the next start.
TEST_F(SettingsEngineTest, ASaveWhileTheProxyRunsSaysItTakesEffectAtTheNextStart) {
    startShell();
    startRunning();
    ASSERT_TRUE(driveUntil([&] { return dashboard->systemProxyEnabled(); })) << logMessages().join('\n').toStdString();
    SettingsController settings;
    runOnVirtualTime(clock, settings.loadSettings());
    settings.logLevel.set(QStringLiteral("debug"));
    runOnVirtualTime(clock, settings.saveSettings());
    ASSERT_FALSE(snackbars().empty());
    EXPECT_EQ(snackbars().back().title, QStringLiteral("成功"));
    EXPECT_EQ(snackbars().back().message, QStringLiteral("设置已保存，将在下次启动代理时生效"));
    ASSERT_TRUE(untilSnackbarShows(snackbars().back().message));
    saveScreenshot(_root.get(), QStringLiteral("settings_saved_while_running"));

    ASSERT_NO_FATAL_FAILURE(stopAndSettle());
    runOnVirtualTime(clock, settings.saveSettings());
    EXPECT_EQ(snackbars().back().message, QStringLiteral("设置已保存"));
}

// A mixed port the core could not bind is refused before it reaches the file: one another program
// holds, and the controller's own; the port the running core holds is no such port.
TEST_F(SettingsEngineTest, AMixedPortThatIsTakenIsRefusedUnlessTheRunningCoreHoldsIt) {
    startShell();
    startRunning();
    ASSERT_TRUE(driveUntil([&] { return dashboard->systemProxyEnabled(); })) << logMessages().join('\n').toStdString();
    const int running = static_cast<int>(AppConfigManager::getInstance().config().mixedPort.value());
    QTcpServer otherProgram;
    ASSERT_TRUE(otherProgram.listen(QHostAddress::LocalHost, 0));
    const int taken = otherProgram.serverPort();
    const int controller =
        AppConfigManager::getInstance().config().externalController.value_or(QString()).section(QLatin1Char(':'), -1).toInt();
    ASSERT_GT(controller, 0);

    SettingsController settings;
    runOnVirtualTime(clock, settings.loadSettings());
    struct Case {
        int port;
        QString refusal; // empty: saved
    };
    const std::vector<Case> cases = {
        {taken, QStringLiteral("端口 %1 已被其他程序占用，请换一个端口").arg(taken)},
        {controller, QStringLiteral("端口 %1 已被控制器使用，请换一个端口").arg(controller)},
        {running, QString()},
    };
    // The running core's port comes back after a free one was saved in between.
    ASSERT_TRUE(saveSettings([](AppConfigModel &config) { config.mixedPort = 1; }));
    for (const Case &row : cases) {
        SnackbarHost::clearHistory();
        const auto before = AppConfigManager::getInstance().config().mixedPort;
        settings.mixedPortText.set(QString::number(row.port));
        runOnVirtualTime(clock, settings.saveSettings());
        ASSERT_FALSE(snackbars().empty()) << row.port;
        if (row.refusal.isEmpty()) {
            EXPECT_EQ(snackbars().back().title, QStringLiteral("成功")) << row.port;
            EXPECT_EQ(AppConfigManager::getInstance().config().mixedPort, row.port);
        } else {
            EXPECT_EQ(snackbars().back().title, QStringLiteral("错误")) << row.port;
            EXPECT_EQ(snackbars().back().message, row.refusal);
            EXPECT_EQ(AppConfigManager::getInstance().config().mixedPort, before) << "the file stays as it was";
            ASSERT_TRUE(untilSnackbarShows(row.refusal));
            saveScreenshot(_root.get(), QStringLiteral("settings_port_refused_%1").arg(&row - cases.data()));
        }
    }
}

} // namespace
