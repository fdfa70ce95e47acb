#include "engine/manager/ClashManager.h"

#include "engine/service/ClashService.h"
#include "foundation/SystemTools.h"
#include "settings/AppConfigManager.h"
#include "support/ClashManagerFixture.h"
#include "support/EventWait.h"
#include "support/QtPrinters.h"
#include "support/VirtualClock.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTcpServer>

#include <gmock/gmock.h>

#include <functional>

#include <sys/stat.h>

using json = nlohmann::ordered_json;

namespace {

using ClashManagerTest = ClashManagerFixture;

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

} // namespace
