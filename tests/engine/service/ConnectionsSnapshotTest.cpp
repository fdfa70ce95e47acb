#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "models/ControlMessage.h"
#include "support/CoreFixture.h"
#include "support/EventWait.h"
#include "support/JsonKeys.h"

#include <QCoroTask>

#include <gmock/gmock.h>

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The connections snapshot against the stand-in core holding 55 connections.
class ConnectionsSnapshotTest : public CoreFixture {
protected:
    ConnectionsSnapshotTest() : CoreFixture(QString()) {}

    static ClashService &service() { return ClashService::getInstance(); }

    void startWith(const json &scenario) {
        core->setScenario(scenario);
        startCore();
        ASSERT_TRUE(waitForTask(manager().startClash()));
    }
    static ConnectionsSnapshot snapshot(int keepLast) { return finishTask(manager().getConnectionsSnapshot(keepLast)); }
};

TEST_F(ConnectionsSnapshotTest, KeepsTheLastRecordsAndTheCountAsReceived) {
    startWith({{"initialConnections", 55}});
    std::vector<ControlMessage> stream;
    QObject listener;
    QObject::connect(&service(), &ClashService::messageStream, &listener,
                     [&](const ControlMessage &m) { stream.push_back(m); });

    const ConnectionsSnapshot kept = snapshot(40);
    EXPECT_FALSE(kept.failure);
    EXPECT_TRUE(kept.hasConnections);
    EXPECT_EQ(kept.total, 55);
    ASSERT_EQ(kept.records.size(), 40u);
    EXPECT_EQ(kept.records.front()["id"], "standin-16");
    EXPECT_EQ(kept.records.back()["id"], "standin-55");
    // Records keep every key in the order the core wrote them.
    EXPECT_THAT(keysOf(kept.records.back()), ElementsAre("id", "metadata", "upload", "download", "start", "chains",
                                                         "rule", "rulePayload"));
    EXPECT_EQ(kept.records.back()["download"], 55000);
    EXPECT_EQ(kept.records.back()["metadata"]["host"], "host55.example");

    // The message stream still carries the whole reply, read when a listener asks for it.
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(stream.begin(), stream.end(), [](const ControlMessage &m) { return m.method() == "getConnections"; });
    }));
    const auto reply = std::find_if(stream.begin(), stream.end(),
                                    [](const ControlMessage &m) { return m.method() == "getConnections"; });
    EXPECT_EQ(reply->json()["data"]["connections"].size(), 55u);
    EXPECT_EQ(snapshot(0).records.size(), 0u);
    EXPECT_EQ(snapshot(100).records.size(), 55u);
}

struct ReplyCase {
    const char *name;
    json action;
    bool failed;
    const char *failureText;
    bool hasConnections;
    qint64 total;
};

class ConnectionsSnapshotReply : public ConnectionsSnapshotTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ConnectionsSnapshotReply, ReadsEveryShapeOfReply) {
    const ReplyCase &c = GetParam();
    auto timings = service().timings();
    timings.reply = 300;
    service().setTimingsForTests(timings);
    startWith({{"actions", {{"getConnections", c.action}}}});
    const ConnectionsSnapshot kept = snapshot(40);
    EXPECT_EQ(kept.failure.has_value(), c.failed);
    if (c.failed)
        EXPECT_THAT(kept.failure->toStdString(), HasSubstr(c.failureText));
    EXPECT_EQ(kept.hasConnections, c.hasConnections);
    EXPECT_EQ(kept.total, c.total);
    EXPECT_EQ(qint64(kept.records.size()), std::min<qint64>(c.total, 40));
}

const json kTwo = {{"connections", {{{"id", "a"}}, {{"id", "b"}}}}};

INSTANTIATE_TEST_SUITE_P(
    Shapes, ConnectionsSnapshotReply,
    ::testing::Values(ReplyCase{"Map", {{"reply", "data"}, {"data", kTwo}}, false, "", true, 2},
                      ReplyCase{"JsonText", {{"reply", "data"}, {"data", kTwo.dump()}}, false, "", true, 2},
                      ReplyCase{"EmptyMap", {{"reply", "data"}, {"data", json::object()}}, false, "", false, 0},
                      ReplyCase{"NullList", {{"reply", "data"}, {"data", {{"connections", nullptr}}}}, false, "", false, 0},
                      ReplyCase{"Failure", {{"reply", "data"}, {"data", {{"success", false}, {"error", "内核忙"}}}}, true,
                                "内核忙", false, 0},
                      ReplyCase{"EmptyText", {{"reply", "data"}, {"data", ""}}, true, "返回为空", false, 0},
                      ReplyCase{"NotJson", {{"reply", "data"}, {"data", "abc"}}, true, "abc", false, 0},
                      ReplyCase{"NoReply", {{"reply", "none"}}, true, "请求超时", false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConnectionsSnapshotTest, AStoppedCoreIsNotAsked) {
    core->setScenario({{"initialConnections", 3}});
    startCore();
    const ConnectionsSnapshot kept = snapshot(40);
    ASSERT_TRUE(kept.failure);
    EXPECT_EQ(kept.total, 0);
    EXPECT_TRUE(core->received(QStringLiteral("getConnections")).empty());
}

} // namespace
