#include "support/EngineFixture.h"

#include "core/AppConfigManager.h"
#include "core/ClashManager.h"
#include "core/ClashService.h"
#include "core/PathManager.h"
#include "core/ProcessManager.h"
#include "core/service_tasks/ServiceTaskManager.h"
#include "core/service_tasks/TaskTimings.h"
#include "models/NodeModel.h"
#include "utils/ProxyManager.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QHostAddress>

const QString EngineFixture::kSudoPassword = QStringLiteral("adm'in \"$pw");

void EngineFixture::SetUp() {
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
    clash.streamSinkPauseMs = 10;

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

    ASSERT_TRUE(QCoro::waitFor(store().initialize()));
    store().setNodeList({node(1, QStringLiteral("香港 01")), node(2, QStringLiteral("日本 02")),
                         node(3, QStringLiteral("美国 03"))});
    core = std::make_unique<CoreStandin>(QDir(rootDir()).filePath(QStringLiteral("core")));
    CoreStandin::installAtCorePath();
    tools = std::make_unique<MacStandins>(QDir(rootDir()).filePath(QStringLiteral("tools")), kSudoPassword);
    ProxyManager::resetForTests();
}

void EngineFixture::TearDown() {
    ServiceTaskManager::getInstance().resetForTests();
    QCoro::waitFor(ClashService::getInstance().shutdown());
    ClashService::resetForTests();
    ProcessManager::resetForTests();
    manager().resetForTests();
    TaskTimings::resetForTests();
    ProxyManager::resetForTests();
    mixedPort.reset();
    tools.reset();
    core.reset();
    TestEnvironment::TearDown();
}

AppConfigManager &EngineFixture::store() {
    return AppConfigManager::getInstance();
}

ClashManager &EngineFixture::manager() {
    return ClashManager::getInstance();
}

NodeModel EngineFixture::node(std::int64_t id, const QString &name) {
    NodeModel n;
    n.id = id;
    n.name = name;
    n.type = QStringLiteral("vless");
    n.host = QStringLiteral("%1.example").arg(id);
    n.port = 443;
    n.uuid = QStringLiteral("0b6a3b3e-6a4f-4a55-9d32-6a1c5d1d%1").arg(id, 4, 10, QLatin1Char('0'));
    return n;
}

void EngineFixture::startCore() {
    ASSERT_TRUE(QCoro::waitFor(ClashService::getInstance().startup(PathManager::getInstance().mihomoPath(), 3)));
}

void EngineFixture::startProxy() {
    startCore();
    ASSERT_TRUE(QCoro::waitFor(manager().updateConfig(false, false)));
    ASSERT_TRUE(QCoro::waitFor(manager().startClash()));
}

void EngineFixture::serveMixedPort(bool serving) {
    mixedPort = std::make_unique<QTcpServer>();
    ASSERT_TRUE(mixedPort->listen(QHostAddress::LocalHost, 0));
    const int port = mixedPort->serverPort();
    if (!serving)
        mixedPort.reset();
    AppConfigModel settings = store().config();
    settings.mixedPort = port;
    ASSERT_TRUE(QCoro::waitFor(store().updateConfig(settings)));
}

TaskResult EngineFixture::run(std::shared_ptr<ServiceTask> task) {
    return QCoro::waitFor(ServiceTaskManager::getInstance().addTask(std::move(task)));
}

QStringList EngineFixture::methods() const {
    QStringList names;
    for (const QByteArray &raw : core->transcript())
        names << QString::fromStdString(Json::parse(raw.toStdString())["method"].get<std::string>());
    return names;
}

std::vector<nlohmann::ordered_json> EngineFixture::received(const QString &method) const {
    std::vector<Json> lines;
    for (const QByteArray &raw : core->transcript()) {
        const Json object = Json::parse(raw.toStdString());
        if (QString::fromStdString(object["method"].get<std::string>()) != method)
            continue;
        Json data = object.value("data", Json());
        if (data.is_string()) {
            Json inner = Json::parse(data.get<std::string>(), nullptr, false);
            if (!inner.is_discarded() && inner.is_object())
                data = inner;
        }
        lines.push_back(std::move(data));
    }
    return lines;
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
