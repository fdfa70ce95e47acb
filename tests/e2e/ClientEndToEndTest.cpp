// The whole client as a user meets it: the local build's RuvenaMac, unchanged, started by the
// demo's launcher against the service and core stand-ins, worked through its pages by the
// preloaded UI driver. One client at a time (fixed service ports).

#include "MainRoad.h"
#include "engine/manager/ClashManager.h"
#include "support/LocalClient.h"
#include "support/ProxyClients.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <ostream>
#include <thread>
#include <tuple>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

class ClientEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        QString why;
        if (!LocalClient::built(&why))
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(_dir.isValid());
        // Kept when a test fails: the launcher's output, the logs and the screenshots tell why.
        _dir.setAutoRemove(false);
        client = std::make_unique<LocalClient>(_dir.path());
        client->useOwnProxyPorts();
    }

    void TearDown() override {
        if (!client)
            return;
        if (HasFailure())
            std::cerr << "launcher output:\n" << client->output().toStdString() << "\nkept in " << _dir.path().toStdString()
                      << "\n";
        client.reset();
        if (!HasFailure())
            _dir.remove();
    }

    void startSignedIn() {
        ASSERT_TRUE(client->start()) << client->output().toStdString();
        std::string problem;
        ASSERT_TRUE(client->signIn(&problem)) << problem;
    }

    Json find(const Json &selector) {
        Json command = selector;
        command["cmd"] = "find";
        return client->driver().send(command);
    }
    bool click(const Json &selector) {
        Json command = selector;
        command["cmd"] = "click";
        return client->driver().send(command).value("ok", false);
    }
    bool shows(const QString &text) {
        return client->driver().texts().find(text.toStdString()) != std::string::npos;
    }
    // Polls the window's texts until the condition holds; false after timeoutMs.
    bool eventually(const std::function<bool()> &condition, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return condition();
    }

    QTemporaryDir _dir;
    std::unique_ptr<LocalClient> client;
};

// ------------------------------------------------------------------------------------------
// The main road

TEST_F(ClientEndToEndTest, SignInPickANodeSwitchOnRelayTrafficCloseAConnectionSwitchOff) {
    ASSERT_TRUE(client->start()) << client->output().toStdString();
    std::string problem;
    // The welcome page leads on to sign-in as soon as its checks pass.
    ASSERT_TRUE(client->driver().waitFor(Json{{"placeholder", "用户名"}}, 30000)) << client->driver().texts();
    client->screenshot(QStringLiteral("01-sign-in"));
    ASSERT_TRUE(client->signIn(&problem)) << problem;
    client->screenshot(QStringLiteral("02-home"));

    ASSERT_TRUE(MainRoad::pickNode(client->driver(), "日本 02", &problem,
                                   [&] { client->screenshot(QStringLiteral("03-nodes")); }))
        << problem;
    EXPECT_TRUE(find(Json{{"text", "日本 02"}}).value("found", false)) << "the dashboard shows the node picked";

    ASSERT_TRUE(client->switchProxyOn(&problem)) << problem;
    client->screenshot(QStringLiteral("04-proxy-on"));
    const int mixedPort = client->systemProxyPort();
    for (const QString &service : client->enabledServices()) {
        const QString web = client->networksetup({QStringLiteral("-getwebproxy"), service});
        EXPECT_TRUE(web.contains(QStringLiteral("Server: 127.0.0.1"))) << web.toStdString();
        EXPECT_TRUE(web.contains(QStringLiteral("Port: %1").arg(mixedPort))) << web.toStdString();
        EXPECT_TRUE(client->proxiesOn(service)) << service.toStdString();
    }

    // Through the mixed port as a browser would: a CONNECT tunnel and a SOCKS5 connection, each
    // fed 3 MiB over 3 s by the test's own server, and one tunnel held open with no traffic.
    constexpr std::size_t kDown = 3 * 1024 * 1024;
    constexpr std::size_t kUp = 64 * 1024;
    LoopbackTarget server({.send = kDown, .sendOverMs = 3000});
    LoopbackTarget quiet({});
    TestSocket viaConnect = TestSocket::connectTo(static_cast<std::uint16_t>(mixedPort));
    TestSocket viaSocks = TestSocket::connectTo(static_cast<std::uint16_t>(mixedPort));
    TestSocket held = TestSocket::connectTo(static_cast<std::uint16_t>(mixedPort));
    ASSERT_EQ(httpConnect(viaConnect, "127.0.0.1:" + std::to_string(server.port())), 200);
    ASSERT_EQ(socks5Connect(viaSocks, "127.0.0.1", server.port()).code, 0);
    ASSERT_EQ(httpConnect(held, "127.0.0.1:" + std::to_string(quiet.port())), 200);
    ASSERT_TRUE(viaSocks.sendAll(patternBytes(kUp, 3)));

    std::thread reader([&] { viaSocks.receive(kDown, 10000); });
    bool sawSpeed = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::size_t got = 0;
    while (got < kDown && Clock::now() < deadline) {
        got += viaConnect.receive(std::min<std::size_t>(256 * 1024, kDown - got), 2000).size();
        // "下载" shows the speed while the bytes flow; "上传" has nothing to show.
        static const QRegularExpression speed(QStringLiteral("^[1-9][0-9.]* (B|KB|MB)/s$"));
        for (const Json &text : client->driver().send(Json{{"cmd", "texts"}}).value("texts", Json::array()))
            if (speed.match(QString::fromStdString(text.get<std::string>())).hasMatch())
                sawSpeed = true;
        if (sawSpeed && got > kDown / 2)
            client->screenshot(QStringLiteral("05-traffic"));
    }
    reader.join();
    ASSERT_EQ(got, kDown);
    EXPECT_TRUE(sawSpeed) << "no download speed was shown while 3 MiB arrived";
    const QString totalUp = ClashManager::formatTraffic(kUp);
    const QString totalDown = ClashManager::formatTraffic(2 * kDown);
    EXPECT_TRUE(eventually([&] { return shows(totalUp) && shows(totalDown); }, 5000))
        << "expected totals " << totalUp.toStdString() << " / " << totalDown.toStdString() << "; shown:\n"
        << client->driver().texts();
    client->screenshot(QStringLiteral("06-totals"));

    // The held-open tunnel on the connections tab, and closing it from its card.
    ASSERT_TRUE(click(Json{{"text", "日志"}})) << client->driver().texts();
    const QString target = QStringLiteral("127.0.0.1:%1").arg(quiet.port());
    ASSERT_TRUE(eventually([&] { return shows(target); }, 10000)) << client->driver().texts();
    EXPECT_TRUE(shows(QStringLiteral("Proxy → 日本 02"))) << client->driver().texts();
    client->screenshot(QStringLiteral("07-connections"));
    // The newest card comes first: the held tunnel was opened last.
    ASSERT_TRUE(click(Json{{"tooltip", "关闭连接"}, {"index", 0}}));
    ASSERT_TRUE(client->driver().waitFor(Json{{"text", "确定"}}, 5000));
    client->screenshot(QStringLiteral("08-close-connection"));
    ASSERT_TRUE(click(Json{{"text", "确定"}}));
    EXPECT_TRUE(held.waitForEnd(2000)) << "the closed tunnel still delivers";
    EXPECT_TRUE(eventually([&] { return !shows(target); }, 5000)) << client->driver().texts();
    client->screenshot(QStringLiteral("09-connection-closed"));

    // Switching off clears every service's proxies.
    ASSERT_TRUE(click(Json{{"text", "首页"}}) || click(Json{{"text", "仪表盘"}})) << client->driver().texts();
    ASSERT_TRUE(client->driver().waitFor(Json{{"text", "点击停止"}}, 5000)) << client->driver().texts();
    ASSERT_TRUE(MainRoad::switchOff(client->driver(), &problem)) << problem;
    client->screenshot(QStringLiteral("10-proxy-off"));
    for (const QString &service : client->enabledServices())
        EXPECT_TRUE(eventually([&] { return client->proxiesOff(service); }, 5000)) << service.toStdString();
}

// ------------------------------------------------------------------------------------------
// A client that did not get to quit

// Killed with the proxy on, the client leaves every service pointing at its closed mixed port
// and its control socket file behind; started again, it clears both before its first page.
TEST_F(ClientEndToEndTest, AKilledClientStartedAgainLeavesNoTrafficOnADeadPort) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    std::string problem;
    ASSERT_TRUE(client->switchProxyOn(&problem)) << problem;
    const QStringList sockets = client->controlSockets();
    ASSERT_FALSE(sockets.isEmpty());
    const QStringList services = client->enabledServices();
    ASSERT_FALSE(services.isEmpty());
    ASSERT_GT(client->clientPid(), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(client->clientPid()), SIGKILL), 0);
    ASSERT_TRUE(client->waitForExit(25000).has_value());
    for (const QString &service : services)
        ASSERT_TRUE(client->proxiesOn(service)) << "the kill left " << service.toStdString() << " on the dead port";
    for (const QString &socket : sockets)
        ASSERT_TRUE(QFileInfo::exists(socket)) << socket.toStdString();

    client = std::make_unique<LocalClient>(_dir.path());
    ASSERT_TRUE(client->start()) << client->output().toStdString();
    // The first page after the welcome page (sign-in, or home for a kept sign-in) opens once the
    // start-up has run.
    ASSERT_TRUE(eventually([&] {
        return find(Json{{"placeholder", "用户名"}}).value("found", false) || find(Json{{"text", "点击加速"}}).value("found", false);
    }, 30000)) << client->driver().texts();
    for (const QString &service : services)
        EXPECT_TRUE(client->proxiesOff(service)) << service.toStdString();
    for (const QString &socket : sockets)
        EXPECT_FALSE(QFileInfo::exists(socket)) << socket.toStdString();
}

// ------------------------------------------------------------------------------------------
// Every way of quitting runs the one shutdown routine

// A desktop with a tray, for the one quit path that needs it: a virtual X display (offscreen
// has no tray), a session bus of the test's own, and on it the tray host stand-in.
class TrayDesktop {
public:
    explicit TrayDesktop(const QString &folder) {
        _bus.setProgram(QStringLiteral("dbus-daemon"));
        _bus.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        _bus.start();
        if (!_bus.waitForReadyRead(10000))
            return;
        _address = QString::fromUtf8(_bus.readLine()).trimmed();
        for (_display = 99; QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(_display)) ||
                            QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(_display));
             ++_display) {
        }
        _xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(_display), QStringLiteral("-screen"),
                                            QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        for (int i = 0; i < 100 && !QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(_display)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
        _tray.setProcessEnvironment(environment);
        _tray.setStandardErrorFile(QDir(folder).filePath(QStringLiteral("tray-host.log")));
        _tray.start(QStringLiteral(RUVENA_BINARY_DIR "/tools/tray-host-standin/tray-host-standin"), {});
        _ready = _tray.waitForReadyRead(10000) && _tray.readLine().contains("ready");
    }
    ~TrayDesktop() {
        for (QProcess *process : {&_tray, &_xvfb, &_bus}) {
            process->terminate();
            if (!process->waitForFinished(5000))
                process->kill();
            process->waitForFinished(2000);
        }
    }
    bool ready() const { return _ready; }
    void prepare(LocalClient &client) const {
        client.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
        client.setEnvironment(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(_display));
        client.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }
    // The next line the tray host prints, decoded; null after timeoutMs.
    Json next(int timeoutMs) {
        if (!_tray.canReadLine() && !_tray.waitForReadyRead(timeoutMs))
            return Json();
        return Json::parse(_tray.readLine().toStdString(), nullptr, false);
    }
    bool click(const std::string &label) {
        _tray.write(QByteArray::fromStdString("click " + label + "\n"));
        return next(10000).value("ok", false);
    }

private:
    QProcess _bus;
    QProcess _xvfb;
    QProcess _tray;
    QString _address;
    int _display = 99;
    bool _ready = false;
};

struct QuitCase {
    const char *name;
    std::function<bool(LocalClient &, TrayDesktop *)> quit;
    bool needsTray = false;
};

void PrintTo(const QuitCase &c, std::ostream *os) {
    *os << c.name;
}


class ClientQuitPath : public ClientEndToEndTest,
                       public ::testing::WithParamInterface<std::tuple<QuitCase, bool>> {
protected:
    const QuitCase &way() const { return std::get<0>(GetParam()); }
    bool proxyOn() const { return std::get<1>(GetParam()); }
};

TEST_P(ClientQuitPath, EndsCleanlyWithTheCoreStoppedAndTheProxyOff) {
    std::unique_ptr<TrayDesktop> desktop;
    if (way().needsTray) {
        desktop = std::make_unique<TrayDesktop>(_dir.path());
        ASSERT_TRUE(desktop->ready()) << "no session bus, virtual display or tray host";
        desktop->prepare(*client);
    }
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    if (proxyOn()) {
        std::string problem;
        ASSERT_TRUE(client->switchProxyOn(&problem)) << problem;
    }
    if (desktop) {
        const Json item = desktop->next(15000);
        if (item.is_null())
            GTEST_SKIP() << "Qt registered no tray item with the tray host on this platform";
        EXPECT_EQ(item.value("toolTip", std::string()), "Pelko");
    }
    const QString pidFile = client->findFile(QStringLiteral("libclash-helper.pid"));
    ASSERT_FALSE(pidFile.isEmpty());
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t corePid = static_cast<pid_t>(file.readAll().trimmed().toLongLong());
    ASSERT_GT(corePid, 1);
    ASSERT_FALSE(client->controlSockets().isEmpty());

    ASSERT_TRUE(way().quit(*client, desktop.get()));
    const std::optional<int> code = client->waitForExit(25000);
    ASSERT_TRUE(code.has_value()) << "still running 25 s after the quit";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(QString::fromUtf8([&] {
                  QFile record(client->findFile(QStringLiteral("core-standin-exit.log")));
                  record.open(QIODevice::ReadOnly);
                  return record.readAll();
              }()),
              QStringLiteral("shutdown\n"));
    EXPECT_NE(::kill(corePid, 0), 0) << "the core outlived the client";
    EXPECT_FALSE(QFileInfo::exists(pidFile));
    EXPECT_TRUE(client->controlSockets().isEmpty()) << client->controlSockets().join(QLatin1Char(' ')).toStdString();
    for (const QString &service : client->enabledServices())
        EXPECT_TRUE(client->proxiesOff(service)) << service.toStdString();
}

const auto kWaysToQuit = ::testing::Values(QuitCase{"TrayExit", [](LocalClient &, TrayDesktop *tray) { return tray->click("退出"); }, true},
                      QuitCase{"CtrlQ",
                               [](LocalClient &c, TrayDesktop *) {
                                   return c.driver().send(Json{{"cmd", "keys"}, {"keys", "Ctrl+Q"}}).value("ok", false);
                               }},
                      QuitCase{"ClosingTheWindow",
                               [](LocalClient &c, TrayDesktop *) {
                                   return c.driver().send(Json{{"cmd", "close"}}).value("ok", false);
                               }},
                      QuitCase{"Sigterm",
                               [](LocalClient &c, TrayDesktop *) {
                                   return c.clientPid() > 0 && ::kill(static_cast<pid_t>(c.clientPid()), SIGTERM) == 0;
                               }});

INSTANTIATE_TEST_SUITE_P(AtHome, ClientQuitPath, ::testing::Combine(kWaysToQuit, ::testing::Values(false)),
                         [](const auto &info) { return std::string(std::get<0>(info.param).name); });
INSTANTIATE_TEST_SUITE_P(WithTheProxyOn, ClientQuitPath, ::testing::Combine(kWaysToQuit, ::testing::Values(true)),
                         [](const auto &info) { return std::string(std::get<0>(info.param).name); });


} // namespace
