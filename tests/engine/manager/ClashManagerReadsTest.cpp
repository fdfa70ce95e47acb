#include "engine/manager/ClashManager.h"

#include "engine/service/ClashService.h"
#include "settings/AppConfigManager.h"
#include "support/ClashManagerFixture.h"
#include "support/EventWait.h"
#include "support/JsonKeys.h"
#include "support/ProxyClients.h"
#include "support/QtPrinters.h"
#include "support/VirtualClock.h"

#include <QCoroTask>
#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>

#include <gmock/gmock.h>

#include <memory>
#include <vector>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using ClashManagerTest = ClashManagerFixture;

// ---------------------------------------------------------------------------------------------
// Status map

TEST_F(ClashManagerTest, StatusBeforeTheCoreWasStarted) {
    const json info = waitForTask(manager().getServiceStatusInfo());
    EXPECT_THAT(keysOf(info), ElementsAre("isInitialized", "isRunning", "isTunMode", "currentMode", "platform", "status",
                                  "errorMessage", "ports", "connection"));
    EXPECT_EQ(info["isInitialized"], false);
    EXPECT_EQ(info["status"], "not_initialized");
    EXPECT_EQ(info["platform"], "macos");
    EXPECT_EQ(info["ports"].dump(), "{}");
    EXPECT_EQ(info["connection"]["connected"], false);
    EXPECT_EQ(info["connection"]["api_available"], false);
    EXPECT_EQ(info["connection"]["error"], "服务未初始化");
    EXPECT_EQ(manager().status(), ServiceStatus::stopped);
}

TEST_F(ClashManagerTest, StatusOfARunningCoreShowsTheConfiguredPorts) {
    ASSERT_TRUE(saveSettings([](AppConfigModel &settings) {
        settings.port.reset();
        settings.mixedPort = 17890;
        settings.socksPort = 17891;
        settings.externalController = QStringLiteral("127.0.0.1:19090");
    }));
    startCore();

    const json info = waitForTask(manager().getServiceStatusInfo());

    EXPECT_EQ(info["isInitialized"], true);
    EXPECT_EQ(info["isRunning"], true);
    EXPECT_EQ(info["status"], "running");
    EXPECT_EQ(info["ports"].dump(), R"({"mixed":17890,"http":0,"socks":17891,"external_controller":"127.0.0.1:19090"})");
    EXPECT_THAT(keysOf(info["connection"]), ElementsAre("connected", "api_available", "last_check"));
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(info["connection"]["last_check"].get<std::string>()),
                                      Qt::ISODateWithMs)
                    .isValid());
    EXPECT_TRUE(manager().isRunning());
    EXPECT_EQ(manager().status(), ServiceStatus::running);
    EXPECT_EQ(serviceStatusName(manager().status()), QStringLiteral("ServiceStatus.running"));
    // A core that answers is alive, but its listeners were never started.
    EXPECT_TRUE(waitForTask(manager().isServiceAvailable()));
    EXPECT_FALSE(manager().listenersStarted());
}

TEST_F(ClashManagerTest, StatusAfterTheCoreDied) {
    core->setScenario(crashAtTrafficRead());
    startListening();
    ASSERT_NO_FATAL_FAILURE(readTrafficUntilTheCoreExits());

    const json info = waitForTask(manager().getServiceStatusInfo());
    EXPECT_EQ(info["status"], "process_stopped");
    EXPECT_EQ(info["isRunning"], false);
    EXPECT_EQ(info["ports"].dump(), "{}");
    EXPECT_EQ(info["connection"]["error"], "底层进程未运行");
    EXPECT_FALSE(manager().isRunning());
    EXPECT_FALSE(manager().listenersStarted());
    EXPECT_FALSE(waitForTask(manager().isServiceAvailable()));
}

// ---------------------------------------------------------------------------------------------
// Traffic, connections, delay

// A core that answers but whose listeners the manager does not believe started is not asked.
TEST_F(ClashManagerTest, ConnectionsAreNotAskedForWhileTheCoreIsNotRunning) {
    startListening();
    ASSERT_TRUE(waitForTask(manager().stopClash()));
    EXPECT_EQ(waitForTask(manager().getConnections()), QStringLiteral("{}"));
    EXPECT_FALSE(core->methods().contains(QStringLiteral("getConnections")));
    EXPECT_TRUE(logged(QStringLiteral("Clash未运行，无法获取连接信息")));
}

TEST_F(ClashManagerTest, TrafficIsReadOnlyWhileRunning) {
    EXPECT_FALSE(waitForTask(manager().getTrafficInfo()).has_value());
    EXPECT_FALSE(waitForTask(manager().getTotalTrafficInfo()).has_value());
    EXPECT_FALSE(waitForTask(manager().resetTrafficStats()));
    EXPECT_EQ(waitForTask(manager().getConnections()), QStringLiteral("{}"));
    EXPECT_EQ(waitForTask(manager().testNodeLatency(QStringLiteral("香港 01"))), -1);
    EXPECT_EQ(manager().lastError(), QStringLiteral("Clash 未运行"));

    startCore();
    ASSERT_TRUE(waitForTask(manager().updateConfig(false, false)));
    ASSERT_TRUE(waitForTask(manager().startClash()));
    ASSERT_TRUE(relayThrough(static_cast<std::uint16_t>(*store().config().mixedPort), 3000, 70000));
    const auto speed = waitForTask(manager().getTrafficInfo());
    ASSERT_TRUE(speed.has_value());
    EXPECT_EQ(speed->dump(), R"({"up":3000,"down":70000})");
    EXPECT_EQ(waitForTask(manager().getTrafficInfo())->dump(), R"({"up":0,"down":0})") << "a speed, not a total";
    const auto total = waitForTask(manager().getTotalTrafficInfo());
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(total->dump(), R"({"up":3000,"down":70000})");
    EXPECT_TRUE(waitForTask(manager().resetTrafficStats()));
    EXPECT_EQ(waitForTask(manager().getTotalTrafficInfo())->dump(), R"({"up":0,"down":0})");

    // Nothing reached the core while it was not running.
    EXPECT_EQ(core->received(QStringLiteral("getTraffic")).size(), 2u);
    EXPECT_EQ(core->received(QStringLiteral("resetTraffic")).size(), 1u);
}

struct TrafficFailure {
    const char *name;
    json scenario;
    const char *lastError;
    friend void PrintTo(const TrafficFailure &c, std::ostream *os) { *os << c.name; }
};

class ClashManagerTrafficFailure : public ClashManagerTest, public ::testing::WithParamInterface<TrafficFailure> {};

TEST_P(ClashManagerTrafficFailure, AFailedReadIsNoTraffic) {
    core->setScenario({{"actions", {{"getTraffic", GetParam().scenario}}}});
    startListening();
    setReplyTimeout(200);
    EXPECT_FALSE(waitForTask(manager().getTrafficInfo()).has_value());
    EXPECT_THAT(manager().lastError().toStdString(), HasSubstr(GetParam().lastError));
    EXPECT_TRUE(manager().lastError().startsWith(QStringLiteral("获取流量信息失败: ")));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ClashManagerTrafficFailure,
    ::testing::Values(TrafficFailure{"NoReply", {{"reply", "none"}}, "请求超时"},
                      TrafficFailure{"FailureMap",
                                     {{"reply", "data"}, {"data", {{"success", false}, {"error", "内核忙"}}}},
                                     "内核忙"},
                      TrafficFailure{"NotJson", {{"reply", "data"}, {"data", "up=1"}}, "parse"},
                      TrafficFailure{"NotAMap", {{"reply", "data"}, {"data", json::array({1, 2})}}, "[1,2]"},
                      // Read whole, its first copy overflowed the stack.
                      TrafficFailure{"NestedTooDeep",
                                     {{"reply", "data"},
                                      {"data", R"({"up":)" + std::string(20000, '[') + std::string(20000, ']') + "}"}},
                                     "JSON 嵌套超过 128 层"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClashManagerTest, ConnectionsAreListedAndClosed) {
    core->setScenario({{"initialConnections", 3}});
    startListening();

    const json listed = json::parse(waitForTask(manager().getConnections()).toStdString());
    ASSERT_EQ(listed["connections"].size(), 3u);
    const std::string first = listed["connections"][0]["id"].get<std::string>();

    EXPECT_TRUE(waitForTask(manager().closeConnection(QString::fromStdString(first))));
    EXPECT_EQ(core->received(QStringLiteral("closeConnection")).at(0).data, first);
    EXPECT_FALSE(waitForTask(manager().closeConnection(QStringLiteral("no-such-id"))));
    EXPECT_EQ(json::parse(waitForTask(manager().getConnections()).toStdString())["connections"].size(), 2u);
    EXPECT_TRUE(waitForTask(manager().closeConnections()));
    EXPECT_EQ(json::parse(waitForTask(manager().getConnections()).toStdString())["connections"].size(), 0u);
}

TEST_F(ClashManagerTest, AFailedConnectionsReadIsAnEmptyObject) {
    core->setScenario({{"actions", {{"getConnections", {{"reply", "none"}}}}}});
    startListening();
    setReplyTimeout(200);
    EXPECT_EQ(waitForTask(manager().getConnections()), QStringLiteral("{}"));
}

struct DelayCase {
    const char *name;
    json scenario;
    int delay;
    const char *lastError;
    friend void PrintTo(const DelayCase &c, std::ostream *os) { *os << c.name; }
};

class ClashManagerDelay : public ClashManagerTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(ClashManagerDelay, TheDelayIsTheCoresValueOrMinusOne) {
    const DelayCase &c = GetParam();
    if (!c.scenario.is_null())
        core->setScenario({{"actions", {{"asyncTestDelay", c.scenario}}}});
    startListening();
    setReplyTimeout(200);
    ASSERT_TRUE(waitForTask(manager().updateConfig(false, false)));

    const int delay = waitForTask(manager().testNodeLatency(QStringLiteral("香港 01")));

    if (c.delay == -2) {
        EXPECT_GT(delay, 0);
    } else {
        EXPECT_EQ(delay, c.delay);
    }
    EXPECT_EQ(manager().lastError(), QString::fromUtf8(c.lastError));
    const json sent = core->received(QStringLiteral("asyncTestDelay")).at(0).data;
    EXPECT_EQ(sent["proxy-name"], "香港 01");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ClashManagerDelay,
    ::testing::Values(DelayCase{"Measured", json(), -2, ""},
                      DelayCase{"Zero", {{"reply", "data"}, {"data", {{"value", 0}}}}, 0, ""},
                      DelayCase{"Negative", {{"reply", "data"}, {"data", {{"value", -7}}}}, -7, ""},
                      DelayCase{"NoValue", {{"reply", "data"}, {"data", {{"name", "香港 01"}}}}, -1, "返回结果格式错误"},
                      DelayCase{"NoReply", {{"reply", "none"}}, -1, "返回结果格式错误"},
                      DelayCase{"NotJson", {{"reply", "data"}, {"data", "timeout"}}, -1, "解析结果失败"},
                      DelayCase{"ValueAsText", {{"reply", "data"}, {"data", {{"value", "12"}}}}, -1, "解析结果失败"},
                      DelayCase{"NotAMap", {{"reply", "data"}, {"data", json::array({12})}}, -1, "解析结果失败"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Pure helpers and the port probe

struct FormatCase {
    qint64 value;
    const char *traffic;
    const char *speed;
    friend void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.value; }
};

class ClashManagerFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ClashManagerFormat, StepsOf1024) {
    EXPECT_EQ(ClashManager::formatTraffic(GetParam().value), QString::fromUtf8(GetParam().traffic));
    EXPECT_EQ(ClashManager::formatSpeed(GetParam().value), QString::fromUtf8(GetParam().speed));
}

INSTANTIATE_TEST_SUITE_P(Values, ClashManagerFormat,
                         ::testing::Values(FormatCase{-5, "-5 B", "-5 B/s"}, FormatCase{0, "0 B", "0 B/s"},
                                           FormatCase{1023, "1023 B", "1023 B/s"},
                                           FormatCase{1024, "1.0 KB", "1.0 KB/s"},
                                           FormatCase{1536, "1.5 KB", "1.5 KB/s"},
                                           FormatCase{1048575, "1024.0 KB", "1024.0 KB/s"},
                                           FormatCase{1048576, "1.0 MB", "1.0 MB/s"},
                                           FormatCase{1073741823, "1024.0 MB", "1024.0 MB/s"},
                                           FormatCase{1073741824, "1.00 GB", "1.00 GB/s"},
                                           FormatCase{5905580032, "5.50 GB", "5.50 GB/s"}));

TEST_F(ClashManagerTest, NetworkIsReadyOnlyWhenTheMixedPortAccepts) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(saveSettings([&](AppConfigModel &settings) { settings.mixedPort = server.serverPort(); }));
    EXPECT_TRUE(waitForTask(manager().isNetworkReady()));

    server.close();
    EXPECT_FALSE(waitForTask(manager().isNetworkReady()));

    ASSERT_TRUE(saveSettings([](AppConfigModel &settings) { settings.mixedPort.reset(); }));
    EXPECT_FALSE(waitForTask(manager().isNetworkReady()));
}

// A listener whose queue is full never completes the hand-shake: the probe gives up after 500 ms.
TEST_F(ClashManagerTest, ThePortProbeIsBounded) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    const quint16 port = ntohs(address.sin_port);
    // Fill the accept queue so later hand-shakes stall.
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    waitUntil([] { return false; }, 100);

    ASSERT_TRUE(saveSettings([&](AppConfigModel &settings) { settings.mixedPort = port; }));
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    bool done = false;
    bool ready = true;
    auto body = [&]() -> QCoro::Task<void> {
        ready = co_await manager().isNetworkReady();
        done = true;
    };
    auto probe = body();
    waitUntil([&] { return done; }, 200);
    ASSERT_FALSE(done) << "the hand-shake should have stalled";
    clock.advance(500);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(ready);
    EXPECT_THAT(clock.requestedWaits(), ElementsAre(500));
    ::close(fd);
}

} // namespace
