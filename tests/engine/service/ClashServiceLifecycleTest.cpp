#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "support/CoreStandin.h"
#include "support/CoreTimings.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/ProxyClients.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QHostAddress>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <memory>

namespace {

using Json = nlohmann::ordered_json;

// The service against the stand-in core, started as a real child process.
class ClashServiceLifecycleTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        PathManager::getInstance().initialize();
        core = std::make_unique<CoreStandin>(QDir(rootDir()).filePath(QStringLiteral("standin")));
        CoreStandin::installAtCorePath();
        service = &ClashService::getInstance();
        useShortCoreTimings(5000, 8000);
        service->onProcessExit = [this] { ++crashes; };
    }

    void TearDown() override {
        if (HasFailure())
            printAppLog(std::cerr);
        ClashService::resetForTests();
        ProcessManager::resetForTests();
        core.reset();
        TestEnvironment::TearDown();
    }

    bool startup(int level = 3) {
        auto task = service->startup(home(), level);
        return awaitTask(task);
    }

    QString home() const { return QDir(baseDir()).filePath(QStringLiteral("mihomo")); }

    int indexOf(const QString &text) const {
        const QStringList lines = loggedMessages();
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains(text))
                return i;
        return -1;
    }

    std::unique_ptr<CoreStandin> core;
    ClashService *service = nullptr;
    int crashes = 0;
};

TEST_F(ClashServiceLifecycleTest, StartsTheCoreWithItsThreeArgumentsAndInitialisesIt) {
    ASSERT_TRUE(startup(3));
    EXPECT_TRUE(service->isInitialized());
    const QString ffi = QDir(PathManager::getInstance().logPath()).filePath(QStringLiteral("ffi"));
    EXPECT_TRUE(waitUntil([&] {
        return appLogged(QStringLiteral("[libclash-helper] [STDOUT] core stand-in started: ") + service->socketPath() +
                      QLatin1Char(' ') + ffi + QStringLiteral(" 3"));
    }));
    EXPECT_TRUE(QFileInfo(ffi).isDir());

    const QList<QByteArray> lines = core->transcript();
    ASSERT_GE(lines.size(), 2);
    const Json probe = Json::parse(lines[0].toStdString());
    const Json init = Json::parse(lines[1].toStdString());
    EXPECT_EQ(probe["method"], "getIsRunning");
    EXPECT_EQ(probe["data"], "");
    EXPECT_EQ(init["method"], "initClash");
    EXPECT_EQ(init["data"], home().toStdString());

    auto running = service->isCoreRunning();
    EXPECT_TRUE(awaitTask(running));
    const qint64 pid = ProcessManager::getInstance().childPid();
    EXPECT_EQ(TestEnvironment::readText(ProcessManager::getInstance().pidFilePath()), QString::number(pid));
    EXPECT_EQ(unixMode(ProcessManager::getInstance().pidFilePath()), 0600);
    EXPECT_EQ(unixMode(ProcessManager::getInstance().pidDirectory()), 0700);
}

// A sandboxed app's temporary directory is long enough to push the socket's path past the limit
// of a Unix socket address: the socket is then bound in a short private directory instead.
TEST_F(ClashServiceLifecycleTest, ASocketPathTooLongToBindMovesToAShortPrivateDirectory) {
    ClashService::resetForTests();
    const QString longTemp = QDir(rootDir()).filePath(QStringLiteral("var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T"));
    PathManager::getInstance().setPlatformDirectories(baseDir(), longTemp);
    PathManager::getInstance().initialize();
    ASSERT_GT(QFile::encodeName(PathManager::getInstance().getSocketPath()).size(), 107);
    service = &ClashService::getInstance();
    useShortCoreTimings(5000, 8000);

    const QString socket = service->socketPath();
    ASSERT_FALSE(socket.isEmpty()) << "the socket is bound";
    const QString dir = QFileInfo(socket).absolutePath();
    EXPECT_EQ(unixMode(dir), 0700);
    EXPECT_GE(indexOf(QStringLiteral("Socket路径过长")), 0);
    ASSERT_TRUE(startup()) << "the core reaches the client";

    service->closeServer();
    EXPECT_FALSE(QFileInfo::exists(socket));
    EXPECT_FALSE(QFileInfo::exists(dir));
}

TEST_F(ClashServiceLifecycleTest, CoreEventsReachTheMessageStream) {
    core->setScenario(Json::parse(R"({"eventIntervalMs": 30})"));
    ASSERT_TRUE(startup());
    std::vector<Json> events;
    QObject::connect(service, &ClashService::messageStream, service, [&](const ControlMessage &m) {
        if (m.method() == QLatin1String("message"))
            events.push_back(m.json());
    });
    auto listening = service->startListener();
    EXPECT_TRUE(awaitTask(listening));
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    const Json payload = Json::parse(events.front()["data"].get<std::string>());
    EXPECT_EQ(payload["type"], "request");
    const std::string id = payload["data"]["id"];

    auto close = service->closeConnection(QString::fromStdString(id));
    EXPECT_TRUE(awaitTask(close));
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(events.begin(), events.end(), [](const Json &e) { return e["data"].is_object(); });
    }));
    auto connections = service->getConnections();
    EXPECT_TRUE(Json::parse(awaitTask(connections).toStdString()).contains("connections"));
}

// Before the data directory is known no core starts: its log folder would otherwise be made in
// whatever the working directory is.
TEST_F(ClashServiceLifecycleTest, WithoutItsDataDirectoryNoCoreStartsAndNothingIsWritten) {
    WorkingDirectoryScope cwd(QDir(rootDir()).filePath(QStringLiteral("cwd")));
    PathManager::getInstance().resetForTests();
    EXPECT_FALSE(startup());
    EXPECT_FALSE(service->isInitialized());
    EXPECT_EQ(ProcessManager::getInstance().childPid(), 0);
    EXPECT_EQ(cwd.entries(), QStringList());
}

TEST_F(ClashServiceLifecycleTest, ACoreThatRefusesInitialisationFailsTheStart) {
    core->setScenario(Json::parse(R"({"actions": {"initClash": {"reply": "data", "data": false}}})"));
    EXPECT_FALSE(startup());
    EXPECT_TRUE(appLogged(QStringLiteral("核心初始化失败")));
    EXPECT_TRUE(appLogged(QStringLiteral("Clash核心初始化结果: false")));
}

TEST_F(ClashServiceLifecycleTest, ACoreThatDiesAtOnceIsReportedAsACrash) {
    core->setScenario(Json::parse(R"({"exitAtStart": 1})"));
    EXPECT_FALSE(startup());
    EXPECT_TRUE(waitUntil([&] { return crashes == 1; }));
    EXPECT_TRUE(appLogged(QStringLiteral("libclash-helper进程退出，退出码: 1")));
    EXPECT_TRUE(service->isInitialized()) << "stays initialised until shutdown";
}

TEST_F(ClashServiceLifecycleTest, ASignalAtAnActionIsACrashWithTheNegativeSignal) {
    core->setScenario(Json::parse(R"({"actions": {"getTraffic": {"reply": "signal", "signal": 9}}})"));
    ASSERT_TRUE(startup());
    auto traffic = service->invokeAction(ActionMethod::getTraffic, std::nullopt, 1000);
    EXPECT_FALSE(ClashService::extractBool(awaitTask(traffic)));
    EXPECT_TRUE(waitUntil([&] { return crashes == 1; }));
    EXPECT_TRUE(appLogged(QStringLiteral("libclash-helper进程退出，退出码: -9")));
}

TEST_F(ClashServiceLifecycleTest, ShutdownKillsACoreThatIgnoresTerminationAndIsNoCrash) {
    core->setScenario(Json::parse(R"({"ignoreSigterm": true, "exitOnShutdown": false})"));
    ASSERT_TRUE(startup());
    const QString socketPath = service->socketPath();
    const qint64 pid = ProcessManager::getInstance().childPid();

    auto shutdown = service->shutdown();
    awaitTask(shutdown);
    EXPECT_EQ(Json::parse(core->transcript().last().toStdString())["method"], "shutdown");
    const int answered = indexOf(QStringLiteral("调用shutdown方法结果: true"));
    const int forced = indexOf(QStringLiteral("进程 libclash-helper 停止超时，强制终止"));
    const int stopped = indexOf(QStringLiteral("进程 libclash-helper 已停止，退出码: -1"));
    EXPECT_GE(answered, 0);
    EXPECT_GT(forced, answered);
    EXPECT_GT(stopped, forced);
    EXPECT_TRUE(waitUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(crashes, 0) << "an exit the client caused is no crash";
    EXPECT_FALSE(appLogged(QStringLiteral("尝试强制杀死 Clash Core 进程")));
    EXPECT_FALSE(service->isInitialized());
    EXPECT_TRUE(QFileInfo::exists(socketPath)) << "the socket serves every core of the run";
}

TEST_F(ClashServiceLifecycleTest, ShutdownOfACoreThatNeverAnswersStillStopsAndResets) {
    core->setScenario(Json::parse(R"({"actions": {"shutdown": {"reply": "none"}}})"));
    ASSERT_TRUE(startup());
    const qint64 pid = ProcessManager::getInstance().childPid();

    auto shutdown = service->shutdown();
    awaitTask(shutdown);
    const int timedOut = indexOf(QStringLiteral("调用shutdown方法超时"));
    const int stopping = indexOf(QStringLiteral("尝试正常停止 Clash Core 进程"));
    const int reset = indexOf(QStringLiteral("ClashService 已关闭，所有状态已重置"));
    EXPECT_GE(timedOut, 0);
    EXPECT_GT(stopping, timedOut);
    EXPECT_GT(reset, stopping);
    EXPECT_TRUE(waitUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
    EXPECT_EQ(ProcessManager::getInstance().childPid(), 0);
    EXPECT_FALSE(service->isInitialized());
    EXPECT_EQ(crashes, 0);
}

// A start the process manager refuses (a core runs already) starts nothing, so the running core
// keeps its place: its later crash is still reported.
TEST_F(ClashServiceLifecycleTest, AStartRefusedWhileACoreRunsLeavesItsCrashReported) {
    ASSERT_TRUE(startup());
    const qint64 pid = ProcessManager::getInstance().childPid();
    auto again = service->start(3, {});
    EXPECT_FALSE(awaitTask(again));
    EXPECT_GE(indexOf(QStringLiteral("进程已经在运行")), 0);

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return crashes == 1; }));
}

TEST_F(ClashServiceLifecycleTest, ARestartHandsTheSameSocketToTheNextCore) {
    ASSERT_TRUE(startup(3));
    auto shutdown = service->shutdown();
    awaitTask(shutdown);
    EXPECT_FALSE(appLogged(QStringLiteral("尝试强制杀死 Clash Core 进程")));
    EXPECT_EQ(crashes, 0);

    ASSERT_TRUE(startup(2));
    const QString ffi = QDir(PathManager::getInstance().logPath()).filePath(QStringLiteral("ffi"));
    EXPECT_TRUE(waitUntil([&] {
        return appLogged(QStringLiteral("core stand-in started: ") + service->socketPath() + QLatin1Char(' ') + ffi +
                      QStringLiteral(" 2"));
    }));
    auto gc = service->forceGc();
    EXPECT_TRUE(awaitTask(gc));
}

TEST_F(ClashServiceLifecycleTest, ACoreLeftBehindByAnEarlierRunIsStoppedAtStart) {
    QProcess leftBehind;
    leftBehind.start(PathManager::getInstance().getClashCorePath(),
                     {QDir(tempDir()).filePath(QStringLiteral("gone.sock")), rootDir(), QStringLiteral("3")});
    ASSERT_TRUE(leftBehind.waitForStarted());
    const qint64 oldPid = leftBehind.processId();
    QDir().mkpath(ProcessManager::getInstance().pidDirectory());
    QFile pidFile(ProcessManager::getInstance().pidFilePath());
    ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly));
    pidFile.write(QByteArray::number(oldPid));
    pidFile.close();

    ASSERT_TRUE(startup());
    EXPECT_TRUE(waitUntil([&] { return leftBehind.state() == QProcess::NotRunning; }));
    EXPECT_TRUE(appLogged(QStringLiteral("检测到孤立进程: libclash-helper, PID: ") + QString::number(oldPid)));
    EXPECT_NE(ProcessManager::getInstance().childPid(), oldPid);
}

TEST_F(ClashServiceLifecycleTest, AStrangerCannotTakeTheCoresPlace) {
    ASSERT_TRUE(startup());
    QLocalSocket stranger;
    stranger.connectToServer(service->socketPath());
    EXPECT_TRUE(waitUntil([&] { return appLogged(QStringLiteral("不是本程序启动的核心进程")); }));
    EXPECT_TRUE(waitUntil([&] { return stranger.state() == QLocalSocket::UnconnectedState; }));
    auto gc = service->forceGc();
    EXPECT_TRUE(awaitTask(gc));
}

TEST_F(ClashServiceLifecycleTest, SlowAndSplitRepliesStillArriveWhole) {
    // The reply is cut inside the three bytes of a Chinese character and arrives over time.
    core->setScenario(Json::parse(R"({"actions": {
        "changeProxy": {"reply": "data", "data": "找不到代理组", "chunks": [40, 1, 1], "chunkDelayMs": 30},
        "getProfile": {"reply": "raw", "raw": "not json\n{\"method\":\"getProfile\",\"data\":\"ok\",\"id\":\"{id}\"}\n"}}})"));
    ASSERT_TRUE(startup());
    auto change = service->changeProxy(QStringLiteral("G"), QStringLiteral("P"));
    EXPECT_EQ(awaitTask(change), QStringLiteral("找不到代理组"));
    auto profile = service->getProfile();
    EXPECT_EQ(awaitTask(profile), QStringLiteral("ok"));
}

} // namespace

namespace {

class ClashServiceUnrulyCoreTest : public ClashServiceLifecycleTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ClashServiceUnrulyCoreTest, StillStartsAndAnswers) {
    core->setScenario(Json::parse(GetParam()));
    ASSERT_TRUE(startup());
    auto traffic = service->getTraffic();
    EXPECT_TRUE(Json::parse(awaitTask(traffic).toStdString()).contains("up"));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ClashServiceUnrulyCoreTest,
                         ::testing::Values(R"({"connectDelayMs": 300})", R"({"connectTwice": true})",
                                           R"({"actions": {"getIsRunning": {"reply": "none"}}})",
                                           R"({"actions": {"initClash": {"delayMs": 300}}})"));

} // namespace

namespace {

TEST_F(ClashServiceLifecycleTest, TheCoreAnswersInTheShapesTheManagerReads) {
    ASSERT_TRUE(startup());
    const Json request = Json::parse(R"({
        "profile-id": "tarnel",
        "config": {"proxies": [{"name": "A"}, {"name": "B"}],
                   "proxy-groups": [{"name": "Proxy", "type": "select", "proxies": ["A", "B"]}]},
        "params": {"is-patch": false, "selected-map": {"Proxy": "A"}, "test-url": "http://www.gstatic.com/generate_204",
                   "override-dns": false}})");
    Json loaded = request;
    QTcpServer probe; // a port nobody else is using
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 mixedPort = probe.serverPort();
    probe.close();
    loaded["config"]["mixed-port"] = mixedPort;
    auto load = service->updateConfig(QString::fromStdString(loaded.dump()));
    EXPECT_EQ(awaitTask(load), QString());
    auto bad = service->updateConfig(QStringLiteral("{}"));
    EXPECT_FALSE(awaitTask(bad).isEmpty());

    auto toB = service->changeProxy(QStringLiteral("Proxy"), QStringLiteral("B"));
    EXPECT_EQ(awaitTask(toB), QString());
    auto global = service->changeProxy(QStringLiteral("GLOBAL"), QStringLiteral("A"));
    EXPECT_EQ(awaitTask(global), QString());
    auto unknown = service->changeProxy(QStringLiteral("Proxy"), QStringLiteral("C"));
    EXPECT_FALSE(awaitTask(unknown).isEmpty());

    auto delay = service->asyncTestDelay(QStringLiteral("A"));
    EXPECT_GT(Json::parse(awaitTask(delay).toStdString())["value"].get<int>(), 0);
    auto noDelay = service->asyncTestDelay(QStringLiteral("C"));
    EXPECT_EQ(Json::parse(awaitTask(noDelay).toStdString())["value"], -1);

    auto listen = service->startListener();
    EXPECT_TRUE(awaitTask(listen));
    ASSERT_TRUE(relayThrough(mixedPort, 12345, 54321));
    auto traffic = service->getTraffic();
    EXPECT_EQ(awaitTask(traffic), QStringLiteral(R"({"up":12345,"down":54321})"));
    auto total = service->getTotalTraffic();
    EXPECT_EQ(awaitTask(total), QStringLiteral(R"({"up":12345,"down":54321})"));
    auto reset = service->resetTraffic();
    EXPECT_TRUE(awaitTask(reset));
    auto cleared = service->getTotalTraffic();
    EXPECT_EQ(awaitTask(cleared), QStringLiteral(R"({"up":0,"down":0})"));
    auto init = service->getIsInit();
    EXPECT_TRUE(awaitTask(init));
}

} // namespace
