#include "support/CoreFixture.h"
#include "support/EventWait.h"

#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "foundation/PathManager.h"
#include "settings/AppConfigManager.h"

#include <QCoroTask>
#include <QDir>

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
