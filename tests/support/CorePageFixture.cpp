#include "support/CorePageFixture.h"

#include "core/AppConfigManager.h"
#include "core/ClashManager.h"
#include "core/ClashService.h"
#include "core/PathManager.h"
#include "core/ProcessManager.h"
#include "support/TestNodes.h"
#include "support/VirtualTime.h"

#include <QCoroTask>
#include <QDir>

void CorePageFixture::SetUp() {
    ShellFixture::SetUp();
    ClashService::resetForTests();
    ProcessManager::resetForTests();
    manager().resetForTests();
    ASSERT_TRUE(runOnVirtualTime(clock(), AppConfigManager::getInstance().initialize()));
    AppConfigManager::getInstance().setNodeList(testNodeList());
    core = std::make_unique<CoreStandin>(QDir(rootDir()).filePath(QStringLiteral("core")));
    CoreStandin::installAtCorePath();
}

void CorePageFixture::TearDown() {
    runOnVirtualTime(clock(), service().shutdown(), 6000, 15000);
    ClashService::resetForTests();
    ProcessManager::resetForTests();
    manager().resetForTests();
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
