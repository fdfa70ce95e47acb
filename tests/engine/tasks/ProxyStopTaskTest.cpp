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

TEST_F(ProxyStopTaskTest, ClearsTheSystemProxyThenStopsTheListeners) {
    startProxy();
    auto stop = task(true);
    const TaskResult result = run(stop);

    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("代理服务已停止"));
    EXPECT_EQ((*result.data())["systemProxyCleared"], true);
    EXPECT_TRUE(result.data()->contains("stopTime"));
    EXPECT_EQ(reports, QStringList{QStringLiteral("true: 代理服务已停止")});
    EXPECT_TRUE(clearedSystemProxy());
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
    makeServiceFail(services[1]);
    startProxy();
    const TaskResult set = run(std::make_shared<SystemProxyToggleTask>(QStringLiteral("sys_proxy_1"), true, 7890, 7891,
                                                                        [](bool, const QString &, bool) {}));
    ASSERT_FALSE(set.succeeded());
    healServices();

    // The dashboard's switch shows the proxy off after the failed set, so it does not ask for a clear.
    const qsizetype before = networksetupCalls().size();
    const TaskResult result = run(task(false));
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ((*result.data())["systemProxyCleared"], true);
    EXPECT_TRUE(networksetupCalls().mid(before).contains(
        QStringList{QStringLiteral("-setwebproxystate"), services[0], QStringLiteral("off")}));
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
