#include "startup/AppInitializer.h"

#include "desktop/AppWindowExtManager.h"
#include "desktop/TrayManagerWrapper.h"
#include "desktop/plugins/TrayManager.h"
#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"
#include "support/CoreStandin.h"
#include "support/CoreTimings.h"
#include "support/EventWait.h"
#include "support/FakeHost.h"
#include "support/LogInspection.h"
#include "support/StandinJournal.h"
#include "support/StartupFixture.h"
#include "support/TestNodes.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <stdexcept>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

// A system-proxy front-end whose listing hangs, once told to, until released: a clean-up step
// that never ends.
class HangingProxy final : public system_proxy::ProxyPlatform {
public:
    QCoro::Task<std::optional<QList<system_proxy::NetworkService>>> listServices() override {
        if (hang) {
            Completer<void> gate = release;
            co_await gate;
        }
        co_return QList<system_proxy::NetworkService>{};
    }
    QCoro::Task<std::optional<system_proxy::ServiceProxies>> readService(QString) override {
        co_return system_proxy::ServiceProxies{};
    }
    QCoro::Task<system_proxy::Outcomes> apply(QString, system_proxy::Waves) override { co_return system_proxy::Outcomes{}; }
    bool hang = false;
    Completer<void> release;
};

// A port nothing listens on: bound once to find it free, then let go. The start-up's restore
// leaves alone what points at a port that accepts connections, and on a shared machine any fixed
// port may be some other program's.
int deadPort() {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost));
    return probe.serverPort();
}

// A socket file nobody listens on, as a run that was killed leaves it.
void makeDeadSocket(const QString &file) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(file);
    ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
}

const QString kWifi = QStringLiteral("Wi-Fi");
const QString kLan = QStringLiteral("USB 10/100/1000 LAN");

QString networksetup(const QStringList &arguments) {
    return MacStandins::ask(QStringLiteral("networksetup"), arguments);
}

// The three proxies of a service on and at host:port.
void point(const QString &service, const QString &host, const QString &port) {
    for (const char *option : {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"})
        networksetup({QString::fromLatin1(option), service, host, port});
}

// What the three proxies, the automatic proxy and the bypass list of a service read.
QStringList proxiesOf(const QString &service) {
    QStringList answers;
    for (const char *option : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy", "-getautoproxyurl",
                               "-getproxybypassdomains"})
        answers << networksetup({QString::fromLatin1(option), service});
    return answers;
}

// A task that waits until cancelled, and whose callback throws when told of the cancel: the
// first step of the quit (stopping the queue) then throws.
class CallbackThrowsTask final : public ServiceTask {
public:
    CallbackThrowsTask() : ServiceTask(QStringLiteral("throws_1"), QStringLiteral("回调抛出"), TaskPriority::high, 60000) {}

protected:
    QCoro::Task<TaskResult> execute() override {
        co_await pause(60000);
        co_return TaskResult::success();
    }
    void notifyFailure(const QString &) override { throw std::runtime_error("回调失败"); }
};

} // namespace

class AppInitializerTest : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        _host->serve(QStringLiteral("tray_manager"));
        _host->serve(QStringLiteral("window_manager"));
        ClashService::getInstance().onProcessExit = [this] { ++_crashReports; };
    }
    void TearDown() override {
        if (HasFailure())
            printAppLog(std::cerr);
        _initializer.reset();
        StartupFixture::TearDown();
    }

    AppInitializer &initializer() {
        if (!_initializer)
            _initializer = std::make_unique<AppInitializer>();
        return *_initializer;
    }
    template<typename T>
    static T await(QCoro::Task<T> &task) {
        return awaitTask(task, 15000);
    }
    bool initialize() {
        auto task = initializer().initialize();
        return await(task);
    }
    void quit() {
        auto task = initializer().saveAndCleanup();
        await(task);
    }

    static int indexOf(const QString &text) {
        return static_cast<int>(loggedMessages().indexOf(text));
    }
    // The lines in the order given all appear, in that order.
    static void expectInOrder(const QStringList &texts) {
        int last = -1;
        for (const QString &text : texts) {
            const int at = indexOf(text);
            EXPECT_GT(at, last) << text.toStdString();
            last = std::max(last, at);
        }
    }
    // The system proxy set as the dashboard's start sets it.
    void setProxy(int port = 7890) {
        auto task = ProxyManager::getInstance().setSystemProxy(port, port);
        ASSERT_TRUE(await(task));
    }
    void writeStandinState(const QString &name, const QStringList &lines) const {
        const QString state = QDir(rootDir()).filePath(QStringLiteral("standins/standin-state/networksetup"));
        QDir().mkpath(state);
        QFile file(QDir(state).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    }
    void writeSettings(const QByteArray &json) const {
        QDir().mkpath(PathManager::getInstance().configPath());
        QFile file(PathManager::getInstance().getConfigFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    }
    std::unique_ptr<AppInitializer> _initializer;
    int _crashReports = 0;
};

TEST_F(AppInitializerTest, StartsEveryServiceInOrderAndShutsDownInOrder) {
    writeSettings(R"({"mode":"global"})");
    ASSERT_TRUE(initialize());
    EXPECT_EQ(AppConfigManager::getInstance().config().mode, QStringLiteral("rule")) << "every start is in rule mode";
    expectInOrder({QStringLiteral("应用启动"), QStringLiteral("日志过滤器已重置为默认设置"),
                   QStringLiteral("应用配置管理器初始化成功"), QStringLiteral("已从配置加载日志设置"),
                   QStringLiteral("密码管理器初始化完成"), QStringLiteral("配置生成器初始化完成"),
                   QStringLiteral("初始化Clash组件..."), QStringLiteral("ClashService启动成功"),
                   QStringLiteral("Clash初始化完成"), QStringLiteral("托盘管理器初始化成功")});
    EXPECT_TRUE(consoleLines().contains(QStringLiteral("应用程序支持目录: ") + baseDir()));
    EXPECT_TRUE(ClashService::getInstance().isInitialized());
    EXPECT_NE(ProcessManager::getInstance().childPid(), 0);
    EXPECT_TRUE(TrayManagerWrapper::getInstance().isInitialized());
    EXPECT_TRUE(windowExtManager().hasListener(&AppWindowExtManager::getInstance()));
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());

    const QString leftover = QDir(PathManager::getInstance().tempPath()).filePath(QStringLiteral("leftover"));
    QDir().mkpath(leftover);
    const QString socketFile = ClashService::getInstance().socketPath();
    ASSERT_TRUE(QFileInfo::exists(socketFile));
    quit();
    EXPECT_FALSE(QFileInfo::exists(socketFile)) << "the quit ends the process without Qt's own clean-up";
    expectInOrder({QStringLiteral("应用程序正在关闭，保存配置并清理资源..."), QStringLiteral("关闭 ClashService"),
                   QStringLiteral("ClashService 已关闭，所有状态已重置"), QStringLiteral("释放托盘管理器资源"),
                   QStringLiteral("应用程序清理完成，准备退出")});
    // A run that never set the system proxy, after one that gave everything back, neither reads
    // nor writes the machine's network settings.
    EXPECT_TRUE(_standins->callsOf(QStringLiteral("networksetup")).empty());
    EXPECT_EQ(indexOf(QStringLiteral("清除系统代理")), -1);
    EXPECT_GE(indexOf(QStringLiteral("没有残留的系统代理")), 0);
    // The sweep of left-behind sockets does not knock on our own socket, which would then turn
    // this very process away as a stranger.
    const QString self = QStringLiteral("对端进程 ") + QString::number(::getpid()) + QLatin1Char(' ');
    for (const QString &line : loggedMessages())
        EXPECT_FALSE(line.startsWith(QStringLiteral("拒绝Socket连接")) && line.contains(self)) << line.toStdString();
    EXPECT_TRUE(coreStopped());
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_TRUE(QFileInfo(PathManager::getInstance().tempPath()).isDir());
    EXPECT_FALSE(windowExtManager().hasListener(&AppWindowExtManager::getInstance()));
    EXPECT_FALSE(TrayManager::instance().hasListener(&TrayManagerWrapper::getInstance()));
    EXPECT_EQ(_crashReports, 0);
}

// A run that was killed left the machine's traffic on its port, its record and its socket file
// behind. The port has been changed since: the next start still gives back what the record holds,
// on the proxies that point at 127.0.0.1 on the killed run's port, and nothing else; and it
// removes the socket nobody listens on, and only the user's own.
TEST_F(AppInitializerTest, WhatAKilledRunLeftBehindIsGivenBackAtStartUp) {
    const QString bridge = QStringLiteral("Thunderbolt Bridge");
    writeStandinState(QStringLiteral("services"), {kWifi, kLan, bridge});
    networksetup({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    networksetup({QStringLiteral("-setautoproxystate"), kLan, QStringLiteral("on")});
    const QStringList wifiBefore = proxiesOf(kWifi);
    const QString lanBypassBefore = proxiesOf(kLan)[4];
    const QString bridgeBypassBefore = proxiesOf(bridge)[4];
    const QString killedRunsPort = QString::number(deadPort());
    ASSERT_NO_FATAL_FAILURE(setProxy(killedRunsPort.toInt()));
    // The killed run's record is all that is left of it; the port is another one now.
    ProxyManager::resetForTests();
    writeSettings(R"({"mixed-port": 18000})");
    // Pointed elsewhere by the user since: another host on the killed run's port, and 127.0.0.1 on
    // a port that was never the client's.
    point(kLan, QStringLiteral("10.0.0.1"), killedRunsPort);
    point(bridge, QStringLiteral("127.0.0.1"), QStringLiteral("9999"));
    const QStringList lanBefore = proxiesOf(kLan);
    const QStringList bridgeBefore = proxiesOf(bridge);

    // Socket files: one of a run that was killed (nobody listens), one of a client that runs,
    // and two that are not the user's own control sockets (another user's, and no socket at all).
    const QString folder = QFileInfo(PathManager::getInstance().getSocketPath()).absolutePath();
    QDir().mkpath(folder);
    const QString stale = QDir(folder).filePath(QStringLiteral("pelko_00000000-dead-4000-8000-000000000000.sock"));
    ASSERT_NO_FATAL_FAILURE(makeDeadSocket(stale));
    const QString foreign = QDir(folder).filePath(QStringLiteral("pelko_22222222-f0e1-4000-8000-000000000000.sock"));
    ASSERT_NO_FATAL_FAILURE(makeDeadSocket(foreign));
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 4242, 4242), 0);
    const QString notASocket = QDir(folder).filePath(QStringLiteral("pelko_33333333-f11e-4000-8000-000000000000.sock"));
    QFile(notASocket).open(QIODevice::WriteOnly);
    QLocalServer live;
    ASSERT_TRUE(live.listen(QDir(folder).filePath(QStringLiteral("pelko_11111111-a11e-4000-8000-000000000000.sock"))));

    ASSERT_TRUE(initialize());
    const QStringList wifiAfter = proxiesOf(kWifi);
    EXPECT_EQ(wifiAfter[0], wifiBefore[0]) << "the user's own web proxy is back";
    for (int i : {1, 2})
        EXPECT_TRUE(wifiAfter[i].startsWith(QStringLiteral("Enabled: No"))) << wifiAfter[i].toStdString();
    EXPECT_EQ(wifiAfter.mid(3), wifiBefore.mid(3)) << "the automatic proxy and the bypass list";
    // Their proxies are the user's now; their bypass lists are still the client's, and come back.
    EXPECT_EQ(proxiesOf(kLan).first(4), lanBefore.first(4));
    EXPECT_EQ(proxiesOf(bridge).first(4), bridgeBefore.first(4));
    EXPECT_EQ(proxiesOf(kLan)[4], lanBypassBefore);
    EXPECT_EQ(proxiesOf(bridge)[4], bridgeBypassBefore);
    EXPECT_FALSE(QFileInfo::exists(ProxyManager::recordPath()));
    expectInOrder({QStringLiteral("应用配置管理器初始化成功"), QStringLiteral("残留系统代理检查完成"),
                   QStringLiteral("密码管理器初始化完成"), QStringLiteral("初始化Clash组件...")});

    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(loggedMessages().contains(QStringLiteral("已删除残留的Socket文件: ") + stale));
    EXPECT_TRUE(QFileInfo::exists(foreign)) << "another user's socket is theirs";
    EXPECT_TRUE(QFileInfo::exists(notASocket));
    EXPECT_TRUE(QFileInfo::exists(live.fullServerName()));
    EXPECT_TRUE(QFileInfo::exists(ClashService::getInstance().socketPath()));
}

// The start-up could not give Wi-Fi back from a killed run's record: the quit tries again,
// though this run never set the system proxy.
TEST_F(AppInitializerTest, WhatTheStartUpCouldNotGiveBackTheQuitGivesBack) {
    networksetup({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    const QStringList wifiBefore = proxiesOf(kWifi);
    const int port = deadPort();
    ASSERT_NO_FATAL_FAILURE(setProxy(port));
    ProxyManager::resetForTests();
    writeStandinState(QStringLiteral("failing"), {kWifi});
    ASSERT_TRUE(initialize());
    EXPECT_GE(indexOf(QStringLiteral("残留系统代理清除失败")), 0);
    EXPECT_EQ(ProxyManager::getInstance().leftBehindUncleared(), QStringList{kWifi});
    QFile::remove(QDir(rootDir()).filePath(QStringLiteral("standins/standin-state/networksetup/failing")));
    ASSERT_TRUE(proxiesOf(kWifi)[0].contains(QString::number(port))) << "the start-up left it pointing at the dead port";

    quit();
    EXPECT_EQ(proxiesOf(kWifi)[0], wifiBefore[0]);
    EXPECT_FALSE(QFileInfo::exists(ProxyManager::recordPath()));
}

// The killed run's core survived it and still listens on the port its services point at. It is
// ended before the restore, so its listener does not pass for another program's proxy.
TEST_F(AppInitializerTest, TheKilledRunsOwnCoreDoesNotKeepItsPortFromTheRestore) {
    networksetup({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    const QStringList wifiBefore = proxiesOf(kWifi);
    const int port = deadPort();
    ASSERT_NO_FATAL_FAILURE(setProxy(port));
    ProxyManager::resetForTests();

    // The core as the killed run left it: our executable, its pid in the pid file, listening, and
    // connected to the control socket of that run. Its socket lies where the client binds one
    // whose usual path is too long for a socket name (a long temporary folder): a private folder
    // under /tmp, whatever TMPDIR is.
    QTemporaryDir socketFolder(QStringLiteral("/tmp/pelko-XXXXXX"));
    ASSERT_TRUE(socketFolder.isValid());
    QLocalServer control;
    const QString socketName = QFileInfo(PathManager::getInstance().getSocketPath()).fileName();
    ASSERT_TRUE(control.listen(QDir(socketFolder.path()).filePath(socketName)));
    QProcess leftBehind;
    leftBehind.start(PathManager::getInstance().getClashCorePath(), {control.fullServerName(), rootDir(), QStringLiteral("3")});
    ASSERT_TRUE(leftBehind.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return control.hasPendingConnections(); }));
    QLocalSocket *channel = control.nextPendingConnection();
    const QString config = QStringLiteral(R"({"config":{"mixed-port":%1}})").arg(port);
    channel->write(QJsonDocument(QJsonObject{{QStringLiteral("method"), QStringLiteral("updateConfig")},
                                             {QStringLiteral("data"), config},
                                             {QStringLiteral("id"), QStringLiteral("1")}})
                       .toJson(QJsonDocument::Compact) +
                   "\n{\"method\":\"startListener\",\"id\":\"2\"}\n");
    const auto listening = [port] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        return probe.waitForConnected(100);
    };
    ASSERT_TRUE(waitUntil(listening));
    const qint64 pid = leftBehind.processId();
    QDir().mkpath(ProcessManager::getInstance().pidDirectory());
    QFile pidFile(ProcessManager::getInstance().pidFilePath());
    ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly));
    pidFile.write(QByteArray::number(pid));
    pidFile.close();

    ASSERT_TRUE(initialize());
    EXPECT_EQ(leftBehind.state(), QProcess::NotRunning) << "ended during the start-up";
    EXPECT_EQ(proxiesOf(kWifi)[0], wifiBefore[0]);
    EXPECT_FALSE(QFileInfo::exists(ProxyManager::recordPath()));
    expectInOrder({QStringLiteral("检测到孤立进程: libclash-helper, PID: ") + QString::number(pid) +
                       QStringLiteral("，尝试停止"),
                   QStringLiteral("残留系统代理检查完成")});
}

// The start-up left Wi-Fi to another program on the killed run's port; that program ended and
// this run's core listens there now. The quit gives Wi-Fi back: a port this run's core serves is
// the client's, though it accepts a connection like another program's proxy.
TEST_F(AppInitializerTest, TheQuitGivesBackWhatPointsAtThePortThisRunsCoreServes) {
    networksetup({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    const QStringList wifiBefore = proxiesOf(kWifi);
    const int port = deadPort();
    writeSettings(QStringLiteral(R"({"mixed-port": %1})").arg(port).toUtf8());
    ASSERT_NO_FATAL_FAILURE(setProxy(port));
    ProxyManager::resetForTests();
    auto other = std::make_unique<QTcpServer>();
    ASSERT_TRUE(other->listen(QHostAddress::LocalHost, static_cast<quint16>(port)));

    ASSERT_TRUE(initialize());
    ASSERT_TRUE(proxiesOf(kWifi)[0].contains(QString::number(port))) << "left to the other program";
    other.reset();
    AppConfigManager::getInstance().setNodeList(testNodeList());
    ClashManager &clash = ClashManager::getInstance();
    clash.holdListenerPorts();
    auto loading = clash.updateConfig(false, false);
    ASSERT_TRUE(await(loading)) << clash.lastError().toStdString();
    auto starting = clash.startClash();
    ASSERT_TRUE(await(starting)) << clash.lastError().toStdString();
    ASSERT_TRUE(clash.listenersStarted());

    quit();
    EXPECT_EQ(proxiesOf(kWifi)[0], wifiBefore[0]);
    EXPECT_FALSE(QFileInfo::exists(ProxyManager::recordPath()));
}

// The control socket is bound before the paths are known: a killed run's socket lies in the
// folder of then, which the paths may no longer name.
TEST_F(AppInitializerTest, TheSweepAlsoLooksInTheFolderTheSocketWasBoundIn) {
    AppInitializer &early = initializer();
    const QString boundIn = QFileInfo(ClashService::getInstance().socketPath()).absolutePath();
    ASSERT_FALSE(boundIn.isEmpty());
    const QString stale = QDir(boundIn).filePath(QStringLiteral("pelko_00000000-dead-4000-8000-000000000001.sock"));
    ASSERT_NO_FATAL_FAILURE(makeDeadSocket(stale));
    PathManager::getInstance().setPlatformDirectories(baseDir(), QDir(rootDir()).filePath(QStringLiteral("later-tmp")));
    auto starting = early.initialize();
    ASSERT_TRUE(await(starting));
    ASSERT_NE(QFileInfo(PathManager::getInstance().getSocketPath()).absolutePath(), boundIn);
    EXPECT_FALSE(QFileInfo::exists(stale));
}

// The user's own proxy on one service and the automatic proxy on another outlive a start and a
// quit of the client.
TEST_F(AppInitializerTest, TheQuitGivesBackTheUsersOwnProxyAndAutomaticProxy) {
    networksetup({QStringLiteral("-setwebproxy"), kWifi, QStringLiteral("10.0.0.1"), QStringLiteral("3128")});
    networksetup({QStringLiteral("-setautoproxystate"), kLan, QStringLiteral("on")});
    networksetup({QStringLiteral("-setproxybypassdomains"), kLan, QStringLiteral("intranet.example")});
    const QStringList wifi = proxiesOf(kWifi);
    const QStringList lan = proxiesOf(kLan);
    ASSERT_TRUE(initialize());
    ASSERT_NO_FATAL_FAILURE(setProxy());
    ASSERT_TRUE(proxiesOf(kWifi)[0].contains(QStringLiteral("127.0.0.1")));
    quit();
    const QStringList wifiAfter = proxiesOf(kWifi);
    const QStringList lanAfter = proxiesOf(kLan);
    EXPECT_EQ(wifiAfter[0], wifi[0]);
    EXPECT_EQ(wifiAfter.mid(3), wifi.mid(3));
    EXPECT_EQ(lanAfter.mid(3), lan.mid(3));
    for (const QStringList &after : {wifiAfter.mid(1, 2), lanAfter.mid(0, 3)})
        for (const QString &proxy : after)
            EXPECT_TRUE(proxy.startsWith(QStringLiteral("Enabled: No"))) << proxy.toStdString();
}

TEST_F(AppInitializerTest, TwoQuitsJoinIntoOneShutdown) {
    ASSERT_TRUE(initialize());
    ASSERT_NO_FATAL_FAILURE(setProxy());
    auto first = initializer().saveAndCleanup();
    auto second = initializer().saveAndCleanup();
    await(second);
    EXPECT_TRUE(first.isReady()) << "the joined quit returns only when the one shutdown has finished";
    await(first);
    EXPECT_EQ(loggedMessages().count(QStringLiteral("清除系统代理")), 1);
    EXPECT_EQ(loggedMessages().count(QStringLiteral("应用程序清理完成，准备退出")), 1);
    EXPECT_TRUE(coreStopped());
}

TEST_F(AppInitializerTest, ACoreCrashDuringTheQuitIsNotReportedAsACrash) {
    _core->setScenario(Json::parse(R"({"actions": {"shutdown": {"reply": "crash", "exitCode": 3}}})"));
    ASSERT_TRUE(initialize());
    quit();
    EXPECT_TRUE(coreStopped());
    EXPECT_EQ(_crashReports, 0);
}

TEST_F(AppInitializerTest, OnceTheQuitHasBegunACoreExitStartsNothing) {
    ASSERT_TRUE(initialize());
    const qint64 pid = ProcessManager::getInstance().childPid();
    ASSERT_NE(pid, 0);
    ShutdownFlag::set();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(waitUntil([] { return loggedMessages().contains(QStringLiteral("libclash-helper进程退出，退出码: -9")); }));
    EXPECT_EQ(_crashReports, 0);
}

TEST_F(AppInitializerTest, AQuitDuringStartUpWaitsForItThenStopsTheCore) {
    auto startup = initializer().initialize();
    auto quitting = initializer().saveAndCleanup();
    await(quitting);
    EXPECT_TRUE(startup.isReady());
    expectInOrder({QStringLiteral("Clash初始化完成"), QStringLiteral("应用程序正在关闭，保存配置并清理资源..."),
                   QStringLiteral("应用程序清理完成，准备退出")});
    EXPECT_TRUE(coreStopped());
}

TEST_F(AppInitializerTest, QuitWithoutACoreSkipsItsShutdownButClearsProxyAndTemp) {
    QFile::remove(PathManager::getInstance().getClashCorePath());
    PathManager::getInstance().setAssetsRoot(QDir(rootDir()).filePath(QStringLiteral("no-assets")));
    EXPECT_FALSE(initialize()) << "missing assets are a failed step";
    EXPECT_FALSE(ClashService::getInstance().isInitialized());
    // Every later step still ran.
    expectInOrder({QStringLiteral("应用配置管理器初始化成功"), QStringLiteral("密码管理器初始化完成"),
                   QStringLiteral("Clash初始化完成"), QStringLiteral("托盘管理器初始化成功")});
    EXPECT_EQ(indexOf(QStringLiteral("ClashService启动成功")), -1);

    const QString leftover = QDir(PathManager::getInstance().tempPath()).filePath(QStringLiteral("x.tmp"));
    QFile(leftover).open(QIODevice::WriteOnly);
    ASSERT_NO_FATAL_FAILURE(setProxy());
    quit();
    EXPECT_EQ(indexOf(QStringLiteral("关闭 ClashService")), -1);
    EXPECT_GE(indexOf(QStringLiteral("系统代理清除成功")), 0);
    EXPECT_FALSE(QFileInfo::exists(leftover));
}

// Whatever one step of the quit does, the steps after it run: the proxy cleared, the core
// stopped, the temporary files gone, the tray released.
struct FailingQuitStep {
    const char *name;
    const char *error; // the error line the failing step leaves
};

class AppInitializerFailingStepTest : public AppInitializerTest, public ::testing::WithParamInterface<FailingQuitStep> {};

TEST_P(AppInitializerFailingStepTest, EveryLaterStepStillRuns) {
    const QString step = QString::fromLatin1(GetParam().name);
    ASSERT_TRUE(initialize());
    ASSERT_NO_FATAL_FAILURE(setProxy());
    if (step == QLatin1String("TaskQueueThrows")) {
        auto task = std::make_shared<CallbackThrowsTask>();
        startDetached(QStringLiteral("queued"), [task]() -> QCoro::Task<void> {
            // Named before the co_await: GCC 12 miscompiles temporaries inside co_await expressions.
            auto submitted = task;
            co_await ServiceTaskManager::getInstance().addTask(std::move(submitted));
        });
        ASSERT_TRUE(waitUntil([&] { return !ServiceTaskManager::getInstance().getRunningTasks().empty(); }));
    } else {
        writeStandinState(QStringLiteral("failing"), {kWifi});
    }
    const QString leftover = QDir(PathManager::getInstance().tempPath()).filePath(QStringLiteral("leftover"));
    QDir().mkpath(leftover);

    quit();
    EXPECT_EQ(countLogged(LogType::app, QString::fromUtf8(GetParam().error), LogLevel::error), 1);
    EXPECT_TRUE(_standins->callsOf(QStringLiteral("networksetup")).size() > 1) << "the proxy clear ran";
    EXPECT_TRUE(MacStandins::ask(QStringLiteral("networksetup"),
                                 {QStringLiteral("-getwebproxy"), QStringLiteral("USB 10/100/1000 LAN")})
                    .startsWith(QStringLiteral("Enabled: No")));
    EXPECT_TRUE(coreStopped());
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_GE(indexOf(QStringLiteral("释放托盘管理器资源")), 0);
    EXPECT_FALSE(TrayManager::instance().hasListener(&TrayManagerWrapper::getInstance()));
    EXPECT_GE(indexOf(QStringLiteral("应用程序清理完成，准备退出")), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, AppInitializerFailingStepTest,
                         ::testing::Values(FailingQuitStep{"TaskQueueThrows", "应用程序清理过程中出错: 回调失败"},
                                           FailingQuitStep{"ProxyClearFails", "系统代理清除失败"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AppInitializerTest, ACoreThatNeverInitialisesStillLetsStartUpSucceed) {
    _core->setScenario(Json::parse(R"({"actions": {"initClash": {"reply": "none"}}})"));
    EXPECT_TRUE(initialize());
    EXPECT_EQ(indexOf(QStringLiteral("ClashService启动成功")), -1);
    expectInOrder({QStringLiteral("初始化Clash组件..."), QStringLiteral("Clash初始化完成"),
                   QStringLiteral("托盘管理器初始化成功")});
    quit();
    EXPECT_TRUE(coreStopped());
}

TEST_F(AppInitializerTest, AChildCoreIsStoppedEvenWhenTheServiceBelievesItNeverStarted) {
    ASSERT_TRUE(initialize());
    ClashService::getInstance().setInitializedForTests(false);
    ASSERT_NE(ProcessManager::getInstance().childPid(), 0);
    quit();
    EXPECT_EQ(indexOf(QStringLiteral("关闭 ClashService")), -1);
    EXPECT_TRUE(coreStopped());
}

TEST_F(AppInitializerTest, AHangingStepIsAbandonedAfterTheWatchdog) {
    ASSERT_TRUE(initialize());
    auto hanging = std::make_unique<HangingProxy>();
    HangingProxy *proxy = hanging.get();
    Completer<void> release = hanging->release;
    ProxyManager::resetForTests(std::move(hanging));
    AppInitializer stuck;
    ASSERT_NO_FATAL_FAILURE(setProxy());
    proxy->hang = true;

    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    auto quitting = stuck.saveAndCleanup();
    clock.advance(19999);
    EXPECT_FALSE(quitting.isReady());
    clock.advance(1);
    EXPECT_TRUE(quitting.isReady());
    EXPECT_GE(indexOf(QStringLiteral("应用程序清理超时，放弃等待并退出")), 0);

    // Let the abandoned clean-up finish before the fixture goes; its waits are on the virtual clock.
    release.complete();
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(50);
        return loggedMessages().contains(QStringLiteral("应用程序清理完成，准备退出"));
    }, 15000));
}

class LogSettingsTest : public AppInitializerTest,
                        public ::testing::WithParamInterface<std::tuple<const char *, LogLevel, bool>> {};

TEST_P(LogSettingsTest, LevelAndSwitchesComeFromTheSettingsFile) {
    const auto &[settings, level, coreOn] = GetParam();
    writeSettings(QByteArray(settings));
    ASSERT_TRUE(initialize());
    for (LogLevel l : kAllLogLevels)
        EXPECT_EQ(AppLogger::getInstance().isLevelEnabled(l), l >= level) << logLevelName(l).toStdString();
    EXPECT_EQ(AppLogger::getInstance().isTypeEnabled(LogType::core), coreOn);
    EXPECT_TRUE(AppLogger::getInstance().isTypeEnabled(LogType::app));
    EXPECT_TRUE(AppLogger::getInstance().isTypeEnabled(LogType::http));
    EXPECT_FALSE(AppLogger::getInstance().isTypeEnabled(LogType::subscribe));
}

INSTANTIATE_TEST_SUITE_P(
    Files, LogSettingsTest,
    ::testing::Values(std::make_tuple(R"({"min_log_level":"verbose"})", LogLevel::info, false),
                      std::make_tuple(R"({"min_log_level":"error"})", LogLevel::error, false),
                      std::make_tuple(R"({"log_filters":{"core":true,"other":false}})", LogLevel::info, true)));
