#include "support/CoreFixture.h"
#include "support/EventWait.h"

#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "foundation/PathManager.h"
#include "settings/AppConfigManager.h"

#include <QCoroTask>
#include <QDir>
#include <QHostAddress>
#include <QTcpServer>

#include <random>

int CoreFixture::freeLoopbackPort() {
    // Below the kernel's ephemeral range (32768 and up): a port from that range may meanwhile
    // become the source port of any connection on the machine, and the core could not bind it.
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port)))
            return port;
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void CoreFixture::SetUp() {
    TestEnvironment::SetUp();
    PathManager::getInstance().initialize();
    ClashService::resetForTests();
    ProcessManager::resetForTests();
    manager().resetForTests();
    auto &clash = manager().timings();
    clash.tunStopPauseMs = 10;
    clash.tunStartPauseMs = 10;
    clash.tunRetryUnitMs = 10;
    clash.listenerReleaseMs = 10;
    ASSERT_TRUE(waitForTask(store().initialize()));
    // The stand-in core really listens on the mixed port; tests running side by side each need their own.
    ASSERT_TRUE(saveSettings([](AppConfigModel &settings) { settings.mixedPort = freeLoopbackPort(); }));
    store().setNodeList(testNodeList());
    core = std::make_unique<CoreStandin>(QDir(rootDir()).filePath(QStringLiteral("core")));
    CoreStandin::installAtCorePath();
    tools = std::make_unique<MacStandins>(QDir(rootDir()).filePath(QStringLiteral("tools")), _sudoPassword);
}

void CoreFixture::TearDown() {
    waitForTask(ClashService::getInstance().shutdown());
    ClashService::resetForTests();
    ProcessManager::resetForTests();
    manager().resetForTests();
    tools.reset();
    core.reset();
    TestEnvironment::TearDown();
}

AppConfigManager &CoreFixture::store() {
    return AppConfigManager::getInstance();
}

bool CoreFixture::saveSettings(const std::function<void(AppConfigModel &)> &edit) {
    AppConfigModel settings = store().config();
    edit(settings);
    return waitForTask(store().updateConfig(settings));
}

ClashManager &CoreFixture::manager() {
    return ClashManager::getInstance();
}

void CoreFixture::startCore() {
    ASSERT_TRUE(waitForTask(ClashService::getInstance().startup(PathManager::getInstance().mihomoPath(), 3)));
}
