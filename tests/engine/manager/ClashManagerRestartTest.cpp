#include "engine/manager/ClashManager.h"

#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "foundation/PathManager.h"
#include "models/NodeModel.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"
#include "support/ClashManagerFixture.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/QtPrinters.h"
#include "support/VirtualClock.h"

#include <QCoroTask>
#include <QFile>

#include <gmock/gmock.h>

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using ClashManagerTest = ClashManagerFixture;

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
    EXPECT_EQ(tools->callsOf(QStringLiteral("stat")).size(), 5u)
        << "two checks before, root's own of its folder and of the core it replaces, one after";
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

} // namespace
