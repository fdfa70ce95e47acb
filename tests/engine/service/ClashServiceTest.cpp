#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/RecordingCommandRunner.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>

namespace {

using Json = nlohmann::ordered_json;

// The channel against a peer of the test's own, over the real socket; time runs on the virtual
// clock, so every time-out and spacing is exact.
class ClashServiceTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        PathManager::getInstance().initialize();
        service = &ClashService::getInstance();
        service->allowSameUserPeersForTests(true);
        service->setInitializedForTests(true);
        QObject::connect(service, &ClashService::messageStream, service, [this](const ControlMessage &m) { stream.push_back(m.json()); });
    }

    void TearDown() override {
        if (HasFailure())
            for (const auto &entry : AppLogger::getInstance().memoryLogs(LogType::app))
                std::cerr << entry.toString().toStdString() << "\n";
        peers.clear();
        ClashService::resetForTests();
        ProcessManager::resetForTests();
        VirtualClock::drainEvents();
        TestEnvironment::TearDown();
    }

    QLocalSocket *connectPeer() {
        auto socket = std::make_unique<QLocalSocket>();
        QLocalSocket *raw = socket.get();
        peers.push_back(std::move(socket));
        raw->connectToServer(service->socketPath());
        EXPECT_TRUE(waitUntil([&] { return raw->state() == QLocalSocket::ConnectedState; }));
        VirtualClock::drainEvents();
        return raw;
    }

    // The next line the service wrote to the peer, parsed.
    static std::optional<Json> nextLine(QLocalSocket *peer, int ms = 3000) {
        if (!waitUntil([&] { return peer->canReadLine(); }, ms))
            return std::nullopt;
        return Json::parse(peer->readLine().toStdString());
    }

    // An action sent now goes out through this peer, and its answer comes back.
    ::testing::AssertionResult actionGoesThrough(QLocalSocket *peer) {
        auto task = service->forceGc();
        const auto request = nextLine(peer);
        if (!request)
            return ::testing::AssertionFailure() << "no request reached the peer";
        reply(peer, *request, true);
        if (!awaitTask(task))
            return ::testing::AssertionFailure() << "the answer did not come back";
        return ::testing::AssertionSuccess();
    }

    // A probe sent now reaches the peer and is answered; the probe's rate limit counts from it.
    ::testing::AssertionResult probeAnswered(QLocalSocket *peer) {
        auto probe = service->invokeAction(ActionMethod::getIsRunning);
        const auto request = nextLine(peer);
        if (!request)
            return ::testing::AssertionFailure() << "no probe reached the peer";
        reply(peer, *request, true);
        awaitTask(probe);
        return ::testing::AssertionSuccess();
    }

    static void reply(QLocalSocket *peer, const Json &request, const Json &data) {
        Json answer = Json::object();
        answer["method"] = request["method"];
        answer["data"] = data;
        answer["id"] = request["id"];
        peer->write(QByteArray::fromStdString(answer.dump() + "\n"));
        peer->flush();
    }

    VirtualClock clock;
    VirtualClock::Scope scope{clock};
    // No test here may reach a real process tool.
    RecordingCommandRunner commands{[](const CommandSpec &) { return RecordingCommandRunner::exited(1); }};
    ClashService *service = nullptr;
    std::vector<std::unique_ptr<QLocalSocket>> peers;
    std::vector<Json> stream;
};

TEST_F(ClashServiceTest, SocketIsPrivateAndGoesWithTheService) {
    const QString path = service->socketPath();
    EXPECT_TRUE(path.startsWith(tempDir() + QStringLiteral("/pelko_")));
    EXPECT_EQ(unixMode(path), 0600);
    ClashService::resetForTests();
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(ClashServiceTest, ReplyIsMatchedByIdAndEveryObjectReachesTheStream) {
    QLocalSocket *peer = connectPeer();
    auto task = service->invokeAction(ActionMethod::getTraffic);
    const auto request = nextLine(peer);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["method"], "getTraffic");
    EXPECT_FALSE(request->contains("data"));
    EXPECT_EQ((*request)["id"].get<std::string>().size(), 36u);

    // Someone else's reply and an event first: neither ends the call.
    peer->write(R"({"method":"getTraffic","data":{"up":9},"id":"other"})"
                "\n"
                R"({"method":"message","data":"{\"type\":\"close\"}"})"
                "\n");
    reply(peer, *request, Json::parse(R"({"up":1,"down":2})"));
    const ActionResult result = awaitTask(task);
    EXPECT_EQ(result.id(), QString::fromStdString((*request)["id"]));
    EXPECT_EQ(ClashService::extractText(result), QStringLiteral(R"({"up":1,"down":2})"));

    ASSERT_TRUE(waitUntil([&] { return stream.size() == 3; }));
    EXPECT_EQ(stream[0]["id"], "other");
    EXPECT_EQ(stream[1]["method"], "message");
    EXPECT_EQ(stream[2]["id"], (*request)["id"]);
}

TEST_F(ClashServiceTest, IdenticalRequestsShareOneExchange) {
    QLocalSocket *peer = connectPeer();
    auto first = service->invokeAction(ActionMethod::getIsRunning);
    auto second = service->invokeAction(ActionMethod::getIsRunning);
    const auto request = nextLine(peer);
    ASSERT_TRUE(request);
    reply(peer, *request, true);
    EXPECT_EQ(awaitTask(first).id(), awaitTask(second).id());
    EXPECT_FALSE(nextLine(peer, 200)) << "a second line went out";
}

TEST_F(ClashServiceTest, RequestsWithDifferentDataAreNotJoined) {
    QLocalSocket *peer = connectPeer();
    auto a = service->closeConnection(QStringLiteral("a"));
    auto b = service->closeConnection(QStringLiteral("b"));
    const auto first = nextLine(peer);
    const auto second = nextLine(peer);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["data"], "a");
    EXPECT_EQ((*second)["data"], "b");
    reply(peer, *first, true);
    reply(peer, *second, false);
    EXPECT_TRUE(awaitTask(a));
    EXPECT_FALSE(awaitTask(b));
}

class ClashServiceRateLimitTest : public ClashServiceTest, public ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(ClashServiceRateLimitTest, ProbeIsLimitedWithinOneSecondOfTheLastSend) {
    const auto [after, limited] = GetParam();
    QLocalSocket *peer = connectPeer();
    ASSERT_TRUE(probeAnswered(peer));

    clock.advance(after);
    auto second = service->invokeAction(ActionMethod::getIsRunning);
    if (limited) {
        const ActionResult result = awaitTask(second);
        EXPECT_EQ(ClashService::extractText(result), QStringLiteral(R"({"success":false,"error":"请求频率过高"})"));
        EXPECT_EQ(result.id(), QString());
        EXPECT_FALSE(nextLine(peer, 200));
    } else {
        const auto again = nextLine(peer);
        ASSERT_TRUE(again);
        reply(peer, *again, true);
        EXPECT_TRUE(ClashService::extractBool(awaitTask(second)));
    }
}

INSTANTIATE_TEST_SUITE_P(Boundary, ClashServiceRateLimitTest,
                         ::testing::Values(std::pair{500, true}, std::pair{999, true}, std::pair{1000, false}));

// The limit runs on monotonic time: the wall clock set an hour forward does not lift it, set
// back it does not prolong it.
TEST_F(ClashServiceTest, TheProbeLimitIgnoresJumpsOfTheWallClock) {
    QLocalSocket *peer = connectPeer();
    ASSERT_TRUE(probeAnswered(peer));

    clock.jumpWallClock(3600000);
    clock.advance(500);
    auto limited = service->invokeAction(ActionMethod::getIsRunning);
    EXPECT_EQ(ClashService::extractText(awaitTask(limited)), QStringLiteral(R"({"success":false,"error":"请求频率过高"})"));

    clock.jumpWallClock(-7200000);
    clock.advance(500);
    auto allowed = service->invokeAction(ActionMethod::getIsRunning);
    const auto again = nextLine(peer);
    ASSERT_TRUE(again) << "a second after the first probe, whatever the wall clock says";
    reply(peer, *again, true);
    EXPECT_TRUE(ClashService::extractBool(awaitTask(allowed)));
}

// A request still waiting when a shutdown reset the channel times out later: it removes its own
// pending entry only, so an identical request made after the reset is still joined.
TEST_F(ClashServiceTest, ARequestTimingOutAfterAResetLeavesTheNewerIdenticalOneJoinable) {
    QLocalSocket *peer = connectPeer();
    auto old = service->invokeAction(ActionMethod::getTraffic, std::nullopt, 5000);
    ASSERT_TRUE(nextLine(peer));

    auto shutdown = service->shutdown();
    const auto goodbye = nextLine(peer);
    ASSERT_TRUE(goodbye);
    reply(peer, *goodbye, true);
    ASSERT_TRUE(waitUntil([&] { return appLogged(QStringLiteral("关闭 Socket 连接...")); }));
    clock.advance(500);
    ASSERT_TRUE(waitUntil([&] { return shutdown.isReady(); }));

    service->setInitializedForTests(true);
    QLocalSocket *next = connectPeer();
    auto newer = service->invokeAction(ActionMethod::getTraffic, std::nullopt, 5000);
    const auto request = nextLine(next);
    ASSERT_TRUE(request);

    clock.advance(4500);
    EXPECT_EQ(ClashService::extractText(awaitTask(old)), QStringLiteral(R"({"success":false,"error":"请求超时"})"));
    auto joining = service->invokeAction(ActionMethod::getTraffic, std::nullopt, 5000);
    EXPECT_FALSE(nextLine(next, 200)) << "the identical request joins the live one";
    reply(next, *request, Json::parse(R"({"up":1,"down":2})"));
    EXPECT_EQ(ClashService::extractText(awaitTask(joining)), QStringLiteral(R"({"up":1,"down":2})"));
    EXPECT_EQ(ClashService::extractText(awaitTask(newer)), QStringLiteral(R"({"up":1,"down":2})"));
}

TEST_F(ClashServiceTest, OnlyTheTwoProbesAreRateLimited) {
    QLocalSocket *peer = connectPeer();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(actionGoesThrough(peer)) << "call " << i;
}

TEST_F(ClashServiceTest, NoReplyTimesOutAndALateReplyOnlyReachesTheStream) {
    QLocalSocket *peer = connectPeer();
    auto traffic = service->invokeAction(ActionMethod::getTraffic, std::nullopt, 2000);
    auto init = service->invokeAction(ActionMethod::getIsInit, std::nullopt, 2000);
    const auto first = nextLine(peer);
    const auto second = nextLine(peer);
    ASSERT_TRUE(first && second);

    clock.advance(1999);
    EXPECT_FALSE(traffic.isReady());
    clock.advance(1);
    const ActionResult timedOut = awaitTask(traffic);
    EXPECT_EQ(ClashService::extractText(timedOut), QStringLiteral(R"({"success":false,"error":"请求超时"})"));
    EXPECT_EQ(timedOut.id(), QString::fromStdString((*first)["id"]));
    const ActionResult noInit = awaitTask(init);
    EXPECT_FALSE(noInit.data().has_value());
    EXPECT_FALSE(ClashService::extractBool(noInit));

    reply(peer, *first, Json::parse(R"({"up":1})"));
    ASSERT_TRUE(waitUntil([&] { return !stream.empty(); }));
    EXPECT_EQ(stream.back()["id"], (*first)["id"]);
}

TEST_F(ClashServiceTest, UndecodableReplyIsDroppedAndTheCallerTimesOut) {
    QLocalSocket *peer = connectPeer();
    auto task = service->invokeAction(ActionMethod::getTraffic, std::nullopt, 1000);
    const auto request = nextLine(peer);
    ASSERT_TRUE(request);
    const std::string id = (*request)["id"];
    peer->write(QByteArray::fromStdString("{}\n{\"method\":\"nope\",\"id\":\"" + id + "\"}\n{\"method\":\"getTraffic\",\"id\":5}\n"));
    peer->flush();
    waitUntil([] { return false; }, 100);
    EXPECT_FALSE(task.isReady());
    clock.advance(1000);
    EXPECT_EQ(ClashService::extractText(awaitTask(task)), QStringLiteral(R"({"success":false,"error":"请求超时"})"));
    EXPECT_TRUE(stream.empty());
}

// A line naming "method", "id" or "data" twice: the matching would read one of them and the
// listeners the other.
class ClashServiceRepeatedKeyTest : public ClashServiceTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ClashServiceRepeatedKeyTest, LineIsDroppedWhole) {
    QLocalSocket *peer = connectPeer();
    auto task = service->invokeAction(ActionMethod::getTraffic, std::nullopt, 1000);
    const auto request = nextLine(peer);
    ASSERT_TRUE(request);
    QString line = QString::fromUtf8(GetParam());
    line.replace(QStringLiteral("ID"), QString::fromStdString((*request)["id"]));
    // The event after it reaches the stream only once the line has been read.
    peer->write(line.toUtf8() + "\n" + R"({"method":"message","data":"after"})" + "\n");
    peer->flush();
    ASSERT_TRUE(waitUntil([&] { return !stream.empty(); }));
    EXPECT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream[0]["data"], "after");
    EXPECT_FALSE(task.isReady());
    clock.advance(1000);
    EXPECT_EQ(ClashService::extractText(awaitTask(task)), QStringLiteral(R"({"success":false,"error":"请求超时"})"));
}

INSTANTIATE_TEST_SUITE_P(Lines, ClashServiceRepeatedKeyTest,
                         ::testing::Values(R"({"method":"getTraffic","data":{"up":1},"id":"ID","id":"other"})",
                                           R"({"method":"getTraffic","data":{"up":1},"id":"other","id":"ID"})",
                                           R"({"method":"getTraffic","method":"nope","data":{"up":1},"id":"ID"})",
                                           R"({"method":"getTraffic","data":{"up":1},"data":{"up":2},"id":"ID"})"),
                         [](const auto &info) {
                             return std::string(info.index < 2 ? "Id" : info.index == 2 ? "Method" : "Data") +
                                    std::to_string(info.index);
                         });

TEST_F(ClashServiceTest, AReplyOfHalfAMillionKeysIsReadInOnePass) {
    QLocalSocket *peer = connectPeer();
    auto task = service->invokeAction(ActionMethod::getTraffic);
    const auto request = nextLine(peer);
    ASSERT_TRUE(request);
    // Each key looked for among all earlier ones, this took hours; read in one pass, seconds.
    constexpr int kKeys = 500000;
    std::string data = "{";
    for (int i = 0; i < kKeys; ++i)
        data += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    data += "}";
    const std::string line = R"({"method":"getTraffic","data":)" + data + R"(,"id":")" +
                             (*request)["id"].get<std::string>() + "\"}\n";
    peer->write(QByteArray::fromStdString(line));
    peer->flush();
    const ActionResult result = awaitTask(task, 60000);
    ASSERT_TRUE(result.data() && result.data()->is_object());
    EXPECT_EQ(result.data()->size(), std::size_t(kKeys));
    EXPECT_EQ(result.data()->back(), kKeys - 1);
    ASSERT_TRUE(waitUntil([&] { return !stream.empty(); }, 60000));
    EXPECT_EQ(stream[0]["data"].size(), std::size_t(kKeys));
}

TEST_F(ClashServiceTest, RefusedWhileNotInitialised) {
    QLocalSocket *peer = connectPeer();
    service->setInitializedForTests(false);
    auto task = service->startListener();
    EXPECT_FALSE(awaitTask(task));
    auto raw = service->invokeAction(ActionMethod::getTraffic);
    EXPECT_EQ(ClashService::extractText(awaitTask(raw)), QStringLiteral(R"({"success":false,"error":"ClashService 未初始化"})"));
    EXPECT_FALSE(nextLine(peer, 200));
}

TEST_F(ClashServiceTest, WithoutACoreTheSendGivesUpAfterTwoSeconds) {
    auto task = service->invokeAction(ActionMethod::getTraffic);
    clock.advance(1999);
    EXPECT_FALSE(task.isReady());
    clock.advance(1);
    const ActionResult result = awaitTask(task);
    EXPECT_EQ(ClashService::extractText(result),
              QStringLiteral(R"({"success":false,"error":"发送消息失败: 等待Socket连接超时"})"));
    EXPECT_FALSE(result.id().isEmpty());
    EXPECT_TRUE(appLogged(QStringLiteral("Socket连接已重置，等待重新连接")));
    EXPECT_EQ(service->inFlight(), 0);
}

TEST_F(ClashServiceTest, AFlushThatDoesNotEndInOneSecondFailsAndResetsTheConnection) {
    QLocalSocket *peer = connectPeer();
    // The peer takes in no more than 64 KiB, so a large line cannot leave the client's buffer.
    peer->setReadBufferSize(64 * 1024);
    auto task = service->updateConfig(QString(8 * 1024 * 1024, QLatin1Char('x')));
    waitUntil([] { return false; }, 100);
    EXPECT_FALSE(task.isReady());
    clock.advance(1000);
    const QString result = awaitTask(task);
    EXPECT_EQ(result, QStringLiteral(R"({"success":false,"error":"发送消息失败: Socket flush超时"})"));
    EXPECT_FALSE(service->isConnected());
    EXPECT_TRUE(appLogged(QStringLiteral("Socket连接已重置，等待重新连接")));
    EXPECT_EQ(service->inFlight(), 0);
}

TEST_F(ClashServiceTest, AFourthSendWaitsForTheQueuePump) {
    // No core yet: three sends wait for the connection, the fourth is queued.
    std::vector<QCoro::Task<ActionResult>> tasks;
    tasks.push_back(service->invokeAction(ActionMethod::getTraffic));
    tasks.push_back(service->invokeAction(ActionMethod::getTotalTraffic));
    tasks.push_back(service->invokeAction(ActionMethod::getConnections));
    tasks.push_back(service->invokeAction(ActionMethod::forceGc));
    EXPECT_EQ(service->inFlight(), 3);

    QLocalSocket *peer = connectPeer();
    std::vector<Json> requests;
    for (int i = 0; i < 3; ++i) {
        const auto line = nextLine(peer);
        ASSERT_TRUE(line);
        requests.push_back(*line);
    }
    EXPECT_FALSE(nextLine(peer, 100)) << "the queued send must wait for the pump's next pass";
    clock.advance(100);
    const auto fourth = nextLine(peer);
    ASSERT_TRUE(fourth);
    EXPECT_EQ((*fourth)["method"], "forceGc");
    requests.push_back(*fourth);
    for (const Json &request : requests)
        reply(peer, request, true);
    for (auto &task : tasks)
        EXPECT_TRUE(ClashService::extractBool(awaitTask(task)));
    EXPECT_EQ(service->inFlight(), 0);
    // The pump spaces its sends: its last spacing ends, and with it the pump.
    clock.advance(service->timings().queueSpacing);
}

TEST_F(ClashServiceTest, ANewerConnectionReplacesTheOlder) {
    QLocalSocket *older = connectPeer();
    QLocalSocket *newer = connectPeer();
    EXPECT_TRUE(waitUntil([&] { return older->state() == QLocalSocket::UnconnectedState; }));
    EXPECT_TRUE(actionGoesThrough(newer));
}

TEST_F(ClashServiceTest, AStrangerIsRefusedAndTheLiveConnectionStays) {
    QLocalSocket *core = connectPeer();
    service->allowSameUserPeersForTests(false);
    QLocalSocket stranger;
    stranger.connectToServer(service->socketPath());
    EXPECT_TRUE(waitUntil([&] { return appLogged(QStringLiteral("不是本程序启动的核心进程")); }));
    EXPECT_TRUE(waitUntil([&] { return stranger.state() == QLocalSocket::UnconnectedState; }));

    EXPECT_TRUE(actionGoesThrough(core));
}

TEST_F(ClashServiceTest, AnEndlessLineDropsTheConnection) {
    QLocalSocket *peer = connectPeer();
    const QByteArray chunk(1024 * 1024, 'x');
    peer->write("{\"s\":\"");
    for (int i = 0; i <= 16; ++i)
        peer->write(chunk);
    peer->flush();
    EXPECT_TRUE(waitUntil([&] { return peer->state() == QLocalSocket::UnconnectedState; }, 10000));
    EXPECT_TRUE(appLogged(QStringLiteral("字节，断开连接")));
    EXPECT_FALSE(service->isConnected());
}

TEST_F(ClashServiceTest, ShutdownResetLeavesTheSenderSoundForSendsStillRunning) {
    QLocalSocket *peer = connectPeer();
    auto shutdown = service->shutdown();
    const auto request = nextLine(peer);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["method"], "shutdown");
    reply(peer, *request, true);
    ASSERT_TRUE(waitUntil([&] { return appLogged(QStringLiteral("关闭 Socket 连接...")); }));

    // Sends started while the connection is already gone: three wait for a new one, one is queued.
    std::vector<QCoro::Task<ActionResult>> tasks;
    for (auto method : {ActionMethod::getTraffic, ActionMethod::getTotalTraffic, ActionMethod::getConnections,
                        ActionMethod::forceGc})
        tasks.push_back(service->invokeAction(method));
    EXPECT_EQ(service->inFlight(), 3);

    clock.advance(500);
    ASSERT_TRUE(waitUntil([&] { return shutdown.isReady(); }));
    EXPECT_FALSE(service->isInitialized());
    EXPECT_EQ(service->inFlight(), 0);
    clock.advance(2000);
    for (auto &task : tasks) {
        const ActionResult result = awaitTask(task);
        EXPECT_FALSE(ClashService::extractBool(result)) << ClashService::extractText(result).toStdString();
    }
    EXPECT_EQ(service->inFlight(), 0) << "sends of the old run uncounted themselves after the reset";
    // No core was started, so nothing was stopped or killed by name.
    EXPECT_TRUE(commands.calls().empty());

    service->setInitializedForTests(true);
    QLocalSocket *next = connectPeer();
    EXPECT_TRUE(actionGoesThrough(next));
    EXPECT_EQ(service->inFlight(), 0);
}

TEST_F(ClashServiceTest, ShutdownWhenNeverInitialisedDoesNothing) {
    QLocalSocket *peer = connectPeer();
    service->setInitializedForTests(false);
    auto shutdown = service->shutdown();
    awaitTask(shutdown);
    EXPECT_FALSE(nextLine(peer, 200));
    EXPECT_TRUE(commands.calls().empty());
    EXPECT_TRUE(service->isConnected());
}

TEST_F(ClashServiceTest, PerActionCallsSendTheirDataAsText) {
    QLocalSocket *peer = connectPeer();
    auto change = service->changeProxy(QStringLiteral("Proxy"), QStringLiteral("A"));
    auto close = service->closeConnection(QStringLiteral("c-1"));
    auto delay = service->asyncTestDelay(QStringLiteral("节点"));
    auto profile = service->getProfile();
    std::vector<Json> requests;
    for (int i = 0; i < 4; ++i) {
        auto line = nextLine(peer);
        ASSERT_TRUE(line);
        requests.push_back(*line);
    }
    EXPECT_EQ(requests[0]["data"], R"({"group-name":"Proxy","proxy-name":"A"})");
    EXPECT_EQ(requests[1]["data"], "c-1");
    EXPECT_EQ(requests[2]["data"],
              R"({"proxy-name":"节点","test-url":"http://www.gstatic.com/generate_204","timeout":5000})");
    EXPECT_EQ(requests[3]["data"], "tarnel");
    reply(peer, requests[0], "");
    reply(peer, requests[1], true);
    reply(peer, requests[2], Json::parse(R"({"value":42})"));
    reply(peer, requests[3], "");
    EXPECT_EQ(awaitTask(change), QString());
    EXPECT_TRUE(awaitTask(close));
    EXPECT_EQ(awaitTask(delay), QStringLiteral(R"({"value":42})"));
    EXPECT_EQ(awaitTask(profile), QString());
}

struct TypedCase {
    const char *name;
    std::optional<Json> data;
    bool asBool;
    const char *asText;
};

class ClashServiceTypedTest : public ::testing::TestWithParam<TypedCase> {};

TEST_P(ClashServiceTypedTest, ReadsDataAsBoolAndText) {
    const TypedCase &c = GetParam();
    const ActionResult result(ActionMethod::getTraffic, c.data, QStringLiteral("i"));
    EXPECT_EQ(ClashService::extractBool(result), c.asBool);
    EXPECT_EQ(ClashService::extractText(result), QString::fromUtf8(c.asText));
}

INSTANTIATE_TEST_SUITE_P(
    Data, ClashServiceTypedTest,
    ::testing::Values(TypedCase{"UpperTrue", Json("TRUE"), true, "TRUE"}, TypedCase{"One", Json("1"), true, "1"},
                      TypedCase{"ZeroText", Json("0"), false, "0"}, TypedCase{"Zero", Json(0), false, "0"},
                      TypedCase{"Two", Json(2), true, "2"}, TypedCase{"Absent", std::nullopt, false, ""},
                      TypedCase{"Failure", Json::parse(R"({"success":false,"error":"x"})"), false,
                                R"({"success":false,"error":"x"})"},
                      TypedCase{"OtherMap", Json::parse(R"({"a":1})"), true, R"({"a":1})"},
                      TypedCase{"List", Json::parse("[1]"), true, "[1]"}, TypedCase{"False", Json(false), false, "false"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

class ClashServiceBindTest : public TestEnvironment {
protected:
    void TearDown() override {
        ClashService::resetForTests();
        ProcessManager::resetForTests();
        TestEnvironment::TearDown();
    }
};

TEST_F(ClashServiceBindTest, AFailedBindIsRetriedEveryThreeSecondsUntilItWorks) {
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    PathManager::getInstance().initialize();
    // The socket's directory cannot exist while a file takes its name.
    QDir(tempDir()).removeRecursively();
    QFile blocker(tempDir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    ClashService &service = ClashService::getInstance();
    EXPECT_TRUE(service.socketPath().isEmpty());
    EXPECT_TRUE(appLogged(QStringLiteral("绑定服务器Socket失败: ")));
    auto preload = service.preload();
    EXPECT_FALSE(awaitTask(preload)) << "the bind error reaches whoever waits for the server";

    ASSERT_TRUE(QFile::remove(tempDir()));
    clock.advance(2999);
    EXPECT_TRUE(service.socketPath().isEmpty());
    clock.advance(1);
    EXPECT_TRUE(appLogged(QStringLiteral("尝试重新初始化服务器Socket")));
    EXPECT_TRUE(service.socketPath().startsWith(tempDir()));
    auto ready = service.preload();
    EXPECT_TRUE(awaitTask(ready));
}

} // namespace
