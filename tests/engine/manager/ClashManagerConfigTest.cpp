#include "engine/manager/ClashManager.h"

#include "engine/service/ClashService.h"
#include "models/NodeModel.h"
#include "settings/AppConfigManager.h"
#include "support/ClashManagerFixture.h"
#include "support/EventWait.h"
#include "support/JsonKeys.h"
#include "support/QtPrinters.h"
#include "support/VirtualClock.h"
#include "support/YamlToJson.h"

#include <gmock/gmock.h>

#include <optional>

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;

namespace {

using ClashManagerTest = ClashManagerFixture;

// ---------------------------------------------------------------------------------------------
// Loading the configuration

TEST_F(ClashManagerTest, LoadSendsTheWholeConfigurationAfterWritingTheProfile) {
    startCore();
    select(testNode(2, QStringLiteral("日本 02")));

    ASSERT_TRUE(waitForTask(manager().updateConfig(false, false)));

    const QStringList sent = core->methods();
    const auto gc = sent.indexOf(QStringLiteral("forceGc"));
    const auto profile = sent.indexOf(QStringLiteral("getProfile"));
    const auto update = sent.indexOf(QStringLiteral("updateConfig"));
    ASSERT_GE(gc, 0);
    EXPECT_LT(gc, profile);
    EXPECT_LT(profile, update);

    const json request = core->received(QStringLiteral("updateConfig")).at(0).data;
    EXPECT_THAT(keysOf(request), ElementsAre("profile-id", "config", "params"));
    EXPECT_EQ(request["profile-id"], "tarnel");
    json params = json::object();
    params["is-patch"] = false;
    params["selected-map"] = json::object({{"Proxy", "日本 02"}});
    params["test-url"] = ClashService::delayTestUrl().toStdString();
    params["override-dns"] = false;
    EXPECT_EQ(request["params"].dump(), params.dump());

    // The profile on disk is the configuration the core got, and the selected node heads the group.
    EXPECT_EQ(yamlToJson(profileText().toStdString()).dump(), request["config"].dump());
    EXPECT_EQ(request["config"]["proxy-groups"][0]["proxies"][0], "日本 02");
    EXPECT_TRUE(logged(QStringLiteral("配置更新成功")));
}

TEST_F(ClashManagerTest, LoadWithoutSelectedNodeSendsTheNoMappingEntry) {
    startCore();
    ASSERT_TRUE(waitForTask(manager().updateConfig(false, true)));
    const json params = core->received(QStringLiteral("updateConfig")).at(0).data["params"];
    EXPECT_EQ(params["selected-map"].dump(), R"({"":""})");
    EXPECT_EQ(params["is-patch"], true);
}

TEST_F(ClashManagerTest, LoadUsesAGivenMappingOverTheSelectedNode) {
    startCore();
    select(testNode(2, QStringLiteral("日本 02")));
    ASSERT_TRUE(waitForTask(
        manager().updateConfig(false, false, ProxyGroupMapping{QStringLiteral("GLOBAL"), QStringLiteral("美国 03")})));
    EXPECT_EQ(core->received(QStringLiteral("updateConfig")).at(0).data["params"]["selected-map"].dump(),
              R"({"GLOBAL":"美国 03"})");
}

struct TunCase {
    const char *name;
    bool tunFlag;
    std::optional<json> stored;
    json expected;
    friend void PrintTo(const TunCase &c, std::ostream *os) { *os << c.name; }
};

class ClashManagerTunSection : public ClashManagerTest, public ::testing::WithParamInterface<TunCase> {};

TEST_P(ClashManagerTunSection, TheSentTunSectionFollowsTheFlagAndTheStoredMap) {
    const TunCase &c = GetParam();
    ASSERT_TRUE(saveSettings([&](AppConfigModel &settings) { settings.tun = c.stored; }));
    startCore();

    ASSERT_TRUE(waitForTask(manager().updateConfig(c.tunFlag, false)));

    // The key order of the section is the configuration record's business, not the manager's.
    EXPECT_EQ(nlohmann::json(core->received(QStringLiteral("updateConfig")).at(0).data["config"]["tun"]),
              nlohmann::json(c.expected));
    // The stored settings are not changed by a load.
    EXPECT_EQ(store().config().tun.has_value(), c.stored.has_value());
    if (c.stored) {
        EXPECT_EQ(store().config().tun->dump(), c.stored->dump());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClashManagerTunSection,
    ::testing::Values(
        TunCase{"OnWithUserSettings", true,
                json::parse(R"({"enable":false,"stack":"gvisor","device":"utun99","auto-route":false,
                                "dns-hijack":["tcp://any:53"],"inet4-route-exclude-address":["10.0.0.0/8"]})"),
                json::parse(R"({"enable":true,"stack":"gvisor","device":"utun99","auto-route":false,
                                "auto-redirect":true,"auto-detect-interface":true,"dns-hijack":["tcp://any:53"],
                                "inet4-route-exclude-address":["10.0.0.0/8"]})")},
        TunCase{"OnWithNothingStored", true, std::nullopt,
                json::parse(R"({"enable":true,"stack":"system","auto-route":true,"auto-redirect":true,
                                "auto-detect-interface":true,"dns-hijack":["any:53"]})")},
        TunCase{"OffKeepsTheStoredMap", false,
                json::parse(R"({"enable":true,"stack":"gvisor","device":"utun99","auto-route":true})"),
                json::parse(R"({"enable":false,"stack":"gvisor","device":"utun99","auto-route":true,
                                "auto-redirect":true,"auto-detect-interface":true,"dns-hijack":["any:53"]})")},
        TunCase{"OffWithNothingStored", false, std::nullopt,
                json::parse(R"({"enable":false,"stack":"system","auto-route":true,"auto-redirect":true,
                                "auto-detect-interface":true,"dns-hijack":["any:53"]})")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClashManagerTest, LoadFailuresNameTheirCause) {
    // Not initialised: nothing is sent, and the reason is kept for the start message.
    EXPECT_FALSE(waitForTask(manager().updateConfig(false, false)));
    EXPECT_EQ(manager().lastError(), QStringLiteral("Clash 服务未初始化"));

    startCore();
    core->transcript();
    store().setNodeList({});
    EXPECT_FALSE(waitForTask(manager().updateConfig(false, false)));
    EXPECT_EQ(manager().lastError(), QStringLiteral("节点列表为空，无法生成配置"));
    EXPECT_TRUE(core->received(QStringLiteral("updateConfig")).empty());
}

TEST_F(ClashManagerTest, ARefusedLoadReportsTheCoresReason) {
    core->setScenario({{"actions", {{"updateConfig", {{"reply", "data"}, {"data", "解析配置失败: 端口冲突"}}}}}});
    startCore();
    ASSERT_TRUE(profileText().isEmpty());
    EXPECT_FALSE(waitForTask(manager().updateConfig(false, false)));
    // The profile was written before the core was asked, so it is there whatever the core said.
    EXPECT_EQ(yamlToJson(profileText().toStdString()).dump(),
              core->received(QStringLiteral("updateConfig")).at(0).data["config"].dump());
    EXPECT_EQ(manager().lastError(), QStringLiteral("解析配置失败: 端口冲突"));
    EXPECT_TRUE(logged(QStringLiteral("更新配置失败: 解析配置失败: 端口冲突")));
}

TEST_F(ClashManagerTest, ALoadWithoutReplyNamesTheTimeOut) {
    core->setScenario({{"actions", {{"updateConfig", {{"reply", "none"}}}}}});
    startCore();
    setReplyTimeout(200);
    EXPECT_FALSE(waitForTask(manager().updateConfig(false, false)));
    EXPECT_EQ(manager().lastError(), QStringLiteral("请求超时"));
}

// ---------------------------------------------------------------------------------------------
// Mode and node

struct ModeCase {
    const char *mode;
    const char *selectedMap;
    friend void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.mode; }
};

class ClashManagerModeSwitch : public ClashManagerTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ClashManagerModeSwitch, PatchesTheCoreWithTheModesGroupAndSavesTheMode) {
    const ModeCase &c = GetParam();
    startListening();
    select(testNode(1, QStringLiteral("香港 01")));

    ASSERT_TRUE(waitForTask(manager().switchMode(QString::fromLatin1(c.mode), false)));

    const QStringList sent = core->methods();
    EXPECT_LT(sent.indexOf(QStringLiteral("closeConnections")), sent.indexOf(QStringLiteral("updateConfig")));
    const json request = core->received(QStringLiteral("updateConfig")).at(0).data;
    EXPECT_EQ(request["params"]["is-patch"], true);
    EXPECT_EQ(request["params"]["selected-map"].dump(), c.selectedMap);
    EXPECT_EQ(request["config"]["mode"], c.mode);
    EXPECT_EQ(manager().currentMode(), QString::fromLatin1(c.mode));
    ASSERT_TRUE(waitUntil([&] { return store().config().mode == QString::fromLatin1(c.mode); }));
}

INSTANTIATE_TEST_SUITE_P(Modes, ClashManagerModeSwitch,
                         ::testing::Values(ModeCase{"rule", R"({"Proxy":"香港 01"})"},
                                           ModeCase{"global", R"({"GLOBAL":"香港 01"})"},
                                           ModeCase{"direct", R"({"":""})"}),
                         [](const auto &info) { return std::string(info.param.mode); });

TEST_F(ClashManagerTest, GlobalModeAlsoSwitchesTheGlobalGroup) {
    startListening();
    select(testNode(1, QStringLiteral("香港 01")));
    ASSERT_TRUE(waitForTask(manager().switchMode(QStringLiteral("global"), false)));
    const auto changes = core->received(QStringLiteral("changeProxy"));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].data.dump(), R"({"group-name":"GLOBAL","proxy-name":"香港 01"})");
}

TEST_F(ClashManagerTest, AModeSwitchTheCoreRefusesChangesNothing) {
    core->setScenario({{"actions", {{"updateConfig", {{"reply", "data"}, {"data", "模式补丁失败"}}}}}});
    startListening();
    const std::optional<QString> storedMode = store().config().mode;

    EXPECT_FALSE(waitForTask(manager().switchMode(QStringLiteral("global"), false)));

    EXPECT_EQ(manager().currentMode(), QStringLiteral("rule"));
    EXPECT_EQ(manager().lastError(), QStringLiteral("模式补丁失败"));
    VirtualClock::drainEvents();
    EXPECT_EQ(store().config().mode, storedMode);
}

TEST_F(ClashManagerTest, ModeSwitchRefusesAnUnknownModeAndAStoppedService) {
    EXPECT_FALSE(waitForTask(manager().switchMode(QStringLiteral("Global"), false)));
    EXPECT_EQ(manager().lastError(), QStringLiteral("无效的模式: Global"));
    EXPECT_FALSE(waitForTask(manager().switchMode(QStringLiteral("global"), false)));
    EXPECT_EQ(manager().lastError(), QStringLiteral("Exception: Clash 服务未初始化"));
    EXPECT_EQ(manager().currentMode(), QStringLiteral("rule"));
}

TEST_F(ClashManagerTest, GroupMappingFollowsTheMode) {
    select(testNode(2, QStringLiteral("日本 02")));
    EXPECT_EQ(waitForTask(manager().getProxyGroupMapping()),
              (ProxyGroupMapping{QStringLiteral("Proxy"), QStringLiteral("日本 02")}));
    EXPECT_EQ(waitForTask(manager().getProxyGroupMapping(QStringLiteral("A"), QStringLiteral("global"))),
              (ProxyGroupMapping{QStringLiteral("GLOBAL"), QStringLiteral("A")}));
    EXPECT_TRUE(waitForTask(manager().getProxyGroupMapping(QStringLiteral("A"), QStringLiteral("direct"))).isNone());
    EXPECT_TRUE(logged(QStringLiteral("模式 direct 不支持代理组映射，返回空映射")));
}

TEST_F(ClashManagerTest, SwitchProxyTellsTheCoreAndRemembersTheNode) {
    EXPECT_FALSE(waitForTask(manager().switchProxy(QStringLiteral("Proxy"), QStringLiteral("美国 03"))));
    EXPECT_EQ(manager().lastError(), QStringLiteral("Exception: Clash 服务未初始化"));

    startCore();
    ASSERT_TRUE(waitForTask(manager().updateConfig(false, false)));
    EXPECT_FALSE(waitForTask(manager().switchProxy(QStringLiteral("Proxy"), QStringLiteral("美国 03"))));
    EXPECT_EQ(manager().lastError(), QStringLiteral("Exception: Clash 未运行，无法切换代理"));
    EXPECT_TRUE(core->received(QStringLiteral("changeProxy")).empty());

    ASSERT_TRUE(waitForTask(manager().startClash()));
    ASSERT_TRUE(waitForTask(manager().switchProxy(QStringLiteral("Proxy"), QStringLiteral("美国 03"))));
    EXPECT_EQ(core->received(QStringLiteral("changeProxy")).at(0).data.dump(),
              R"({"group-name":"Proxy","proxy-name":"美国 03"})");
    const auto selected = waitForTask(store().getSelectedNode());
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->id, 3);

    EXPECT_FALSE(waitForTask(manager().switchProxy(QStringLiteral("Proxy"), QStringLiteral("火星 09"))));
    EXPECT_EQ(manager().lastError(), QStringLiteral("Exception: 切换代理失败: 代理组 Proxy 中没有 火星 09"));
    EXPECT_EQ(waitForTask(store().getSelectedNode())->id, 3);
}

TEST_F(ClashManagerTest, ReapplyingSkipsWithoutNodeOrGroup) {
    EXPECT_TRUE(waitForTask(manager().reapplySelectedNode()));
    EXPECT_TRUE(logged(QStringLiteral("未找到选中的节点，跳过代理切换")));
}

TEST_F(ClashManagerTest, ReapplyingInDirectModeAsksTheCoreNothing) {
    startListening();
    select(testNode(2, QStringLiteral("日本 02")));
    ASSERT_TRUE(waitForTask(manager().switchMode(QStringLiteral("direct"), false)));
    const qsizetype sent = core->methods().size();

    EXPECT_TRUE(waitForTask(manager().reapplySelectedNode()));
    EXPECT_EQ(core->methods().size(), sent);
    EXPECT_TRUE(logged(QStringLiteral("当前模式不支持代理组映射或无节点，跳过切换")));
}

} // namespace
