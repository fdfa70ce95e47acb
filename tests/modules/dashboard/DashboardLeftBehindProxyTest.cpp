// What a killed run left on the machine's network services and the start-up could not give back:
// the dashboard says so from its first screen, and the switch-off finishes the work. Against the
// real engine (the stand-in core, the networksetup stand-in, the task queue) on the virtual clock,
// with the real dashboard page offscreen.

#include "desktop/proxy/ProxyManager.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "support/DashboardFixture.h"
#include "support/QtPrinters.h"
#include "support/Screenshot.h"
#include "support/StandinJournal.h"
#include "support/VirtualTime.h"

#include <QColor>
#include <QFile>

#include <gtest/gtest.h>

namespace {

const QString kWifi = QStringLiteral("Wi-Fi");
const QString kLan = QStringLiteral("USB 10/100/1000 LAN");
const QString kWarning = QStringLiteral("代理服务已停止，但以下网络服务的系统代理未能关闭: Wi-Fi");

QString webProxyOf(const QString &service) {
    return MacStandins::ask(QStringLiteral("networksetup"), {QStringLiteral("-getwebproxy"), service});
}

class DashboardLeftBehindProxyTest : public DashboardFixture {
protected:
    DashboardController &c() { return *dashboard; }
    bool queueIdle() { return ServiceTaskManager::getInstance().getRunningTasks().empty(); }

    // A run that set the system proxy over the user's own web proxy on Wi-Fi and was killed: its
    // record and the services pointing at its port are all that is left of it.
    void killedRunLeftTheProxySet() {
        MacStandins::ask(QStringLiteral("networksetup"),
                         {QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
        _usersWifi = webProxyOf(kWifi);
        const int port = static_cast<int>(store().config().mixedPort.value());
        ASSERT_TRUE(runOnVirtualTime(clock, ProxyManager::getInstance().setSystemProxy(port, port)));
        ProxyManager::resetForTests();
        ASSERT_TRUE(QFile::exists(ProxyManager::recordPath()));
    }
    // The start-up's restore with Wi-Fi refusing every run: the LAN is given back, Wi-Fi is not.
    void startUpRestoreFailsOnWifi() {
        makeServiceFail(kWifi);
        EXPECT_FALSE(runOnVirtualTime(clock, ProxyManager::getInstance().restoreLeftBehind()));
        healServices();
        ASSERT_TRUE(webProxyOf(kWifi).startsWith(QStringLiteral("Enabled: Yes\nServer: 127.0.0.1")))
            << "Wi-Fi still points at the killed run's port";
        ASSERT_TRUE(proxySwitches(kLan).filter(QStringLiteral("Enabled: Yes")).isEmpty());
    }
    void initDashboard() {
        bootCore();
        showDashboardPage();
        dashboard->onInit();
        ASSERT_TRUE(driveUntil([&] { return !c().isInitializing(); })) << dump().toStdString();
    }

    QString _usersWifi;
};

TEST_F(DashboardLeftBehindProxyTest, AFailedRestoreAtStartUpIsShownAndTheSwitchOffFinishesIt) {
    ASSERT_NO_FATAL_FAILURE(killedRunLeftTheProxySet());
    ASSERT_NO_FATAL_FAILURE(startUpRestoreFailsOnWifi());
    ASSERT_NO_FATAL_FAILURE(initDashboard());

    EXPECT_FALSE(c().isProxyRunning());
    EXPECT_TRUE(c().systemProxyEnabled()) << "the switch shows what the machine still does";
    EXPECT_TRUE(logged(kWarning)) << dump().toStdString();
    const auto warned = snackbarsTitled(QStringLiteral("系统代理"));
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned.back().message, kWarning);
    EXPECT_EQ(warned.back().options.backgroundColor, QColor(0xFF, 0x98, 0x00));
    ASSERT_TRUE(untilSnackbarShows(kWarning));
    saveScreenshot(_root.get(), QStringLiteral("dashboard_startup_restore_failed"));

    // The switch-off while stopped is real work: Wi-Fi gets the user's own proxy back.
    ASSERT_TRUE(driveUntil([&] { return !c().sysProxyToggleLock(); }));
    c().toggleSystemProxy(false);
    ASSERT_TRUE(driveUntil([&] { return !c().systemProxyEnabled() && queueIdle(); })) << dump().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("系统代理切换成功，更新UI状态为: 禁用"))) << dump().toStdString();
    EXPECT_EQ(webProxyOf(kWifi), _usersWifi);
    EXPECT_FALSE(QFile::exists(ProxyManager::recordPath()));
    EXPECT_FALSE(ProxyManager::getInstance().leftBehindUncleared());
}

// A restore that gave everything back leaves the first screen as it always was.
TEST_F(DashboardLeftBehindProxyTest, ARestoreThatFinishedShowsNothing) {
    ASSERT_NO_FATAL_FAILURE(killedRunLeftTheProxySet());
    EXPECT_TRUE(runOnVirtualTime(clock, ProxyManager::getInstance().restoreLeftBehind()));
    ASSERT_NO_FATAL_FAILURE(initDashboard());
    EXPECT_FALSE(c().systemProxyEnabled());
    EXPECT_TRUE(snackbarsTitled(QStringLiteral("系统代理")).empty());
    EXPECT_EQ(webProxyOf(kWifi), _usersWifi);
}

} // namespace
