#include "support/EngineFixture.h"
#include "support/EventWait.h"

#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "engine/tasks/TaskTimings.h"
#include "foundation/PathManager.h"
#include "settings/AppConfigManager.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>

const QString EngineFixture::kSudoPassword = QStringLiteral("adm'in \"$pw");

EngineFixture::EngineFixture() : CoreFixture(kSudoPassword) {}

void EngineFixture::SetUp() {
    CoreFixture::SetUp();
    manager().timings().streamSinkPauseMs = 10;
    TaskTimings::resetForTests();
    auto &tasks = TaskTimings::current();
    tasks.startRetryUnit = 11;
    tasks.startReinitPause = 12;
    tasks.startSettle = 13;
    tasks.startPollInterval = 14;
    tasks.stopSettle = 15;
    tasks.restartBeforeUnit = 16;
    tasks.restartAfterUnit = 17;
    tasks.restartShutdownPause = 18;
    tasks.restartInitPause = 19;
    tasks.restartSettle = 20;
    tasks.restartPollInterval = 21;
    tasks.restartModePause = 22;
    ServiceTaskManager::getInstance().resetForTests();
    ProxyManager::resetForTests();
}

void EngineFixture::TearDown() {
    ServiceTaskManager::getInstance().resetForTests();
    CoreFixture::TearDown();
    TaskTimings::resetForTests();
    ProxyManager::resetForTests();
}

void EngineFixture::startProxy() {
    startCore();
    ASSERT_TRUE(waitForTask(manager().updateConfig(false, false)));
    ASSERT_TRUE(waitForTask(manager().startClash()));
}

void EngineFixture::serveMixedPort(bool serving) {
    core->keepMixedPortClosed(!serving);
}

TaskResult EngineFixture::run(std::shared_ptr<ServiceTask> task) {
    return waitForTask(ServiceTaskManager::getInstance().addTask(std::move(task)));
}

QString EngineFixture::networksetupState() const {
    // MacStandins keeps the stand-ins' state in "standin-state" under its folder.
    return QDir(rootDir()).filePath(QStringLiteral("tools/standin-state/networksetup"));
}

QList<QStringList> EngineFixture::networksetupCalls() const {
    QList<QStringList> calls;
    for (const StandinCall &call : tools->callsOf(QStringLiteral("networksetup")))
        calls << call.arguments;
    return calls;
}

void EngineFixture::makeServiceFail(const QString &service) const {
    QDir().mkpath(networksetupState());
    QFile file(QDir(networksetupState()).filePath(QStringLiteral("failing")));
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write((service + QLatin1Char('\n')).toUtf8());
}

void EngineFixture::refuseRun(const QString &option, const QString &service) const {
    QDir().mkpath(networksetupState());
    QFile file(QDir(networksetupState()).filePath(QStringLiteral("error-status-0")));
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write((option + QLatin1Char('\t') + service + QLatin1Char('\n')).toUtf8());
}

void EngineFixture::healServices() const {
    QFile::remove(QDir(networksetupState()).filePath(QStringLiteral("failing")));
    QFile::remove(QDir(networksetupState()).filePath(QStringLiteral("error-status-0")));
}

QStringList EngineFixture::proxySwitches(const QString &service) {
    QStringList switches;
    for (const char *option : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"})
        switches << MacStandins::ask(QStringLiteral("networksetup"), {QString::fromLatin1(option), service}).section(QLatin1Char('\n'), 0, 0);
    return switches;
}

void EngineFixture::plantModifiedShippedCore() {
    const QString app = QDir(rootDir()).filePath(QStringLiteral("app"));
    const QString asset = QDir(app).filePath(QStringLiteral("assets/help/libclash-helper"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(asset).absolutePath()));
    QFile modified(asset);
    ASSERT_TRUE(modified.open(QIODevice::WriteOnly));
    modified.write("#!/bin/sh\necho not the shipped core\n");
    modified.close();
    PathManager::getInstance().setAssetsRoot(app);
}
