#include "support/CorePageFixture.h"

#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"
#include "settings/AppConfigManager.h"
#include "support/TestNodes.h"
#include "support/VirtualTime.h"

#include <QCoroTask>
#include <QDir>

namespace {
// The engine the pages drive through its singletons, fresh: a test starts from the same state
// whether it runs alone or after others in one process.
void resetEngine() {
    ShutdownFlag::resetForTests();
    ServiceTaskManager::getInstance().resetForTests();
    ProxyManager::resetForTests();
    ClashService::resetForTests();
    ProcessManager::resetForTests();
    ClashManager::getInstance().resetForTests();
}
} // namespace

void CorePageFixture::SetUp() {
    ShellFixture::SetUp();
    resetEngine();
    ASSERT_TRUE(runOnVirtualTime(clock(), AppConfigManager::getInstance().initialize()));
    // The stand-in core really listens on the mixed port once a profile reaches it while it
    // listens: not on the default one, which tests running side by side would all share.
    AppConfigModel settings = AppConfigManager::getInstance().config();
    settings.mixedPort = freeLoopbackPort();
    ASSERT_TRUE(runOnVirtualTime(clock(), AppConfigManager::getInstance().updateConfig(settings)));
    AppConfigManager::getInstance().setNodeList(testNodeList());
    core = std::make_unique<CoreStandin>(QDir(rootDir()).filePath(QStringLiteral("core")));
    CoreStandin::installAtCorePath();
}

void CorePageFixture::TearDown() {
    // As at a quit: tasks a page's controller queued are abandoned or cancelled and end here,
    // not in the next test.
    runOnVirtualTime(clock(), ServiceTaskManager::getInstance().shutdown(), ServiceTaskManager::kShutdownWaitMs, 15000);
    runOnVirtualTime(clock(), service().shutdown(), 6000, 15000);
    resetEngine();
    core.reset();
    ShellFixture::TearDown();
}

ClashService &CorePageFixture::service() {
    return ClashService::getInstance();
}

ClashManager &CorePageFixture::manager() {
    return ClashManager::getInstance();
}

void CorePageFixture::startCore(const nlohmann::ordered_json &scenario, bool listening) {
    core->setScenario(scenario);
    const bool started = runOnVirtualTime(clock(), service().startup(PathManager::getInstance().mihomoPath(), 3));
    ASSERT_TRUE(started);
    if (listening)
        ASSERT_TRUE(runOnVirtualTime(clock(), manager().startClash()));
}
