#include "settings/PasswordManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "foundation/CommandRunner.h"
#include "foundation/SystemTools.h"
#include "support/EventWait.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"
#include "support/TestKeychain.h"
#include "support/VirtualClock.h"

#include <QCoroTask>

#include <memory>

namespace {

template<typename T>
T wait(QCoro::Task<T> &&task) {
    return waitForTask(std::move(task));
}

// Every case runs once with secrets for the session only and once against the Secret Service.
class PasswordManagerTest : public TestEnvironment, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        if (GetParam()) {
            if (!TestKeychain::available())
                GTEST_SKIP() << "no session bus, so no Secret Service";
            _keychain = std::make_unique<TestKeychain>(preferencesPath());
        }
    }
    void TearDown() override {
        _keychain.reset();
        TestEnvironment::TearDown();
    }

    PasswordManager &passwords() { return PasswordManager::getInstance(); }
    int logged(const QString &text) const {
        int count = 0;
        for (const QString &line : consoleLines())
            count += line.contains(text) ? 1 : 0;
        return count;
    }
    bool anyLineContains(const QString &text) const { return logged(text) > 0; }

    std::unique_ptr<TestKeychain> _keychain;
};

TEST_P(PasswordManagerTest, RemembersValidatesAndForgets) {
    EXPECT_EQ(wait(passwords().getPassword()), std::nullopt);
    EXPECT_EQ(logged(QStringLiteral("未找到保存的密码")), 1);
    EXPECT_FALSE(wait(passwords().hasPassword()));
    EXPECT_FALSE(wait(passwords().validatePassword(QString())));

    ASSERT_TRUE(wait(passwords().savePassword(QStringLiteral("s3cr\"et $x"))));
    EXPECT_EQ(logged(QStringLiteral("密码保存成功")), 1);
    EXPECT_TRUE(wait(passwords().hasPassword()));
    EXPECT_TRUE(wait(passwords().validatePassword(QStringLiteral("s3cr\"et $x"))));
    EXPECT_FALSE(wait(passwords().validatePassword(QStringLiteral("s3cr\"et $"))));
    EXPECT_EQ(wait(passwords().getPassword()), QStringLiteral("s3cr\"et $x"));
    EXPECT_EQ(logged(QStringLiteral("密码获取成功")), 3); // validating reads it too

    ASSERT_TRUE(wait(passwords().changePassword(QStringLiteral("new"))));
    EXPECT_EQ(logged(QStringLiteral("密码已修改")), 1);
    EXPECT_TRUE(wait(passwords().validatePassword(QStringLiteral("new"))));

    ASSERT_TRUE(wait(passwords().removePassword()));
    EXPECT_EQ(logged(QStringLiteral("密码已清除")), 1);
    EXPECT_FALSE(wait(passwords().hasPassword()));
    EXPECT_FALSE(wait(passwords().validatePassword(QStringLiteral("new"))));

    // Nothing stored: removing still succeeds.
    EXPECT_TRUE(wait(passwords().clearPassword()));
    EXPECT_EQ(logged(QStringLiteral("密码已清除")), 2);

    EXPECT_FALSE(anyLineContains(QStringLiteral("s3cr")));
    EXPECT_FALSE(anyLineContains(QStringLiteral("new")));
    EXPECT_FALSE(readText(preferencesPath()).contains(QStringLiteral("s3cr")));
}

TEST_P(PasswordManagerTest, SavingTheEmptyTextIsRefusedButChangingToItIsNot) {
    ASSERT_TRUE(wait(passwords().setPassword(QStringLiteral("kept"))));
    EXPECT_FALSE(wait(passwords().savePassword(QString())));
    EXPECT_EQ(logged(QStringLiteral("尝试保存空密码")), 1);
    EXPECT_EQ(wait(passwords().getPassword()), QStringLiteral("kept"));

    ASSERT_TRUE(wait(passwords().changePassword(QString())));
    EXPECT_FALSE(wait(passwords().hasPassword()));
    const auto stored = wait(passwords().getPassword());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, QString());
}

TEST_P(PasswordManagerTest, ThePasswordOutlivesTheRunOnlyInAKeychain) {
    ASSERT_TRUE(wait(passwords().savePassword(QStringLiteral("persisted"))));
    passwords().resetForTests();
    if (!_keychain) {
        SharedPreferencesUtil::instance().resetForTests(preferencesPath());
        EXPECT_FALSE(wait(passwords().hasPassword()));
        return;
    }
    _keychain->reopen();
    EXPECT_TRUE(wait(passwords().validatePassword(QStringLiteral("persisted"))));
    EXPECT_EQ(_keychain->lookup(SharedPreferencesUtil::kAdminPassword), QStringLiteral("persisted"));
}

TEST_P(PasswordManagerTest, SudoIsAskedAboutThePasswordAloneOnItsInput) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("right pw"));
    using Answer = PasswordManager::SudoAnswer;
    EXPECT_EQ(wait(PasswordManager::checkWithSudo(QStringLiteral("right pw"))), Answer::accepted);
    EXPECT_EQ(wait(PasswordManager::checkWithSudo(QStringLiteral("right"))), Answer::refused);
    EXPECT_EQ(wait(PasswordManager::checkWithSudo(QString())), Answer::refused);
    const auto calls = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].arguments,
              (QStringList{"-k", "-S", "-p", QString::fromLatin1(PasswordManager::kSudoPrompt), "-v"}));
    EXPECT_EQ(calls[0].input, QByteArray("right pw\n"));
    EXPECT_TRUE(calls[0].cmdlineHits.isEmpty());
    SystemTools::instance().sudo = rootDir() + QStringLiteral("/missing/sudo");
    EXPECT_EQ(wait(PasswordManager::checkWithSudo(QStringLiteral("right pw"))), Answer::unanswered);
}

// sudo keeps a time stamp per parent process after each success (the client is that parent): a
// check that used it would let any word pass for minutes after a privileged step.
TEST_P(PasswordManagerTest, AWrongPasswordIsRefusedRightAfterSudoTookTheRightOne) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("right"));
    CommandSpec step;
    step.program = SystemTools::instance().sudo;
    step.arguments = QStringList{QStringLiteral("-S"), QStringLiteral("true")};
    step.standardInput = "right\n";
    step.timeoutMs = 30000;
    ASSERT_TRUE(wait(CommandRunner::instance().run(step)).succeeded());
    // What the time stamp does to a caller that does not ask sudo to ignore it.
    step.arguments = QStringList{QStringLiteral("-S"), QStringLiteral("-v")};
    step.standardInput = "typo\n";
    ASSERT_TRUE(wait(CommandRunner::instance().run(step)).succeeded());

    using Answer = PasswordManager::SudoAnswer;
    EXPECT_EQ(wait(PasswordManager::checkWithSudo(QStringLiteral("typo"))), Answer::refused);
    ASSERT_TRUE(wait(passwords().savePassword(QStringLiteral("typo"))));
    EXPECT_TRUE(wait(passwords().forgetIfRefused(QStringLiteral("typo"))));
    EXPECT_EQ(wait(passwords().getPassword()), std::nullopt);
    EXPECT_EQ(wait(PasswordManager::checkWithSudo(QStringLiteral("right"))), Answer::accepted);
}

// sudo exits 1 for much besides a wrong password; only a refusal says the password is wrong.
TEST_P(PasswordManagerTest, OnlyARefusalCountsAgainstThePassword) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("right"));
    using Answer = PasswordManager::SudoAnswer;
    struct Case {
        const char *name;
        QString sudoMode;
        QString groups;
        QString password;
        Answer answer;
        int passwdTries = 3;
    };
    const Case cases[] = {
        {"accepted", {}, "staff admin", "right", Answer::accepted},
        {"refused", {}, "staff admin", "wrong", Answer::refused},
        {"refused at its only try", {}, "staff admin", "wrong", Answer::refused, 1},
        {"an account that may not use sudo", "not-allowed", "staff everyone", "right", Answer::notAdministrator},
        {"authentication broken", "pam-error", "staff admin everyone", "right", Answer::unanswered},
    };
    for (const Case &c : cases) {
        MacStandins::setSudoMode(c.sudoMode);
        MacStandins::setGroups(c.groups);
        MacStandins::setPasswdTries(c.passwdTries);
        EXPECT_EQ(wait(PasswordManager::checkWithSudo(c.password)), c.answer) << c.name;
        ASSERT_TRUE(wait(passwords().savePassword(c.password)));
        EXPECT_EQ(wait(passwords().forgetIfRefused(c.password)), c.answer == Answer::refused) << c.name;
        EXPECT_EQ(wait(passwords().hasPassword()), c.answer != Answer::refused) << c.name;
    }
    EXPECT_EQ(PasswordManager::answerText(Answer::notAdministrator, QStringLiteral("x")),
              PasswordManager::kNotAdministratorMessage);
    EXPECT_EQ(PasswordManager::answerText(Answer::unanswered, QStringLiteral("x")), "无法验证管理员密码，请稍后重试");
    EXPECT_EQ(PasswordManager::answerText(Answer::refused, QStringLiteral("x")), "x");
    EXPECT_EQ(PasswordManager::answerText(Answer::readUnanswered, QStringLiteral("x")), "无法验证管理员密码，请稍后重试");
}

// sudo that read the password and gave no answer within the check's bound (PAM taking its time)
// said nothing of it; but it counted as a try, which the answer keeps apart from one sudo never
// asked for.
TEST_P(PasswordManagerTest, APasswordSudoReadButDidNotAnswerInTimeIsNotRefused) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("right"));
    VirtualClock clock;
    VirtualClock::Scope scope(clock);
    SudoHold hold(rootDir());
    auto checking = PasswordManager::checkWithSudo(QStringLiteral("wrong"));
    ASSERT_TRUE(waitUntil([&] { return hold.waiting(); }, 10000));
    clock.advance(60000);
    EXPECT_EQ(wait(std::move(checking)), PasswordManager::SudoAnswer::readUnanswered);
    EXPECT_EQ(standins.callsOf(QStringLiteral("sudo")).size(), 1u);
}

TEST_P(PasswordManagerTest, ARememberedPasswordIsForgottenOnlyWhenSudoRefusesIt) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("right"));
    struct Case {
        const char *name;
        std::optional<QString> stored;
        QString failed;
        bool forgotten;
        std::size_t sudoCalls;
    };
    const Case cases[] = {
        {"the stored one, refused", QStringLiteral("wrong"), QStringLiteral("wrong"), true, 1},
        {"the stored one, accepted", QStringLiteral("right"), QStringLiteral("right"), false, 1},
        {"another than the stored one", QStringLiteral("wrong"), QStringLiteral("typed"), false, 0},
        {"nothing stored", std::nullopt, QStringLiteral("typed"), false, 0},
    };
    std::size_t calls = 0;
    for (const Case &c : cases) {
        ASSERT_TRUE(wait(passwords().clearPassword()));
        if (c.stored)
            ASSERT_TRUE(wait(passwords().savePassword(*c.stored)));
        EXPECT_EQ(wait(passwords().forgetIfRefused(c.failed)), c.forgotten) << c.name;
        EXPECT_EQ(wait(passwords().getPassword()), c.forgotten ? std::nullopt : c.stored) << c.name;
        calls += c.sudoCalls;
        EXPECT_EQ(standins.callsOf(QStringLiteral("sudo")).size(), calls) << c.name;
    }
    EXPECT_EQ(logged(QStringLiteral("保存的管理员密码被系统拒绝")), 1);
    for (const QString &line : consoleLines())
        EXPECT_FALSE(line.contains(QStringLiteral("wrong"))) << line.toStdString();

    // sudo that cannot be asked says nothing about the password: it stays.
    ASSERT_TRUE(wait(passwords().savePassword(QStringLiteral("wrong"))));
    SystemTools::instance().sudo = rootDir() + QStringLiteral("/missing/sudo");
    EXPECT_FALSE(wait(passwords().forgetIfRefused(QStringLiteral("wrong"))));
    EXPECT_EQ(wait(passwords().getPassword()), QStringLiteral("wrong"));
}

// What sudo does with its standard input when it has no terminal: every line (a line feed or a
// carriage return ends one) and every 1023 bytes of a longer one is a try of its own, a NUL ends
// the password, and PAM refuses a reply of 512 bytes or more. Each wrong try is a failed login.
TEST_P(PasswordManagerTest, SudoTakesEachLineOfItsInputForATry) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("right"));
    struct Case {
        const char *name;
        QByteArray input;
        bool accepted;
        int tries;
    };
    const Case cases[] = {
        {"a wrong line, then the right one", "wrong\nright\n", true, 2},
        {"three lines", "w1\nw2\nw3\n", false, 3},
        {"a carriage return ends a line too", "wrong\rright\n", true, 2},
        {"a NUL ends the password", QByteArray("right\0junk\n", 11), true, 1},
        {"10 000 characters", QByteArray(10000, 'x') + '\n', false, 3},
    };
    for (const Case &c : cases) {
        CommandSpec spec;
        spec.program = SystemTools::instance().sudo;
        spec.arguments = QStringList{"-k", "-S", "-p", "P:", "-v"};
        spec.standardInput = c.input;
        const CommandResult result = wait(CommandRunner::instance().run(spec));
        EXPECT_EQ(result.succeeded(), c.accepted) << c.name;
        EXPECT_EQ(result.standardError.count("P:"), c.tries) << c.name;
    }
    // PAM's reply limit: the right password of 512 bytes can never be given.
    for (const int bytes : {511, 512}) {
        const QByteArray password(bytes, 'a');
        qputenv("MACOS_STANDIN_SUDO_PASSWORD", password);
        CommandSpec spec;
        spec.program = SystemTools::instance().sudo;
        spec.arguments = QStringList{"-k", "-S", "-v"};
        spec.standardInput = password + '\n';
        EXPECT_EQ(wait(CommandRunner::instance().run(spec)).succeeded(), bytes == 511) << bytes;
    }
}

// A password sudo would read as something else than itself is refused before any sudo run,
// however it reaches the check, and a remembered one is forgotten without one.
TEST_P(PasswordManagerTest, APasswordSudoCannotReadAsItselfNeverReachesIt) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("right"));
    const QString han = QStringLiteral("汉");
    struct Case {
        const char *name;
        QString password;
        std::optional<QString> refusal;
    };
    const Case cases[] = {
        {"three pasted lines", QStringLiteral("w1\nw2\nw3"), PasswordManager::kLineBreakMessage},
        {"a wrong line before the right one", QStringLiteral("wrong\nright"), PasswordManager::kLineBreakMessage},
        {"a carriage return", QStringLiteral("right\r"), PasswordManager::kLineBreakMessage},
        {"a NUL", QStringLiteral("right") + QChar(u'\0') + QStringLiteral("junk"), PasswordManager::kNulMessage},
        {"10 000 characters", QString(10000, QLatin1Char('x')), PasswordManager::kTooLongMessage},
        {"512 bytes", QString(512, QLatin1Char('a')), PasswordManager::kTooLongMessage},
        {"171 CJK characters are 513 bytes", han.repeated(171), PasswordManager::kTooLongMessage},
        {"511 bytes", QString(511, QLatin1Char('a')), std::nullopt},
        {"170 CJK characters are 510 bytes", han.repeated(170), std::nullopt},
        {"a tab and spaces", QStringLiteral(" \tpw "), std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PasswordManager::unreadableBySudo(c.password), c.refusal) << c.name;
        if (!c.refusal)
            continue;
        EXPECT_EQ(wait(PasswordManager::checkWithSudo(c.password)), PasswordManager::SudoAnswer::refused) << c.name;
        // (The Secret Service keeps a secret only up to a NUL, which sudo would read the same way.)
        if (!c.password.contains(QChar(u'\0'))) {
            ASSERT_TRUE(wait(passwords().savePassword(c.password))) << c.name;
            EXPECT_TRUE(wait(passwords().forgetIfRefused(c.password))) << c.name;
            EXPECT_FALSE(wait(passwords().hasPassword())) << c.name;
        }
        EXPECT_TRUE(standins.callsOf(QStringLiteral("sudo")).empty()) << c.name;
    }
    // The longest password sudo can read still reaches it.
    qputenv("MACOS_STANDIN_SUDO_PASSWORD", QByteArray(511, 'a'));
    EXPECT_EQ(wait(PasswordManager::checkWithSudo(QString(511, QLatin1Char('a')))), PasswordManager::SudoAnswer::accepted);
    EXPECT_EQ(standins.callsOf(QStringLiteral("sudo")).size(), 1u);
}

TEST_P(PasswordManagerTest, InitializeLogsOnce) {
    EXPECT_FALSE(passwords().initialized());
    wait(passwords().initialize());
    wait(passwords().initialize());
    EXPECT_TRUE(passwords().initialized());
    EXPECT_EQ(logged(QStringLiteral("密码管理器初始化完成")), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, PasswordManagerTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Keychain" : "SessionOnly"; });

} // namespace
