#include "modules/welcome/controllers/PortSelection.h"

#include "desktop/proxy/PortUtils.h"
#include "foundation/PathManager.h"
#include "settings/AppConfigManager.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/ScriptedPorts.h"
#include "support/TestEnvironment.h"

#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace {

struct Row {
    const char *name;
    ConfiguredPorts configured;
    std::set<int> taken;
    int highestFree = 65535;
    std::optional<PortSet> written;
    std::vector<std::string> searches;  // the calls that were not single tests, in order
    const char *logged = nullptr;       // a line that must be in the log
};

void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

} // namespace

class PortSelectionTest : public TestEnvironment, public ::testing::WithParamInterface<Row> {};

TEST_P(PortSelectionTest, ChoosesAndWritesThePorts) {
    const Row &row = GetParam();
    ScriptedProbe probe;
    probe.taken = row.taken;
    probe.highestFree = row.highestFree;
    TableStore store;
    store.ports = row.configured;
    int retryCount = 0;

    waitForTask(PortSelection(probe, store).run(retryCount));

    if (row.written) {
        ASSERT_EQ(store.writes.size(), 1u);
        const PortSet &ports = store.writes.front();
        EXPECT_EQ(ports.http, row.written->http);
        EXPECT_EQ(ports.socks, row.written->socks);
        EXPECT_EQ(ports.mixed, row.written->mixed);
    } else {
        EXPECT_TRUE(store.writes.empty());
    }
    std::vector<std::string> searches;
    for (const auto &call : probe.calls) {
        if (call.rfind("test ", 0) != 0)
            searches.push_back(call);
    }
    EXPECT_EQ(searches, row.searches);
    if (row.logged)
        EXPECT_TRUE(loggedMessages().contains(QString::fromUtf8(row.logged))) << row.logged;
    EXPECT_EQ(retryCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortSelectionTest,
    ::testing::Values(
        Row{"NothingConfiguredAllFree", {}, {}, 65535, PortSet{7890, 7891, 7892}, {}, "配置的端口都可用，直接使用这些端口"},
        Row{"NothingConfigured7890Taken", {}, {7890}, 65535, PortSet{7891, 7892, 7893},
            {"three in a row from 7890"}, "需要初始化端口配置"},
        Row{"ConfiguredAndFreeAreKept", {10088, 10089, 10090}, {}, 65535, PortSet{10088, 10089, 10090}, {},
            "已确认使用配置的端口"},
        Row{"ConfiguredMixedTaken", {10088, 10089, 10090}, {10090}, 65535, PortSet{7890, 7891, 7892},
            {"three in a row from 7890"}, "需要更新端口配置"},
        Row{"OneConfiguredPortMissing", {10088, std::nullopt, 10090}, {10090}, 65535, PortSet{7890, 7891, 7892},
            {"three in a row from 7890"}, "需要初始化端口配置"},
        Row{"NoThreeInARowTakesThreeApart", {}, {7891}, 7893, PortSet{7890, 7892, 7893},
            {"three in a row from 7890", "three from 7890"}, "无法获取连续的可用端口，尝试获取不连续端口"},
        // Two free ports: mixed 7890, HTTP the next free one, SOCKS finds nothing unused and
        // falls back to 7891, which HTTP holds: the lowest unused port from 7890 instead.
        Row{"BothSearchesShortTwoFree", {}, {}, 7891, PortSet{7891, 7892, 7890},
            {"three in a row from 7890", "three from 7890", "first from 7890", "first from 7890", "first from 7891",
             "first from 7890", "first from 7892"},
            "无法找到足够的可用端口，尝试使用备选端口"},
        Row{"BothSearchesShortOnly7890Free", {}, {}, 7890, PortSet{7891, 7892, 7890},
            {"three in a row from 7890", "three from 7890", "first from 7890", "first from 7890", "first from 7891",
             "first from 7890", "first from 7892"},
            "已设置备选端口配置"},
        // 7893 and 7895 free: mixed and both searches land on 7893, so HTTP and SOCKS take the
        // fixed 7890 and 7891, which are distinct and stay as they are.
        Row{"BothSearchesShortDistinctPicks", {}, {7890, 7891, 7892, 7894}, 7895, PortSet{7890, 7891, 7893},
            {"three in a row from 7890", "three from 7890", "first from 7890", "first from 7890", "first from 7891",
             "first from 7890", "first from 7892"},
            "为SOCKS端口选择: 7891"}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

class PortSelectionEdgeTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        PathManager::getInstance().initialize();
    }
};

TEST_F(PortSelectionEdgeTest, AProbeThatThrowsLeavesTheConfiguredOrDefaultPorts) {
    ScriptedProbe probe;
    probe.throws = true;
    TableStore store;
    store.ports = {std::nullopt, 10089, std::nullopt};
    int retryCount = 0;

    waitForTask(PortSelection(probe, store).run(retryCount));

    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(store.writes.front(), (PortSet{7890, 10089, 7892}));
    EXPECT_EQ(retryCount, 0);
    EXPECT_EQ(countLogged(LogType::app, QStringLiteral("检测和设置端口时出错"), LogLevel::error), 1);
    EXPECT_TRUE(appLogged(QStringLiteral("出错后已使用配置或默认端口")));
}

TEST_F(PortSelectionEdgeTest, ChosenPortsTakenAgainAndAgainEndInTheFallbackAfterThreeRounds) {
    ScriptedProbe probe;
    probe.taken = {7890, 7891, 7892, 7893};
    probe.searchesSeeAllFree = true;  // every search offers 7890-7892, which are then found taken
    TableStore store;
    int retryCount = 0;

    waitForTask(PortSelection(probe, store).run(retryCount));

    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(store.writes.front(), PortSelection::kDefaults);
    EXPECT_EQ(retryCount, 0);
    EXPECT_EQ(std::count(probe.calls.begin(), probe.calls.end(), "three in a row from 7890"), 3);
    EXPECT_EQ(countLogged(LogType::app, QStringLiteral("端口检测重试次数已达最大值(3次)，将使用配置或默认端口"),
                          LogLevel::warning),
              1);
    EXPECT_TRUE(appLogged(QStringLiteral("重新尝试获取可用端口 (重试次数: 3)")));
    EXPECT_TRUE(appLogged(QStringLiteral("已使用配置或默认端口: 混合端口=7892, HTTP=7890, SOCKS=7891")));
}

TEST_F(PortSelectionEdgeTest, AStoreThatCannotInitialiseGetsNothing) {
    ScriptedProbe probe;
    TableStore store;
    store.ready = false;
    store.canInitialise = false;
    int retryCount = 0;

    waitForTask(PortSelection(probe, store).run(retryCount));

    EXPECT_TRUE(store.writes.empty());
    EXPECT_TRUE(probe.calls.empty());
    EXPECT_EQ(countLogged(LogType::app, QStringLiteral("AppConfigManager 初始化失败，将使用默认端口配置"),
                          LogLevel::warning),
              1);
}

// The client's own probe and store: with a port from the search range held, the settings end up
// with three distinct free ports in ascending order, none of them the held one.
TEST_F(PortSelectionEdgeTest, PortUtilsAndTheSettingsStoreChooseFreePorts) {
    PortUtils::resetForTests();
    QTcpServer holder;
    int held = -1;
    for (int port = PortSelection::kSearchStart; port < PortSelection::kSearchStart + 20 && held < 0; ++port) {
        if (holder.listen(QHostAddress::LocalHost, static_cast<quint16>(port)))
            held = port;
    }
    ASSERT_GT(held, 0);
    ASSERT_TRUE(waitForTask(AppConfigManager::getInstance().initialize()));
    AppConfigManager::PartialConfig configured;
    configured.mixedPort = held;
    waitForTask(AppConfigManager::getInstance().updatePartialConfig(configured));

    auto probe = PortProbe::system();
    auto store = PortStore::settings();
    int retryCount = 0;
    waitForTask(PortSelection(*probe, *store).run(retryCount));

    const AppConfigModel &config = AppConfigManager::getInstance().config();
    ASSERT_TRUE(config.port && config.socksPort && config.mixedPort);
    EXPECT_LT(*config.port, *config.socksPort);
    EXPECT_LT(*config.socksPort, *config.mixedPort);
    for (const auto port : {*config.port, *config.socksPort, *config.mixedPort}) {
        EXPECT_NE(port, held);
        EXPECT_GE(port, PortSelection::kSearchStart);
    }
    EXPECT_TRUE(appLogged(QStringLiteral("配置的混合端口 %1 已被占用").arg(held)));
}

// The settings refuse every write: selection goes on, and no line claims the ports were saved.
struct RefusedWriteRow {
    const char *name;
    ConfiguredPorts configured;
    std::set<int> taken;
    int highestFree = 65535;
    bool searchesSeeAllFree = false;
    const char *savedLine;  // what a successful write would have logged
};

void PrintTo(const RefusedWriteRow &row, std::ostream *out) {
    *out << row.name;
}

class PortSelectionRefusedWriteTest : public PortSelectionEdgeTest,
                                      public ::testing::WithParamInterface<RefusedWriteRow> {};

TEST_P(PortSelectionRefusedWriteTest, AFailedWriteIsNotLoggedAsSaved) {
    const RefusedWriteRow &row = GetParam();
    ScriptedProbe probe;
    probe.taken = row.taken;
    probe.highestFree = row.highestFree;
    probe.searchesSeeAllFree = row.searchesSeeAllFree;
    TableStore store;
    store.ports = row.configured;
    store.writeRefused = true;
    int retryCount = 0;

    waitForTask(PortSelection(probe, store).run(retryCount));

    EXPECT_FALSE(appLogged(QString::fromUtf8(row.savedLine))) << row.savedLine;
    EXPECT_EQ(countLogged(LogType::app, QStringLiteral("端口配置保存失败"), LogLevel::warning), 1);
    EXPECT_EQ(retryCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortSelectionRefusedWriteTest,
    ::testing::Values(RefusedWriteRow{"ConfiguredPortsFree", {10088, 10089, 10090}, {}, 65535, false, "已确认使用配置的端口"},
                      RefusedWriteRow{"ThreeFound", {}, {7890}, 65535, false, "端口配置已更新"},
                      RefusedWriteRow{"Fallback", {}, {}, 7891, false, "已设置备选端口配置"},
                      RefusedWriteRow{"AfterThreeRounds", {}, {7890, 7891, 7892, 7893}, 65535, true, "已使用配置或默认端口"}),
    [](const ::testing::TestParamInfo<RefusedWriteRow> &info) { return std::string(info.param.name); });

// After three rounds of chosen ports found taken, the store throws on the fallback write: the
// selection still ends normally, so the start-up goes on.
TEST_F(PortSelectionEdgeTest, AFallbackWriteThatThrowsDoesNotEscape) {
    ScriptedProbe probe;
    probe.taken = {7890, 7891, 7892, 7893};
    probe.searchesSeeAllFree = true;
    TableStore store;
    store.writeFails = true;
    int retryCount = 0;

    EXPECT_NO_THROW(finishTask(PortSelection(probe, store).run(retryCount)));

    EXPECT_TRUE(store.writes.empty());
    EXPECT_EQ(retryCount, 0);
    EXPECT_EQ(countLogged(LogType::app, QStringLiteral("设置默认端口时也出错"), LogLevel::error), 1);
    EXPECT_FALSE(appLogged(QStringLiteral("已使用配置或默认端口")));
}
