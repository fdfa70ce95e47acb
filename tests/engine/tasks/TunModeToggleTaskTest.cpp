#include "engine/manager/ClashManager.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "engine/tasks/TunModeToggleTask.h"
#include "foundation/Completer.h"
#include "foundation/Detached.h"
#include "settings/PasswordManager.h"
#include "settings/PasswordPrompt.h"
#include "support/EngineFixture.h"
#include "support/EventWait.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <deque>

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
    EXPECT_EQ(prompt.asked, std::vector<bool>{true});
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), kSudoPassword);
    EXPECT_EQ(sudoInputs(), QStringList{kSudoPassword});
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

TEST_F(TunModeToggleTaskTest, AWrongRememberedPasswordIsAskedForAgainOnce) {
    ASSERT_TRUE(waitForTask(PasswordManager::getInstance().savePassword(QStringLiteral("old-password"))));
    startProxy();
    prompt.typed.push_back(PasswordResult{kSudoPassword, true});
    const TaskResult result = run(task(true, true));

    ASSERT_TRUE(result.succeeded()) << result.message()->toStdString();
    EXPECT_EQ(prompt.asked, (std::vector<bool>{true, false}));
    EXPECT_EQ(sudoInputs().last(), kSudoPassword);
    EXPECT_TRUE(sudoInputs().contains(QStringLiteral("old-password")));
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), kSudoPassword);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(manager().isTunMode());
}

TEST_F(TunModeToggleTaskTest, AFailedTunRestartBringsTheCoreBackWithoutTun) {
    startProxy();
    prompt.typed.push_back(PasswordResult{QStringLiteral("wrong"), false});
    const TaskResult result = run(task(true, true));

    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(result.message()->startsWith(QStringLiteral("启用 TUN 模式失败: "))) << result.message()->toStdString();
    EXPECT_FALSE(result.message()->contains(QStringLiteral("wrong")));
    EXPECT_EQ(reports, (std::vector<Reported>{{false, *result.message(), false}}));
    EXPECT_EQ(prompt.asked, std::vector<bool>{true}) << "a typed password is not asked for again";
    EXPECT_EQ(waitForTask(PasswordManager::getInstance().getPassword()), std::nullopt);
    EXPECT_FALSE(manager().isTunMode());
    EXPECT_TRUE(manager().listenersStarted());
    EXPECT_FALSE(lastLoadHadTun());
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

} // namespace
