#include "modules/connections/controllers/ConnectionList.h"

#include <gmock/gmock.h>

#include <QTimeZone>

#include <stdexcept>

using Json = nlohmann::ordered_json;
using ::testing::ElementsAreArray;

namespace {

Json record(const std::string &id, const std::string &host = "h") {
    return {{"id", id}, {"metadata", {{"host", host}}}, {"start", "2025-03-01T09:00:00Z"}};
}

Json requestEvent(Json data) { return {{"type", "request"}, {"data", std::move(data)}}; }
Json closeEvent(Json data) { return {{"type", "close"}, {"data", std::move(data)}}; }

std::vector<std::string> ids(const ConnectionList &list) {
    std::vector<std::string> out;
    for (const auto &entry : list.entries())
        out.push_back(entry.record.is_object() ? entry.record.value("id", std::string("<none>")) : "<none>");
    return out;
}

ConnectionList listOf(int count, const std::string &prefix = "c") {
    std::vector<Json> records;
    for (int i = 1; i <= count; ++i)
        records.push_back(record(prefix + std::to_string(i)));
    ConnectionList list;
    list.reset(std::move(records));
    return list;
}

std::vector<std::string> range(int first, int last, const std::string &prefix = "c") {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i)
        out.push_back(prefix + std::to_string(i));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Events

struct EventCase {
    const char *name;
    int before;                          // records c1..cN
    std::vector<std::string> closedBefore;
    Json event;
    std::vector<std::string> expected;   // ids afterwards
    ConnectionList::EventOutcome outcome;
    std::vector<std::string> closedAfter;
    const char *warning;
};

class ConnectionListEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(ConnectionListEvents, AppliesTheEvent) {
    const EventCase &c = GetParam();
    ConnectionList list = listOf(c.before);
    QSet<QString> closed;
    for (const auto &id : c.closedBefore)
        closed.insert(QString::fromStdString(id));
    QString warning;
    EXPECT_EQ(list.applyEvent(c.event, closed, &warning), c.outcome);
    EXPECT_THAT(ids(list), ElementsAreArray(c.expected));
    QSet<QString> expectedClosed;
    for (const auto &id : c.closedAfter)
        expectedClosed.insert(QString::fromStdString(id));
    EXPECT_EQ(closed, expectedClosed);
    EXPECT_EQ(warning.toStdString(), c.warning);
}

std::vector<std::string> withNew(int before, const std::string &id) {
    auto out = range(1, before);
    out.push_back(id);
    return out;
}

using Outcome = ConnectionList::EventOutcome;

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionListEvents,
    ::testing::Values(
        EventCase{"RequestForANewId", 2, {}, requestEvent(record("n")), withNew(2, "n"), Outcome::added, {}, ""},
        EventCase{"RequestForAKnownIdStaysInPlace", 3, {}, requestEvent(record("c2", "new")), range(1, 3),
                  Outcome::updated, {}, ""},
        EventCase{"TheFortyFirstDropsTheOldest", 40, {}, requestEvent(record("n")),
                  [] { auto v = range(2, 40); v.push_back("n"); return v; }(), Outcome::added, {}, ""},
        EventCase{"RequestForAClosedIdComesBack", 1, {"n"}, requestEvent(record("n")), withNew(1, "n"),
                  Outcome::added, {"n"}, ""},
        EventCase{"CloseOfAnUnknownId", 2, {}, closeEvent(record("x")), range(1, 2), Outcome::closed, {"x"}, ""},
        EventCase{"CloseOfAKnownId", 3, {}, closeEvent(record("c2")), {"c1", "c3"}, Outcome::closed, {"c2"}, ""},
        EventCase{"RequestDataAList", 2, {}, requestEvent(Json::array({1})), range(1, 2), Outcome::ignored, {},
                  "连接数据格式不正确: [1]"},
        EventCase{"CloseDataANumber", 2, {}, closeEvent(5), range(1, 2), Outcome::ignored, {},
                  "关闭连接数据格式不正确: 5"},
        EventCase{"TypeTraffic", 2, {}, Json{{"type", "traffic"}, {"data", record("n")}}, range(1, 2),
                  Outcome::ignored, {}, ""},
        EventCase{"NoType", 2, {}, Json{{"data", record("n")}}, range(1, 2), Outcome::ignored, {}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConnectionListTest, AnUpdateInPlaceKeepsTheCardAndChangesItsRevision) {
    ConnectionList list = listOf(3);
    const auto before = list.entries();
    QSet<QString> closed;
    list.applyEvent(requestEvent(record("c2", "new.example")), closed, nullptr);
    const auto &after = list.entries();
    EXPECT_EQ(after[1].key, before[1].key);
    EXPECT_NE(after[1].revision, before[1].revision);
    EXPECT_EQ(after[1].record["metadata"]["host"], "new.example");
    for (int i : {0, 2}) {
        EXPECT_EQ(after[i].key, before[i].key);
        EXPECT_EQ(after[i].revision, before[i].revision);
    }
}

TEST(ConnectionListTest, ACloseRemovesEveryRecordWithTheId) {
    ConnectionList list;
    list.reset({record("a"), record("b"), record("a"), record("c")});
    QSet<QString> closed;
    list.applyEvent(closeEvent(record("a")), closed, nullptr);
    EXPECT_THAT(ids(list), ElementsAreArray({"b", "c"}));
    // The index follows the shifted positions: an update of "c" lands on "c".
    list.applyEvent(requestEvent(record("c", "moved")), closed, nullptr);
    EXPECT_EQ(list.entries()[1].record["metadata"]["host"], "moved");
}

TEST(ConnectionListTest, AnIdThatIsNotTextIsAnErrorAndChangesNothing) {
    ConnectionList list = listOf(2);
    QSet<QString> closed;
    EXPECT_THROW(list.applyEvent(requestEvent(Json{{"id", 7}}), closed, nullptr), std::runtime_error);
    EXPECT_THROW(list.applyEvent(closeEvent(Json{{"id", 7}}), closed, nullptr), std::runtime_error);
    EXPECT_THAT(ids(list), ElementsAreArray(range(1, 2)));
    EXPECT_TRUE(closed.isEmpty());
}

TEST(ConnectionListTest, AnEventOnNoConnectionsStartsTheList) {
    ConnectionList list;
    list.clearToNone();
    EXPECT_FALSE(list.hasConnections());
    QSet<QString> closed;
    list.applyEvent(requestEvent(record("n")), closed, nullptr);
    EXPECT_TRUE(list.hasConnections());
    EXPECT_THAT(ids(list), ElementsAreArray({"n"}));
}

// ---------------------------------------------------------------------------------------------
// Clean-up at a fixed now

const QDateTime kNow(QDate(2025, 3, 1), QTime(12, 0, 0), Qt::UTC);

std::string startedAgo(int seconds) {
    return kNow.addSecs(-seconds).toString(Qt::ISODate).toStdString();
}

struct CleanUpCase {
    const char *name;
    std::vector<Json> records;
    std::vector<std::string> closed;
    std::vector<std::string> expected;
};

class ConnectionListCleanUp : public ::testing::TestWithParam<CleanUpCase> {};

TEST_P(ConnectionListCleanUp, RemovesOldAndClosedEntries) {
    const CleanUpCase &c = GetParam();
    ConnectionList list;
    list.reset(c.records);
    QSet<QString> closed;
    for (const auto &id : c.closed)
        closed.insert(QString::fromStdString(id));
    EXPECT_EQ(list.cleanUp(kNow, closed), int(c.records.size()));
    EXPECT_THAT(ids(list), ElementsAreArray(c.expected));
}

Json started(const std::string &id, const Json &start) { return {{"id", id}, {"start", start}}; }

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionListCleanUp,
    ::testing::Values(
        CleanUpCase{"Ages", {started("old", startedAgo(301)), started("young", startedAgo(299))}, {}, {"young"}},
        CleanUpCase{"NoIdStaysHoweverOld", {Json{{"start", startedAgo(3000)}}}, {}, {"<none>"}},
        CleanUpCase{"NoStartStays", {Json{{"id", "a"}}}, {"a"}, {"a"}},
        CleanUpCase{"UnparsableStartStays", {started("a", "abc"), started("b", "")}, {}, {"a", "b"}},
        CleanUpCase{"ClosedWithAFreshStartGoes", {started("a", startedAgo(1)), started("b", startedAgo(1))}, {"a"}, {"b"}},
        CleanUpCase{"NotAMapStays", {Json(5)}, {}, {"<none>"}},
        CleanUpCase{"OffsetsCompareInstants",
                    {started("east", "2025-03-01T19:55:01+08:00"), started("west", "2025-03-01T06:54:59-05:00")},
                    {},
                    {"east"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConnectionListTest, CleanUpKeepsTheNewestFortyOfTheSurvivors) {
    std::vector<Json> records;
    for (int i = 1; i <= 45; ++i)
        records.push_back(started("c" + std::to_string(i), startedAgo(10)));
    ConnectionList list;
    list.reset(records);
    EXPECT_EQ(list.cleanUp(kNow, {}), 45);
    EXPECT_THAT(ids(list), ElementsAreArray(range(6, 45)));
}

TEST(ConnectionListTest, TrimKeepsTheLast) {
    ConnectionList list = listOf(55);
    list.trimToLast(40);
    EXPECT_THAT(ids(list), ElementsAreArray(range(16, 55)));
}

} // namespace
