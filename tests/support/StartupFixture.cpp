#include "support/StartupFixture.h"

#include "desktop/AppWindowExtManager.h"
#include "desktop/TrayManagerWrapper.h"
#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"
#include "support/CoreTimings.h"

#include <QDir>
#include <QFileInfo>

void StartupFixture::SetUp() {
    TestEnvironment::SetUp();
    ShutdownFlag::resetForTests();
    _host = std::make_unique<FakeHost>();
    _standins = std::make_unique<MacStandins>(QDir(rootDir()).filePath(QStringLiteral("standins")));
    PathManager::getInstance().initialize();
    _core = std::make_unique<CoreStandin>(QDir(rootDir()).filePath(QStringLiteral("core")));
    CoreStandin::installAtCorePath();
    resetEngine();
    useShortCoreTimings(1500, 5000);
}

void StartupFixture::TearDown() {
    ClashService::resetForTests();
    ProcessManager::resetForTests();
    resetEngine();
    _host.reset();
    _core.reset();
    _standins.reset();
    ShutdownFlag::resetForTests();
    TestEnvironment::TearDown();
}

void StartupFixture::resetEngine() {
    ProxyManager::resetForTests();
    TrayManagerWrapper::resetForTests();
    AppWindowExtManager::resetForTests();
    AppConfigManager::resetForTests();
    PasswordManager::getInstance().resetForTests();
    ServiceTaskManager::getInstance().resetForTests();
    ClashManager::getInstance().resetForTests();
}

bool StartupFixture::coreStopped() {
    return ProcessManager::getInstance().childPid() == 0 && !QFileInfo::exists(ProcessManager::getInstance().pidFilePath());
}
