#include "engine/manager/ClashManager.h"
#include "engine/process/ShippedCore.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "engine/tasks/TunModeToggleTask.h"
#include "foundation/Completer.h"
#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "settings/PasswordManager.h"
#include "settings/PasswordPrompt.h"
#include "support/EngineFixture.h"
#include "support/StandinJournal.h"
#include "support/EventWait.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <deque>

#include <sys/stat.h>

namespace {

// The password dialog as the window would show it: a remembered password answers at once when
// allowed, otherwise the next scripted answer is "typed" (nothing: the user cancels).
class ScriptedPrompt final : public PasswordPrompt {
public:
    QCoro::Task<std::optional<PasswordResult>> show(bool useStored) override {
        asked.push_back(useStored);
        if (leftOpen)
            co_return co_await *leftOpen;
        if (useStored) {
            const auto stored = co_await PasswordManager::getInstance().getPassword();
            if (stored && !stored->isEmpty())
                co_return PasswordResult{*stored, true};
        }
        if (typed.empty())
            co_return std::nullopt;
        auto answer = typed.front();
        typed.pop_front();
        co_return answer;
    }

    std::deque<std::optional<PasswordResult>> typed;
    std::vector<bool> asked;
    // Set: the dialog stays open until the test answers it.
    std::optional<Completer<std::optional<PasswordResult>>> leftOpen;
};

struct Reported {
    bool success;
    QString message;
    bool tunMode;
    bool operator==(const Reported &) const = default;
};

class TunModeToggleTaskTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        PasswordPrompt::setCurrent(&prompt);
    }
    void TearDown() override {
        PasswordPrompt::setCurrent(nullptr);
        EngineFixture::TearDown();
    }

    std::shared_ptr<TunModeToggleTask> task(bool enable, bool proxyRunning) {
        return std::make_shared<TunModeToggleTask>(ServiceTask::newId(QString::fromUtf8(TunModeToggleTask::kIdPrefix)),
                                                   enable, proxyRunning,
                                                   [this](bool success, const QString &message, bool tun) {
                                                       reports.push_back({success, message, tun});
                                                   });
    }
    // What sudo was handed on standard input, one entry per run.
    QStringList sudoInputs() const {
        QStringList inputs;
        for (const auto &call : tools->callsOf(QStringLiteral("sudo")))
            inputs << QString::fromUtf8(call.input).section(QLatin1Char('\n'), 0, 0);
        return inputs;
    }
    bool lastLoadHadTun() const { return core->received(QStringLiteral("updateConfig")).back().data["config"]["tun"]["enable"]; }

    ScriptedPrompt prompt;
    std::vector<Reported> reports;
};

TEST_F(TunModeToggleTaskTest, WhileStoppedTheChoiceWaitsForTheNextStart) {
    for (bool enable : {true, false}) {
        reports.clear();
        const TaskResult result = run(task(enable, false));
        const QString message = enable ? QStringLiteral("TUN模式将在下次启动时生效") : QStringLiteral("TUN模式已禁用");
        ASSERT_TRUE(result.succeeded());
        EXPECT_EQ(result.message(), message);
        EXPECT_EQ((*result.data())["immediate"], false);
        EXPECT_EQ((*result.data())["nextStartup"], true);
        EXPECT_TRUE(result.data()->contains("changeTime"));
        EXPECT_EQ(reports, (std::vector<Reported>{{true, message, enable}}));
    }
    EXPECT_TRUE(core->transcript().isEmpty());
    EXPECT_TRUE(prompt.asked.empty());
}

TEST_F(TunModeToggleTaskTest, EnablingAsksForThePasswordRemembersItAndRestartsWithTun) {
    startProxy();
    prompt.typed.push_back(PasswordResult{kSudoPassword, true});
    const TaskResult result = run(task(true, true));

    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    EXPECT_EQ(result.message(), QStringLiteral("成功启用 TUN 模式并重启服务"));
    EXPECT_EQ((*result.data())["tunMode"], true);
    EXPECT_EQ((*result.data())["restart"], true);
    EXPECT_EQ(reports, (std::vector<Reported>{{true, QStringLiteral("成功启用 TUN 模式并重启服务"), true}}));
    EXPECT_EQ(prompt.asked, std::vector<bool>{false});
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), kSudoPassword);
    // sudo checks it, then sets the permission with it.
    EXPECT_EQ(sudoInputs(), (QStringList{kSudoPassword, kSudoPassword}));
    EXPECT_TRUE(manager().isTunMode());
    EXPECT_TRUE(lastLoadHadTun());
}

TEST_F(TunModeToggleTaskTest, CancellingThePasswordLeavesTheCoreAlone) {
    startProxy();
    const auto before = core->transcript().size();
    const TaskResult result = run(task(true, true));

    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.message(), QStringLiteral("未输入密码，TUN模式切换取消"));
    EXPECT_EQ(reports, (std::vector<Reported>{{false, QStringLiteral("未输入密码，TUN模式切换取消"), false}}));
    EXPECT_EQ(core->transcript().size(), before);
    EXPECT_TRUE(manager().listenersStarted());
}

TEST_F(TunModeToggleTaskTest, WithoutAWindowThereIsNoOneToAsk) {
    startProxy();
    PasswordPrompt::setCurrent(nullptr);
    const TaskResult result = run(task(true, true));
    EXPECT_EQ(result.message(), QStringLiteral("无法获取UI上下文，TUN模式切换失败"));
    EXPECT_EQ(reports, (std::vector<Reported>{{false, QStringLiteral("无法获取UI上下文，TUN模式切换失败"), false}}));
}

// A password sudo refused is never handed to it again: each wrong one costs one failed login,
// and a Mac may lock the account after a few. A remembered one is forgotten and the user asked
// once; a typed one ends the switch. Only a password sudo took is remembered.
struct RefusalCase {
    const char *name;
    std::optional<QString> remembered;
    std::vector<std::optional<PasswordResult>> typed;
    bool succeeds;
    QString message;
    QStringList sudoInputs;
    std::vector<bool> asked;
    std::optional<QString> storedAfter;
    // sudoers' passwd_tries: with 1, sudo stops after the one wrong password it read.
    int passwdTries = 3;
    friend void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
};

class TunPasswordRefusals : public TunModeToggleTaskTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TunPasswordRefusals, EachPasswordReachesSudoOnceAndOnlyAnAcceptedOneIsKept) {
    const RefusalCase &c = GetParam();
    MacStandins::setPasswdTries(c.passwdTries);
    if (c.remembered)
        ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(*c.remembered)));
    startProxy();
    for (const auto &answer : c.typed)
        prompt.typed.push_back(answer);
    const TaskResult result = run(task(true, true));

    EXPECT_EQ(result.succeeded(), c.succeeds) << result.message()->toStdString();
    EXPECT_EQ(*result.message(), c.message);
    EXPECT_EQ(reports, (std::vector<Reported>{{c.succeeds, c.message, c.succeeds}}));
    EXPECT_EQ(sudoInputs(), c.sudoInputs);
    EXPECT_EQ(prompt.asked, c.asked);
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), c.storedAfter);
    EXPECT_EQ(manager().isTunMode(), c.succeeds);
    EXPECT_TRUE(manager().listenersStarted());
    EXPECT_EQ(lastLoadHadTun(), c.succeeds);
}

// What EngineFixture hands its sudo stand-in as the administrator password.
const QString kRight = QStringLiteral("adm'in \"$pw");

INSTANTIATE_TEST_SUITE_P(
    Cases, TunPasswordRefusals,
    ::testing::Values(
        RefusalCase{"TypedRefused", std::nullopt, {PasswordResult{"wrong", true}}, false,
                    "启用 TUN 模式失败: 管理员密码不正确", {"wrong"}, {false}, std::nullopt},
        RefusalCase{"RememberedRefusedThenTypedRight", QStringLiteral("old"), {PasswordResult{kRight, true}}, true,
                    "成功启用 TUN 模式并重启服务", {"old", kRight, kRight}, {false}, kRight},
        RefusalCase{"RememberedRefusedThenTypedRefused", QStringLiteral("old"), {PasswordResult{"wrong", true}}, false,
                    "启用 TUN 模式失败: 管理员密码不正确", {"old", "wrong"}, {false}, std::nullopt},
        RefusalCase{"RememberedRefusedThenCancelled", QStringLiteral("old"), {std::nullopt}, false,
                    "未输入密码，TUN模式切换取消", {"old"}, {false}, std::nullopt},
        RefusalCase{"TypedRightNotTicked", std::nullopt, {PasswordResult{kRight, false}}, true,
                    "成功启用 TUN 模式并重启服务", {kRight, kRight}, {false}, std::nullopt},
        RefusalCase{"TypedRefusedAtItsOnlyTry", std::nullopt, {PasswordResult{"wrong", true}}, false,
                    "启用 TUN 模式失败: 管理员密码不正确", {"wrong"}, {false}, std::nullopt, 1},
        RefusalCase{"RememberedRefusedAtItsOnlyTryThenTypedRight", QStringLiteral("old"),
                    {PasswordResult{kRight, true}}, true, "成功启用 TUN 模式并重启服务", {"old", kRight, kRight},
                    {false}, kRight, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// sudo failing for another reason than the password (here its authentication itself) says
// nothing about the password: the attempts go on with their pauses, and the remembered
// password stays.
TEST_F(TunModeToggleTaskTest, AFailureThatIsNoRefusalKeepsTheRememberedPassword) {
    ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(kSudoPassword)));
    startProxy();
    MacStandins::setSudoMode(QStringLiteral("pam-error"));
    MacStandins::setGroups(QStringLiteral("staff admin"));
    const TaskResult result = run(task(true, true));
    MacStandins::setSudoMode({});

    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(*result.message(), QStringLiteral("启用 TUN 模式失败: 在macOS下设置TUN模式失败，超过最大重试次数"));
    EXPECT_EQ(tools->callsOf(QStringLiteral("sudo")).size(), 3u) << "one check per attempt";
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), kSudoPassword);
}

TEST_F(TunModeToggleTaskTest, AnAccountThatMayNotUseSudoIsToldSo) {
    startProxy();
    MacStandins::setSudoMode(QStringLiteral("not-allowed"));
    prompt.typed.push_back(PasswordResult{kSudoPassword, true});
    const TaskResult result = run(task(true, true));
    MacStandins::setSudoMode({});

    EXPECT_EQ(*result.message(), QStringLiteral("启用 TUN 模式失败: ") + PasswordManager::kNotAdministratorMessage);
    EXPECT_EQ(tools->callsOf(QStringLiteral("sudo")).size(), 1u);
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), std::nullopt);
}

TEST_F(TunModeToggleTaskTest, DisablingRestartsWithoutAskingForAPassword) {
    startProxy();
    const TaskResult result = run(task(false, true));

    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    EXPECT_EQ(result.message(), QStringLiteral("成功禁用 TUN 模式并重启服务"));
    EXPECT_EQ(reports, (std::vector<Reported>{{true, QStringLiteral("成功禁用 TUN 模式并重启服务"), false}}));
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_TRUE(tools->callsOf(QStringLiteral("sudo")).empty());
    EXPECT_FALSE(manager().isTunMode());
}

// The dialog may stay open past the task's time-out: the user's answer still decides, and the
// callback hears it once. An empty callback is legal on both paths.
TEST_F(TunModeToggleTaskTest, ADialogAnsweredAfterTheTimeOutStillDecidesAndIsReportedOnce) {
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    for (const bool withCallback : {true, false}) {
        reports.clear();
        Completer<std::optional<PasswordResult>> dialog;
        prompt.leftOpen = dialog;
        prompt.asked.clear();

        auto toggle = withCallback ? task(true, true)
                                   : std::make_shared<TunModeToggleTask>(QStringLiteral("tun_mode_1"), true, true,
                                                                         TunModeToggleTask::Callback());
        std::optional<TaskResult> result;
        startDetached(QStringLiteral("tun"), [&]() -> QCoro::Task<void> {
            // Named before the co_await: GCC 12 miscompiles temporaries inside co_await expressions.
            auto submitted = toggle;
            result = co_await ServiceTaskManager::getInstance().addTask(std::move(submitted));
        });
        clock.advance(ServiceTaskManager::kTickMs);
        ASSERT_TRUE(waitUntil([&] { return !prompt.asked.empty(); })) << "the permission check runs first";
        clock.advance(TunModeToggleTask::kTimeoutMs);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->message(), QStringLiteral("任务超时"));
        EXPECT_TRUE(reports.empty());

        dialog.complete(std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return !toggle->isBodyRunning(); }));
        if (withCallback)
            EXPECT_EQ(reports, (std::vector<Reported>{{false, QStringLiteral("未输入密码，TUN模式切换取消"), false}}));
        EXPECT_EQ(toggle->result()->message(), QStringLiteral("任务超时"));
        EXPECT_TRUE(tools->callsOf(QStringLiteral("sudo")).empty());
        EXPECT_TRUE(core->transcript().isEmpty());
    }
}

// The rights TUN mode needs belong to the core the app ships: an earlier version's core, though
// root's and set-uid, is not granted, and switching TUN on asks for the password and puts the
// shipped core in its place.
TEST_F(TunModeToggleTaskTest, AnOlderCoreWithTheRightsIsReplacedThroughTheDialog) {
    const QString corePath = PathManager::getInstance().getClashCorePath();
    QFile older(corePath);
    ASSERT_TRUE(older.open(QIODevice::Append));
    older.write("\nan older build\n");
    older.close();
    MacStandins::ask(QStringLiteral("chown"), {QStringLiteral("root:admin"), corePath});
    ASSERT_EQ(::chmod(QFile::encodeName(corePath).constData(), 06755), 0);
    startProxy();
    prompt.typed.push_back(PasswordResult{kSudoPassword, false});
    const TaskResult result = run(task(true, true));

    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    EXPECT_EQ(prompt.asked, std::vector<bool>{false});
    EXPECT_EQ(sudoInputs(), (QStringList{kSudoPassword, kSudoPassword}));
    EXPECT_TRUE(ShippedCore::matches(corePath));
    EXPECT_EQ(MacStandins::ask(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), corePath}),
              QStringLiteral("root:admin -rwsr-sr-x"));
}

// A shipped core that is not the one the app was built with ends the switch with that reason,
// before sudo is asked and before the running core is stopped: no attempt could succeed.
TEST_F(TunModeToggleTaskTest, AModifiedShippedCoreEndsTheSwitchAndSaysSo) {
    startProxy();
    ASSERT_NO_FATAL_FAILURE(plantModifiedShippedCore());
    prompt.typed.push_back(PasswordResult{kSudoPassword, true});
    const TaskResult result = run(task(true, true));

    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(*result.message(), QStringLiteral("启用 TUN 模式失败: ") + ShippedCore::kModifiedMessage);
    EXPECT_TRUE(tools->callsOf(QStringLiteral("sudo")).empty());
    EXPECT_TRUE(core->received(QStringLiteral("shutdown")).empty());
    EXPECT_TRUE(manager().listenersStarted());
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), std::nullopt);
}

} // namespace
