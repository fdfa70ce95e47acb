#include "engine/manager/ClashManager.h"

#include "engine/config/ConfigGenerator.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"
#include "models/NodeModel.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"
#include "support/CoreFixture.h"
#include "support/EventWait.h"
#include "support/JsonKeys.h"
#include "support/LogInspection.h"
#include "support/ProxyClients.h"
#include "support/QtPrinters.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"
#include "support/YamlToJson.h"

#include <QElapsedTimer>
#include <QCoroTask>
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>

#include <gmock/gmock.h>

#include <functional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const QString kSudoPassword = QStringLiteral("pa$s\"wörd");

class ClashManagerTest : public CoreFixture {
protected:
    ClashManagerTest() : CoreFixture(kSudoPassword) {}

    static ClashService &service() { return ClashService::getInstance(); }

    void startListening() {
        startCore();
        ASSERT_TRUE(waitForTask(manager().startClash()));
    }
    void select(const NodeModel &n) { ASSERT_TRUE(waitForTask(store().setSelectedNode(n))); }
    void setReplyTimeout(qint64 ms) {
        auto timings = service().timings();
        timings.reply = ms;
        service().setTimingsForTests(timings);
    }
    // The scenario a core crashes in at its next traffic read.
    static json crashAtTrafficRead() { return {{"actions", {{"getTraffic", {{"reply", "crash"}, {"exitCode", 3}}}}}}; }
    // A traffic read the core crashes at; returns once the core's exit has been reported.
    void readTrafficUntilTheCoreExits() {
        bool exited = false;
        service().onProcessExit = [&] { exited = true; };
        setReplyTimeout(200);
        waitForTask(service().getTraffic());
        ASSERT_TRUE(waitUntil([&] { return exited; }));
        service().onProcessExit = {};
    }

    // Runs the event loop until done, virtual time never running ahead of real time: sudo and
    // stat are real processes whose start and end are bounded on the same clock, and a loaded
    // machine may take a second to start one.
    static void runAlongRealTime(VirtualClock &clock, const bool &done) {
        QElapsedTimer real;
        real.start();
        qint64 granted = 0;
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
            const qint64 step = real.elapsed() - granted;
            if (!done && step > 0) {
                clock.advance(step);
                granted += step;
            }
        }
    }

    // Messages with their error parts: a secret must be in neither.
    static QStringList logLines() {
        QStringList lines;
        for (const LogEntry &entry : AppLogger::getInstance().memoryLogs(LogType::app))
            lines << entry.message + entry.error.value_or(QString());
        return lines;
    }
    static bool logged(const QString &text) { return loggedMessages().contains(text); }
    QString profileText() const {
        return readText(QDir(PathManager::getInstance().mihomoPath()).filePath(QStringLiteral("profiles/tarnel.yaml")));
    }
};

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
// Listeners

TEST_F(ClashManagerTest, StartAndStopTheListeners) {
    EXPECT_FALSE(waitForTask(manager().startClash()));
    EXPECT_EQ(manager().lastError(), QStringLiteral("Exception: Clash 服务未初始化"));
    EXPECT_FALSE(waitForTask(manager().stopClash()));

    startCore();
    ASSERT_TRUE(waitForTask(manager().startClash()));
    EXPECT_TRUE(manager().isRunning());
    EXPECT_TRUE(manager().listenersStarted());
    EXPECT_EQ(manager().lastError(), QString());
    ASSERT_TRUE(waitForTask(manager().stopClash()));
    EXPECT_FALSE(manager().isRunning());
    EXPECT_FALSE(manager().listenersStarted());
    EXPECT_EQ(core->received(QStringLiteral("startListener")).size(), 1u);
    EXPECT_EQ(core->received(QStringLiteral("stopListener")).size(), 1u);
}

// A mixed port another program holds is no proxy of ours: the core's listener start fails.
TEST_F(ClashManagerTest, AMixedPortAnotherProgramHoldsFailsTheListenerStart) {
    QTcpServer otherProgram;
    ASSERT_TRUE(otherProgram.listen(QHostAddress::LocalHost, static_cast<quint16>(store().config().mixedPort.value())));
    startCore();
    ASSERT_TRUE(waitForTask(manager().updateConfig(false, false)));
    EXPECT_FALSE(waitForTask(manager().startClash()));
    EXPECT_EQ(manager().lastError(), QStringLiteral("Exception: 启动Clash监听失败"));
    EXPECT_FALSE(manager().listenersStarted());

    otherProgram.close();
    EXPECT_TRUE(waitForTask(manager().startClash()));
    EXPECT_TRUE(manager().listenersStarted());
}

TEST_F(ClashManagerTest, ARefusedListenerStartIsAFailure) {
    core->setScenario({{"actions", {{"startListener", {{"reply", "data"}, {"data", false}}}}}});
    startCore();
    EXPECT_FALSE(waitForTask(manager().startClash()));
    EXPECT_EQ(manager().lastError(), QStringLiteral("Exception: 启动Clash监听失败"));
    EXPECT_TRUE(logged(QStringLiteral("启动 Clash 失败: Exception: 启动Clash监听失败")));
    // The process check ran first and found the core alive.
    EXPECT_TRUE(manager().isRunning());
    EXPECT_FALSE(manager().listenersStarted());
}

// Every way the listeners or their core stop leaves listenersStarted() false; the dashboard
// must never believe in listeners that are gone.
struct StoppingPath {
    const char *name;
    json scenario;
    std::function<void(ClashManagerTest &)> act;
    friend void PrintTo(const StoppingPath &c, std::ostream *os) { *os << c.name; }
};

class ClashManagerStoppingPath : public ClashManagerTest, public ::testing::WithParamInterface<StoppingPath> {
public:
    using ClashManagerTest::service;
    using ClashManagerTest::crashAtTrafficRead;
    using ClashManagerTest::readTrafficUntilTheCoreExits;
};

TEST_P(ClashManagerStoppingPath, LeavesNoListenersBelievedStarted) {
    const StoppingPath &c = GetParam();
    core->setScenario(c.scenario);
    startListening();
    ASSERT_TRUE(manager().listenersStarted());
    c.act(*this);
    EXPECT_FALSE(manager().listenersStarted());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ClashManagerStoppingPath,
    ::testing::Values(
        StoppingPath{"RestartWithoutTunThatFails",
                     {{"actions", {{"updateConfig", {{"reply", "data"}, {"data", "坏配置"}}}}}},
                     [](ClashManagerTest &) { EXPECT_FALSE(waitForTask(ClashManager::getInstance().restartClash(false))); }},
        StoppingPath{"TunAttemptsThatFail", json::object(),
                     [](ClashManagerTest &) {
                         const std::optional<QString> wrong = QStringLiteral("wrong-password");
                         EXPECT_FALSE(waitForTask(ClashManager::getInstance().restartClash(true, wrong)));
                     }},
        StoppingPath{"AFailedStart",
                     {{"actions", {{"startListener", json::array({json::object(), {{"reply", "data"}, {"data", false}}})}}}},
                     [](ClashManagerTest &) { EXPECT_FALSE(waitForTask(ClashManager::getInstance().startClash())); }},
        StoppingPath{"AStopTheCoreRefuses",
                     {{"actions", {{"stopListener", {{"reply", "data"}, {"data", false}}}}}},
                     [](ClashManagerTest &) { EXPECT_FALSE(waitForTask(ClashManager::getInstance().stopClash())); }},
        StoppingPath{"AStatusCheckOfAServiceShutDown", json::object(),
                     [](ClashManagerTest &t) {
                         auto &test = static_cast<ClashManagerStoppingPath &>(t);
                         test.service().setInitializedForTests(false);
                         const json info = waitForTask(ClashManager::getInstance().getServiceStatusInfo());
                         EXPECT_EQ(info["status"], "not_initialized");
                         test.service().setInitializedForTests(true);
                     }},
        StoppingPath{"TheCoresExit", ClashManagerStoppingPath::crashAtTrafficRead(),
                     [](ClashManagerTest &t) {
                         static_cast<ClashManagerStoppingPath &>(t).readTrafficUntilTheCoreExits();
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

// A start that ends while a TUN restart checks the permission sets listenersStarted() again; the
// TUN attempt clears it before it stops the core, so whatever reads the flag during the stop (the
// sign-out, a stop) or after an attempt that fails half-way does not believe in listeners that are
// going away.
TEST_F(ClashManagerTest, ATunAttemptClearsTheListenersBeforeItStopsTheCore) {
    // The attempt's stop hangs until the reply time-out, on the virtual clock below.
    core->setScenario({{"actions", {{"stopListener", json::array({{{"reply", "none"}}, json::object()})}}}});
    startCore();
    setReplyTimeout(200);
    // The first permission check answers only once the test opens its gate.
    const QString gate = QDir(rootDir()).filePath(QStringLiteral("stat-gate"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
    const QString heldStat = QDir(rootDir()).filePath(QStringLiteral("held-stat"));
    {
        QFile script(heldStat);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\n"
                                    "if [ -p '%1' ]; then read -r go < '%1'; rm -f '%1'; fi\n"
                                    "exec '%2/stat' \"$@\"\n")
                         .arg(gate, MacStandins::folder())
                         .toUtf8());
        script.close();
        ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    SystemTools::instance().stat = heldStat;

    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    bool done = false;
    bool restarted = false;
    auto body = [&]() -> QCoro::Task<void> {
        restarted = co_await manager().restartClash(true, kSudoPassword);
        done = true;
    };
    auto restart = body();
    ASSERT_TRUE(waitForTask(manager().startClash()));
    ASSERT_TRUE(manager().listenersStarted());
    {
        QFile opening(gate);
        ASSERT_TRUE(opening.open(QIODevice::WriteOnly));
        opening.write("go\n");
    }
    ASSERT_TRUE(waitUntil([&] { return !core->received(QStringLiteral("stopListener")).empty(); }, 30000));
    EXPECT_FALSE(manager().listenersStarted()) << "the core is being stopped";

    runAlongRealTime(clock, done);
    EXPECT_TRUE(restarted) << manager().lastError().toStdString();
    EXPECT_TRUE(manager().listenersStarted());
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

// ---------------------------------------------------------------------------------------------
// Restart

TEST_F(ClashManagerTest, RestartWithTunSetsThePermissionThroughSudoAndRestartsInOrder) {
    json tun = AppConfigModel::defaultTun();
    tun["device"] = "utun99";
    ASSERT_TRUE(saveSettings([&](AppConfigModel &settings) { settings.tun = tun; }));
    select(testNode(2, QStringLiteral("日本 02")));
    startListening();

    ASSERT_TRUE(waitForTask(manager().restartClash(true, kSudoPassword))) << manager().lastError().toStdString();

    EXPECT_TRUE(manager().isRunning());
    EXPECT_TRUE(manager().isTunMode());

    // Permission: checked; the password checked by sudo alone, then the permission set through
    // sudo, the password on standard input only; checked again.
    const auto calls = tools->calls();
    QStringList tools_;
    for (const auto &call : calls)
        tools_ << call.tool;
    EXPECT_EQ(tools_.first(), QStringLiteral("stat"));
    const auto sudo = tools->callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 2u);
    EXPECT_EQ(sudo[0].arguments.last(), QStringLiteral("-v"));
    EXPECT_EQ(sudo[1].arguments.mid(0, 2), (QStringList{"-k", "-S"}));
    for (const auto &call : sudo) {
        EXPECT_EQ(call.input, (kSudoPassword + QLatin1Char('\n')).toUtf8());
        EXPECT_TRUE(call.cmdlineHits.isEmpty());
    }
    for (const auto &call : calls)
        EXPECT_THAT(call.arguments.join(QLatin1Char(' ')).toStdString(), Not(HasSubstr(kSudoPassword.toStdString())));
    // The step root ran left the shipped core in place, root's and set-uid, in a folder of root's.
    EXPECT_EQ(tools->callsOf(QStringLiteral("chown")).size(), 2u) << "the core's folder and the core";
    EXPECT_EQ(tools->callsOf(QStringLiteral("stat")).size(), 4u) << "two checks before, root's own, one after";
    const QString corePath = PathManager::getInstance().getClashCorePath();
    QFile installed(corePath);
    QFile shipped(PathManager::getInstance().assetPath(QStringLiteral("assets/help/libclash-helper")));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), shipped.readAll());
    EXPECT_EQ(MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), corePath}),
              QStringLiteral("root:admin -rwsr-sr-x"));

    // Order on the wire: the old core is stopped, the new one loaded with TUN, its listeners
    // restarted around a second load, then the node applied again.
    QStringList wire;
    for (const CoreStandin::Received &line : core->received())
        if (line.method != QStringLiteral("getIsRunning") && line.method != QStringLiteral("forceGc") &&
            line.method != QStringLiteral("getProfile") && line.method != QStringLiteral("getIsInit"))
            wire << line.method;
    EXPECT_EQ(wire, (QStringList{"initClash", "startListener", "stopListener", "shutdown", "initClash", "updateConfig",
                                 "stopListener", "updateConfig", "startListener", "changeProxy"}));
    for (const CoreStandin::Received &load : core->received(QStringLiteral("updateConfig"))) {
        EXPECT_EQ(load.data["config"]["tun"]["enable"], true);
        EXPECT_EQ(load.data["config"]["tun"]["device"], "utun99");
    }
    // Only the switch and the stack of the stored TUN map change.
    json expected = tun;
    expected["enable"] = true;
    expected["stack"] = "system";
    ASSERT_TRUE(waitUntil([&] { return store().config().tun && store().config().tun->dump() == expected.dump(); }));

    for (const QString &line : logLines())
        EXPECT_FALSE(line.contains(kSudoPassword)) << line.toStdString();
}

// The manager masks the administrator password on its own, whatever the layers below do: with
// the process manager's masking switched off, a password that sudo repeats or that a reply of
// the core quotes reaches neither lastError nor any log line as itself.
struct RepeatedPassword {
    const char *name;
    bool sudoEchoes;
    const char *password; // handed to the restart; nullptr: the one sudo takes
    const char *lastError;
    const char *starredLine;
    friend void PrintTo(const RepeatedPassword &c, std::ostream *os) { *os << c.name; }
};

class ClashManagerRepeatedPassword : public ClashManagerTest, public ::testing::WithParamInterface<RepeatedPassword> {};

TEST_P(ClashManagerRepeatedPassword, ShowsAsStars) {
    const RepeatedPassword &c = GetParam();
    const QString password = c.password ? QString::fromUtf8(c.password) : kSudoPassword;
    if (!c.sudoEchoes)
        core->setScenario({{"actions",
                            {{"updateConfig", {{"reply", "data"}, {"data", ("配置无效: " + password).toStdString()}}}}}});
    startListening();
    ProcessManager::getInstance().setOutputMaskingForTests(false);
    if (c.sudoEchoes)
        qputenv("MACOS_STANDIN_SUDO_ECHO", "1");
    const bool restarted = waitForTask(manager().restartClash(true, password));
    qunsetenv("MACOS_STANDIN_SUDO_ECHO");

    EXPECT_EQ(restarted, QString::fromUtf8(c.lastError).isEmpty());
    EXPECT_EQ(manager().lastError(), QString::fromUtf8(c.lastError));
    bool starred = false;
    for (const QString &line : logLines()) {
        EXPECT_FALSE(line.contains(password)) << line.toStdString();
        starred = starred || line.contains(QString::fromUtf8(c.starredLine));
    }
    EXPECT_TRUE(starred) << "the tool's or the core's own words still reach the log";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ClashManagerRepeatedPassword,
    ::testing::Values(RepeatedPassword{"SudoRepeatsIt", true, nullptr, "", "read password ***"},
                      RepeatedPassword{"TheCoreQuotesIt", false, nullptr, "更新配置失败: 配置无效: ***",
                                       "更新配置失败: 配置无效: ***"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClashManagerTest, TunRestartWithoutAnyPasswordStopsAtOnce) {
    startListening();
    EXPECT_FALSE(waitForTask(manager().restartClash(true)));
    EXPECT_EQ(manager().lastError(), QStringLiteral("TUN模式需要管理员权限，请提供管理员密码"));
    EXPECT_TRUE(tools->callsOf(QStringLiteral("sudo")).empty());
    EXPECT_EQ(tools->callsOf(QStringLiteral("stat")).size(), 1u);
    EXPECT_TRUE(core->received(QStringLiteral("shutdown")).empty());
}

// sudo that cannot check the password (its authentication fails): three attempts, 2 s after the
// first and 4 s after the second failure, none after the last, on the virtual clock. Nothing of
// the core is stopped for a password sudo has not taken.
TEST_F(ClashManagerTest, TunAttemptsWaitLongerAfterEachFailure) {
    manager().resetForTests();
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    MacStandins::setSudoMode(QStringLiteral("pam-error"));
    MacStandins::setGroups(QStringLiteral("staff admin"));

    bool done = false;
    bool answer = true;
    auto body = [&]() -> QCoro::Task<void> {
        const std::optional<QString> typed = QStringLiteral("typed-password");
        answer = co_await manager().restartClash(true, typed);
        done = true;
    };
    auto run = body();
    runAlongRealTime(clock, done);

    EXPECT_FALSE(answer);
    EXPECT_EQ(manager().lastError(), QStringLiteral("在macOS下设置TUN模式失败，超过最大重试次数"));
    EXPECT_EQ(manager().tunPasswordCheck(), TunPasswordCheck::unanswered);
    EXPECT_EQ(tools->callsOf(QStringLiteral("sudo")).size(), 3u);
    EXPECT_TRUE(core->received(QStringLiteral("shutdown")).empty());
    std::vector<qint64> mine;
    for (qint64 wait : clock.requestedWaits())
        if (wait < 10000)
            mine.push_back(wait);
    EXPECT_THAT(mine, ElementsAre(2000, 4000));
    EXPECT_TRUE(logged(QStringLiteral("在macOS下设置TUN模式失败 (尝试 1/3): Exception: 无法验证管理员密码，请稍后重试")));
    for (const QString &line : logLines())
        EXPECT_FALSE(line.contains(QStringLiteral("typed-password"))) << line.toStdString();
}

// A password sudo refuses is handed to it once, before anything runs as root and before the core
// is stopped; a remembered one is forgotten, so the next switch asks for one instead.
TEST_F(ClashManagerTest, APasswordSudoRefusesIsTriedOnceAndARememberedOneForgotten) {
    startListening();
    const std::optional<QString> typed = QStringLiteral("typed-wrong");
    EXPECT_FALSE(waitForTask(manager().restartClash(true, typed)));
    EXPECT_EQ(manager().lastError(), QStringLiteral("管理员密码不正确"));
    EXPECT_EQ(manager().tunPasswordCheck(), TunPasswordCheck::givenRefused);
    EXPECT_EQ(tools->callsOf(QStringLiteral("sudo")).size(), 1u);

    ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(QStringLiteral("wrong-password"))));
    EXPECT_FALSE(waitForTask(manager().restartClash(true)));

    EXPECT_EQ(manager().lastError(), QStringLiteral("保存的管理员密码不正确，已清除，请重新输入"));
    EXPECT_EQ(manager().tunPasswordCheck(), TunPasswordCheck::rememberedRefused);
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), std::nullopt);
    EXPECT_EQ(loggedMessages().count(QStringLiteral("保存的管理员密码被系统拒绝，已清除，下次需要时将重新询问")), 1);
    const auto sudo = tools->callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 2u) << "sudo's check alone, once";
    EXPECT_EQ(sudo[1].arguments,
              (QStringList{"-k", "-S", "-p", QString::fromLatin1(PasswordManager::kSudoPrompt), "-v"}));
    EXPECT_EQ(sudo[1].input, QByteArray("wrong-password\n"));
    EXPECT_TRUE(core->received(QStringLiteral("shutdown")).empty());
    for (const QString &line : logLines())
        EXPECT_FALSE(line.contains(QStringLiteral("wrong-password"))) << line.toStdString();

    // Nothing is remembered now: the next switch stops at once for a password.
    EXPECT_FALSE(waitForTask(manager().restartClash(true)));
    EXPECT_EQ(manager().lastError(), QStringLiteral("TUN模式需要管理员权限，请提供管理员密码"));
    EXPECT_EQ(tools->callsOf(QStringLiteral("sudo")).size(), 2u);
}

TEST_F(ClashManagerTest, RestartAfterTheCoreDiedStartsANewOne) {
    core->setScenario(crashAtTrafficRead());
    startListening();
    ASSERT_NO_FATAL_FAILURE(readTrafficUntilTheCoreExits());

    ASSERT_TRUE(waitForTask(manager().restartClash(false))) << manager().lastError().toStdString();

    EXPECT_TRUE(manager().isRunning());
    EXPECT_FALSE(manager().isTunMode());
    EXPECT_TRUE(logged(QStringLiteral("检测到进程未运行或服务不可用，需要重启进程")));
    EXPECT_EQ(core->received(QStringLiteral("initClash")).size(), 2u);
    EXPECT_TRUE(tools->callsOf(QStringLiteral("sudo")).empty());
    EXPECT_TRUE(waitForTask(service().isCoreRunning()));
}

// ---------------------------------------------------------------------------------------------
// Start-up reset

struct ResetCase {
    const char *name;
    const char *mode;
    json tun;
    bool saves;
    const char *expectedMode;
    json expectedTun;
    friend void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.name; }
};

class ClashManagerStartupReset : public ClashManagerTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ClashManagerStartupReset, ModeAndTunGoBackToDefaultsKeepingTheUsersTunSettings) {
    const ResetCase &c = GetParam();
    ASSERT_TRUE(saveSettings([&](AppConfigModel &settings) {
        settings.mode = QString::fromLatin1(c.mode);
        settings.tun = c.tun;
    }));
    const QString fileBefore = readText(PathManager::getInstance().getConfigFilePath());
    manager().setTunMode(true);

    ASSERT_TRUE(waitForTask(manager().initializeWithDefaultSettings()));
    VirtualClock::drainEvents();

    EXPECT_EQ(store().config().mode, QString::fromLatin1(c.expectedMode));
    EXPECT_EQ(store().config().tun->dump(), c.expectedTun.dump());
    if (c.saves) {
        EXPECT_EQ(manager().currentMode(), QStringLiteral("rule"));
        EXPECT_FALSE(manager().isTunMode());
        const json file = json::parse(readText(PathManager::getInstance().getConfigFilePath()).toStdString());
        EXPECT_EQ(file["mode"], c.expectedMode);
        EXPECT_EQ(file["tun"].dump(), c.expectedTun.dump());
    } else {
        EXPECT_TRUE(logged(QStringLiteral("当前已是默认设置，无需更新")));
        EXPECT_EQ(readText(PathManager::getInstance().getConfigFilePath()), fileBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClashManagerStartupReset,
    ::testing::Values(
        ResetCase{"CapitalisedRule", "Rule", json::parse(R"({"enable":false,"stack":"system"})"), true, "rule",
                  json::parse(R"({"enable":false,"stack":"system"})")},
        ResetCase{"AlreadyDefault", "rule", json::parse(R"({"enable":false,"stack":"system"})"), false, "rule",
                  json::parse(R"({"enable":false,"stack":"system"})")},
        ResetCase{"GlobalWithTun", "global", json::parse(R"({"enable":true,"stack":"gvisor","device":"utun99"})"), true,
                  "rule", json::parse(R"({"enable":false,"stack":"gvisor","device":"utun99"})")},
        ResetCase{"TunAsTextIsNotOn", "rule", json::parse(R"({"enable":"true","device":"utun99"})"), false, "rule",
                  json::parse(R"({"enable":"true","device":"utun99"})")}),
    [](const auto &info) { return std::string(info.param.name); });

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
