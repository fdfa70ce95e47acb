#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/tasks/ProxyStopTask.h"
#include "engine/tasks/SystemProxyToggleTask.h"
#include "engine/tasks/TaskTimings.h"
#include "support/EngineFixture.h"
#include "support/EventWait.h"

#include <gtest/gtest.h>

namespace {

class ProxyStopTaskTest : public EngineFixture {
protected:
    std::shared_ptr<ProxyStopTask> task(bool clearSystemProxy) {
        return std::make_shared<ProxyStopTask>(ServiceTask::newId(QString::fromUtf8(ProxyStopTask::kIdPrefix)),
                                               clearSystemProxy, [this](bool success, const QString &message) {
                                                   reports << (success ? QStringLiteral("true: ") : QStringLiteral("false: ")) + message;
                                               });
    }
    bool clearedSystemProxy() const {
        return networksetupCalls().contains(
            QStringList{QStringLiteral("-setwebproxystate"), QStringLiteral("Wi-Fi"), QStringLiteral("off")});
    }
    QStringList reports;
};

// The stop gives back what the start changed: the user's own proxy on one service, the automatic
// proxy on another, and a bypass list of the user's own survive a start and a stop.
TEST_F(ProxyStopTaskTest, ClearsTheSystemProxyThenStopsTheListeners) {
    const QString wifi = QStringLiteral("Wi-Fi");
    const QString lan = QStringLiteral("USB 10/100/1000 LAN");
    const auto ask = [](const QStringList &arguments) { return MacStandins::ask(QStringLiteral("networksetup"), arguments); };
    ask({QStringLiteral("-setwebproxy"), wifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    ask({QStringLiteral("-setproxybypassdomains"), wifi, QStringLiteral("intranet.example"), QStringLiteral("*.corp")});
    ask({QStringLiteral("-setautoproxystate"), lan, QStringLiteral("on")});
    const QString userProxy = ask({QStringLiteral("-getwebproxy"), wifi});
    startProxy();
    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().setSystemProxy(7890, 7890)));
    auto stop = task(true);
    const TaskResult result = run(stop);

    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("代理服务已停止"));
    EXPECT_EQ((*result.data())["systemProxyCleared"], true);
    EXPECT_TRUE(result.data()->contains("stopTime"));
    EXPECT_EQ(reports, QStringList{QStringLiteral("true: 代理服务已停止")});
    EXPECT_EQ(ask({QStringLiteral("-getwebproxy"), wifi}), userProxy);
    EXPECT_EQ(ask({QStringLiteral("-getproxybypassdomains"), wifi}), QStringLiteral("intranet.example\n*.corp"));
    EXPECT_EQ(ask({QStringLiteral("-getautoproxyurl"), lan}), QStringLiteral("URL: (null)\nEnabled: Yes"));
    EXPECT_EQ(proxySwitches(lan), QStringList(3, QStringLiteral("Enabled: No")));
    EXPECT_EQ(core->methods().count(QStringLiteral("stopListener")), 1);
    EXPECT_FALSE(manager().listenersStarted());
    EXPECT_EQ(stop->pauses(), std::vector<qint64>{TaskTimings::current().stopSettle});
}

TEST_F(ProxyStopTaskTest, LeavesAnUnsetSystemProxyAloneWhenNotAsked) {
    startProxy();
    const TaskResult result = run(task(false));
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ((*result.data())["systemProxyCleared"], false);
    EXPECT_TRUE(networksetupCalls().isEmpty());
}

TEST_F(ProxyStopTaskTest, ClearsASystemProxyThatIsStillSetWhateverTheSwitchShowed) {
    startProxy();
    ASSERT_TRUE(waitForTask(ProxyManager::getInstance().setSystemProxy(7890, 7890)));
    const TaskResult result = run(task(false));
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ((*result.data())["systemProxyCleared"], true);
    EXPECT_TRUE(clearedSystemProxy());
    EXPECT_FALSE(ProxyManager::getInstance().enabled());
}

TEST_F(ProxyStopTaskTest, AfterASetThatFailedOnOneServiceTheStopLeavesEveryServiceOff) {
    const QStringList services{QStringLiteral("Wi-Fi"), QStringLiteral("USB 10/100/1000 LAN")};
    // The tool refuses one run of the second service: the first is set by then, and the set fails.
    refuseRun(QStringLiteral("-setsocksfirewallproxy"), services[1]);
    startProxy();
    const TaskResult set = run(std::make_shared<SystemProxyToggleTask>(QStringLiteral("sys_proxy_1"), true, 7890, 7891,
                                                                        [](bool, const QString &, bool) {}));
    ASSERT_FALSE(set.succeeded());
    healServices();

    // The dashboard's switch shows the proxy off after the failed set, so it does not ask for a clear.
    const TaskResult result = run(task(false));
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ((*result.data())["systemProxyCleared"], true);
    const QStringList off(3, QStringLiteral("Enabled: No"));
    for (const QString &service : services)
        EXPECT_EQ(proxySwitches(service), off) << service.toStdString();
    EXPECT_FALSE(ProxyManager::getInstance().setTriedSinceClear());
}

TEST_F(ProxyStopTaskTest, AFailedSystemProxyClearDoesNotKeepTheListenersRunning) {
    makeServiceFail(QStringLiteral("Wi-Fi"));
    startProxy();
    const TaskResult result = run(task(true));
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(core->methods().count(QStringLiteral("stopListener")), 1);
    // What the clear did, not what was asked: the service left pointing at the core is named.
    EXPECT_EQ((*result.data())["systemProxyCleared"], false);
    EXPECT_EQ((*result.data())["systemProxyUncleared"], Json::array({"Wi-Fi"}));
}

TEST_F(ProxyStopTaskTest, ListenersThatWillNotStopAreReported) {
    core->setScenario({{"actions", {{"stopListener", {{"reply", "data"}, {"data", false}}}}}});
    startProxy();
    const TaskResult result = run(task(true));
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("停止Clash核心失败: ") + manager().lastError());
    EXPECT_FALSE(manager().lastError().isEmpty());
    EXPECT_EQ(reports, QStringList{QStringLiteral("false: ") + *result.message()});
}

} // namespace
