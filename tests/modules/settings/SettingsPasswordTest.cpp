#include "support/SettingsPageFixture.h"

// The administrator password's section and dialogs on the settings page.

namespace {

TEST_F(SettingsPageTest, SettingAPasswordChecksTheFieldsAndSudoBeforeStoringIt) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral(" pw "));
    ASSERT_TRUE(useKeychain()) << "the test session has a keychain";
    initStore();
    openPage();
    ASSERT_NE(labelNamed(QStringLiteral("passwordDescription")), nullptr);
    EXPECT_EQ(labelNamed(QStringLiteral("passwordDescription"))->text(), PasswordSection::kDescription);
    saveScreenshot(rootView(), QStringLiteral("settings_no_password"));
    ASSERT_TRUE(clickButton(QStringLiteral("安装")));
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("设置密码")));
    EXPECT_EQ(topDialogCard()->findChildren<QLineEdit *>().size(), 2);
    saveScreenshot(rootView(), QStringLiteral("settings_set_password_dialog"));

    struct Case {
        QStringList fields;
        QString message;
        std::size_t sudoCalls;
    };
    const Case refusals[] = {
        {{"", "x"}, "请填写所有字段", 0},
        {{"a", "b"}, "两次输入的密码不一致", 0},
        {{"pw", "pw"}, "管理员密码不正确，请输入本机管理员（sudo）密码", 1},
    };
    for (const Case &c : refusals) {
        // Each refusal on screen by itself, for the screenshots.
        drainSnackbars();
        typeIntoDialog(c.fields);
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
        EXPECT_TRUE(waitUntil([&] { return lastSnackbar() && lastSnackbar()->message == c.message; }, kProcessBoundMs))
            << c.message.toStdString();
        EXPECT_EQ(lastSnackbar()->title, "错误");
        EXPECT_EQ(openDialogs(), 1);
        EXPECT_FALSE(finish(PasswordManager::getInstance().hasPassword()));
        EXPECT_EQ(standins.callsOf(QStringLiteral("sudo")).size(), c.sudoCalls) << c.message.toStdString();
    }
    saveScreenshot(rootView(), QStringLiteral("settings_password_refused"));
    drainSnackbars();
    typeIntoDialog({" pw ", " pw "});
    // A double press while sudo and the store answer changes the password once.
    QAbstractButton *confirm = findButton(QStringLiteral("确认"));
    ASSERT_NE(confirm, nullptr);
    const size_t before = snackbars().size();
    confirm->click();
    confirm->click();
    EXPECT_TRUE(waitUntil([&] { return openDialogs() == 0; }, kProcessBoundMs));
    ASSERT_TRUE(snackbarAfter(before));
    drive();
    EXPECT_EQ(lastSnackbar()->title, "成功");
    EXPECT_EQ(lastSnackbar()->message, "密码已设置");
    EXPECT_EQ(std::count_if(snackbars().begin(), snackbars().end(), [](const auto &s) { return s.message == "密码已设置"; }), 1);
    EXPECT_TRUE(controller()->hasPassword.get());
    EXPECT_FALSE(controller()->passwordSessionOnly.get());
    EXPECT_EQ(finish(PasswordManager::getInstance().getPassword()), std::optional<QString>(" pw ")) << "never trimmed";
    // sudo was asked to check it alone, the password on its input and never in an argument.
    const auto sudo = standins.callsOf(QStringLiteral("sudo"));
    ASSERT_EQ(sudo.size(), 2u);
    EXPECT_EQ(sudo.back().arguments,
              (QStringList{"-k", "-S", "-p", QString::fromLatin1(PasswordManager::kSudoPrompt), "-v"}));
    EXPECT_EQ(sudo.back().input, QByteArray(" pw \n"));
    for (const auto &call : standins.calls())
        for (const QString &argument : call.arguments)
            EXPECT_FALSE(argument.contains("pw")) << argument.toStdString();
    EXPECT_EQ(labelNamed(QStringLiteral("passwordSessionOnly")), nullptr) << "the keychain keeps it";
    saveScreenshot(rootView(), QStringLiteral("settings_with_password"));
    for (const QString &line : consoleLines())
        EXPECT_FALSE(line.contains(" pw ")) << line.toStdString();
}

// A new password sudo would not read as itself (pasted lines, a NUL, more than PAM takes) never
// reaches sudo nor the store: the dialog says why under the new password and stays open.
TEST_F(SettingsPageTest, APasswordSudoCannotReadAsItselfIsRefusedInTheDialog) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("pw"));
    initStore();
    openPage();
    controller()->showChangePasswordDialog();
    ASSERT_TRUE(waitForDialog());
    const size_t snackbarsBefore = snackbars().size();
    for (const UnreadablePassword &c : unreadablePasswords(QStringLiteral("pw"))) {
        pasteIntoDialog({c.text, c.text});
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
        drive();
        EXPECT_EQ(fieldError(0), c.message) << c.name;
        EXPECT_EQ(openDialogs(), 1) << c.name;
        EXPECT_TRUE(standins.callsOf(QStringLiteral("sudo")).empty()) << c.name;
        if (!c.kind.isEmpty())
            saveScreenshot(rootView(), QStringLiteral("settings_password_") + c.kind);
    }
    EXPECT_EQ(snackbars().size(), snackbarsBefore) << "said in the dialog, not beside it";
    EXPECT_FALSE(finish(PasswordManager::getInstance().hasPassword()));
    // Editing the field takes the line away.
    QTest::keyClick(topDialogCard()->findChild<QLineEdit *>(QStringLiteral("passwordField0")), Qt::Key_Backspace);
    EXPECT_EQ(fieldError(0), QString());
    ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
    EXPECT_TRUE(waitUntil([&] { return openDialogs() == 0; }, kProcessBoundMs));

    // Changing it: the line goes under the new password, the second of three fields.
    ASSERT_TRUE(finish(PasswordManager::getInstance().setPassword(QStringLiteral("pw"))));
    run(controller()->checkPasswordStatus());
    controller()->showChangePasswordDialog();
    ASSERT_TRUE(waitForDialog());
    ASSERT_TRUE(dialogShows(QStringLiteral("修改密码")));
    pasteIntoDialog({QStringLiteral("pw"), QStringLiteral("w1\nw2"), QStringLiteral("w1\nw2")});
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    drive();
    EXPECT_EQ(fieldError(0), QString());
    EXPECT_EQ(fieldError(1), PasswordManager::kLineBreakMessage);
    EXPECT_EQ(openDialogs(), 1);
    EXPECT_TRUE(standins.callsOf(QStringLiteral("sudo")).empty());
    EXPECT_EQ(finish(PasswordManager::getInstance().getPassword()), std::optional<QString>(QStringLiteral("pw")));
    saveScreenshot(rootView(), QStringLiteral("settings_change_password_line_break"));
}

// Only a refusal says the password is wrong: the page says what else kept sudo from checking it.
TEST_F(SettingsPageTest, APasswordSudoCannotCheckIsNotKeptAndThePageSaysWhy) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("pw"));
    initStore();
    openPage();
    struct Case {
        const char *name;
        QString sudoMode;
        QString groups;
        bool sudoMissing;
        QString message;
    };
    const Case cases[] = {
        {"an account that may not use sudo", "not-allowed", "staff everyone", false,
         PasswordManager::kNotAdministratorMessage},
        {"authentication broken", "pam-error", "staff admin", false, "无法验证管理员密码，请稍后重试"},
        {"no sudo", {}, "staff admin", true, "无法验证管理员密码，请稍后重试"},
    };
    const QString sudo = SystemTools::instance().sudo;
    for (const Case &c : cases) {
        MacStandins::setSudoMode(c.sudoMode);
        MacStandins::setGroups(c.groups);
        SystemTools::instance().sudo = c.sudoMissing ? rootDir() + QStringLiteral("/missing/sudo") : sudo;
        drainSnackbars();
        controller()->showChangePasswordDialog();
        ASSERT_TRUE(waitForDialog()) << c.name;
        typeIntoDialog({"pw", "pw"});
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
        EXPECT_TRUE(waitUntil([&] { return lastSnackbar() && lastSnackbar()->message == c.message; }, kProcessBoundMs))
            << c.name;
        EXPECT_EQ(lastSnackbar()->title, "错误");
        EXPECT_EQ(openDialogs(), 1) << c.name;
        EXPECT_FALSE(finish(PasswordManager::getInstance().hasPassword())) << c.name;
        EXPECT_FALSE(controller()->hasPassword.get()) << c.name;
        if (c.sudoMode == QLatin1String("not-allowed"))
            saveScreenshot(rootView(), QStringLiteral("settings_password_not_administrator"));
        ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
        EXPECT_TRUE(waitUntil([&] { return openDialogs() == 0; }, kProcessBoundMs));
    }
}

// Without a keychain (the tests' own default) the password lives for this run only, and the page
// says so instead of "密码已设置".
TEST_F(SettingsPageTest, APasswordKeptForThisRunOnlySaysSo) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("pw"));
    initStore();
    openPage();
    controller()->showChangePasswordDialog();
    ASSERT_TRUE(waitForDialog());
    typeIntoDialog({"pw", "pw"});
    const size_t before = snackbars().size();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    EXPECT_TRUE(waitUntil([&] { return openDialogs() == 0; }, kProcessBoundMs));
    ASSERT_TRUE(snackbarAfter(before));
    drive();
    ASSERT_TRUE(PasswordManager::getInstance().sessionOnly());
    EXPECT_EQ(lastSnackbar()->title, "提示");
    EXPECT_EQ(lastSnackbar()->message, "密码仅在本次运行中保存");
    EXPECT_TRUE(std::none_of(snackbars().begin(), snackbars().end(), [](const auto &s) { return s.title == "成功"; }));
    ASSERT_NE(labelNamed(QStringLiteral("passwordSessionOnly")), nullptr);
    EXPECT_EQ(labelNamed(QStringLiteral("passwordSessionOnly"))->text(), "密码仅在本次运行中保存");
    EXPECT_EQ(labelNamed(QStringLiteral("passwordStatus"))->text(), "已设置");
    drainSnackbars();
    saveScreenshot(rootView(), QStringLiteral("settings_password_session_only"));

    // A page opened later in the run reads the same from the store.
    controller()->passwordSessionOnly.set(false);
    run(controller()->checkPasswordStatus());
    settle();
    EXPECT_NE(labelNamed(QStringLiteral("passwordSessionOnly")), nullptr);
}

TEST_F(SettingsPageTest, ThePasswordFieldsAreEmptiedHoweverTheDialogCloses) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("pw"));
    initStore();
    openPage();
    // Each field's last text before it goes: what a widget left behind would still hold.
    const std::vector<std::pair<const char *, std::function<void()>>> closings = {
        {"cancel", [this] { ASSERT_TRUE(clickDialogButton(QStringLiteral("取消"))); }},
        {"barrier", [this] { clickBarrier(); }},
        {"confirm", [this] { ASSERT_TRUE(clickDialogButton(QStringLiteral("确认"))); }},
    };
    for (const auto &[name, closeIt] : closings) {
        controller()->hasPassword.set(false);
        controller()->showChangePasswordDialog();
        ASSERT_TRUE(waitForDialog()) << name;
        auto fields = topDialogCard()->findChildren<QLineEdit *>();
        ASSERT_EQ(fields.size(), 2);
        auto last = std::make_shared<std::vector<QString>>(fields.size());
        for (int i = 0; i < fields.size(); ++i)
            QObject::connect(fields[i], &QLineEdit::textChanged, [last, i](const QString &text) { (*last)[i] = text; });
        typeIntoDialog({"pw", "pw"});
        closeIt();
        EXPECT_TRUE(waitUntil([&] { return openDialogs() == 0; }, kProcessBoundMs)) << name;
        drive();
        for (const QString &text : *last)
            EXPECT_EQ(text, QString()) << name;
    }
}

// The real runner, counting the runs that came back: a test learns when sudo's answer has reached
// the page, even when the page then rightly shows nothing.
class AnsweredRuns final : public CommandRunner {
public:
    AnsweredRuns() : _real(CommandRunner::instance()) { CommandRunner::setInstance(this); }
    ~AnsweredRuns() override { CommandRunner::setInstance(nullptr); }
    QCoro::Task<CommandResult> run(CommandSpec spec) override {
        auto running = _real.run(std::move(spec));
        CommandResult result = co_await std::move(running);
        ++answered;
        co_return result;
    }
    int answered = 0;

private:
    CommandRunner &_real;
};

// Whatever ends the dialog while sudo still checks the new password (取消, a click outside, the
// client quitting): nothing is kept and nothing is said once sudo answers.
TEST_F(SettingsPageTest, ACheckInFlightEndsWithItsDialog) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("pw"));
    initStore();
    openPage();
    AnsweredRuns runs;
    struct ShutdownReset {
        ~ShutdownReset() { ShutdownFlag::resetForTests(); }
    } shutdownReset;
    const std::vector<std::pair<const char *, std::function<void()>>> endings = {
        {"cancel", [this] { ASSERT_TRUE(clickDialogButton(QStringLiteral("取消"))); }},
        {"barrier", [this] { clickBarrier(); }},
        {"quit", [] { ShutdownFlag::set(); }},
    };
    for (const auto &[name, end] : endings) {
        SudoHold hold(rootDir());
        drainSnackbars();
        controller()->showChangePasswordDialog();
        ASSERT_TRUE(waitForDialog()) << name;
        typeIntoDialog({"pw", "pw"});
        const size_t before = snackbars().size();
        const int answered = runs.answered;
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
        ASSERT_TRUE(waitUntil([&] { return hold.waiting(); }, kProcessBoundMs)) << name;
        end();
        hold.release();
        ASSERT_TRUE(waitUntil([&] { return runs.answered > answered; }, kProcessBoundMs)) << name;
        drive();
        EXPECT_EQ(snackbars().size(), before) << name;
        EXPECT_FALSE(finish(PasswordManager::getInstance().hasPassword())) << name;
        EXPECT_FALSE(controller()->hasPassword.get()) << name;
        EXPECT_EQ(labelNamed(QStringLiteral("passwordStatus"))->text(), "未安装") << name;
        if (openDialogs() > 0)
            ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
        EXPECT_TRUE(waitUntil([&] { return openDialogs() == 0; }, kProcessBoundMs)) << name;
        ShutdownFlag::resetForTests();
    }
    EXPECT_EQ(standins.callsOf(QStringLiteral("sudo")).size(), 3u);
}

TEST_F(SettingsPageTest, ChangingThePasswordNeedsTheCurrentOne) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"), QStringLiteral("new"));
    ASSERT_TRUE(useKeychain()) << "the test session has a keychain";
    initStore();
    ASSERT_TRUE(finish(PasswordManager::getInstance().setPassword(QStringLiteral("old"))));
    openPage();
    // The keychain answers over the session bus, in its own time.
    // The section is built anew for the stored password; its buttons show on a later turn.
    ASSERT_TRUE(waitUntil([&] { return findButton(QStringLiteral("修改密码")) != nullptr; }, kProcessBoundMs));
    ASSERT_TRUE(controller()->hasPassword.get());
    ASSERT_TRUE(clickButton(QStringLiteral("修改密码")));
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("修改密码")));
    EXPECT_EQ(topDialogCard()->findChildren<QLineEdit *>().size(), 3);
    typeIntoDialog({"wrong", "new", "new"});
    size_t before = snackbars().size();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    ASSERT_TRUE(snackbarAfter(before));
    drive();
    EXPECT_EQ(lastSnackbar()->message, "当前密码不正确");
    EXPECT_EQ(openDialogs(), 1);
    EXPECT_EQ(finish(PasswordManager::getInstance().getPassword()), std::optional<QString>("old"));
    saveScreenshot(rootView(), QStringLiteral("settings_change_password_dialog"));

    EXPECT_TRUE(standins.callsOf(QStringLiteral("sudo")).empty()) << "a wrong current password goes no further";

    typeIntoDialog({"old", "new", "new"});
    before = snackbars().size();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    EXPECT_TRUE(waitUntil([&] { return openDialogs() == 0; }, kProcessBoundMs));
    ASSERT_TRUE(snackbarAfter(before));
    drive();
    EXPECT_EQ(lastSnackbar()->message, "密码已设置");
    EXPECT_EQ(finish(PasswordManager::getInstance().getPassword()), std::optional<QString>("new"));
}

TEST_F(SettingsPageTest, RemovingThePasswordNeedsItAndOpensNothingWithoutOne) {
    initStore();
    openPage();
    controller()->removePassword();
    settle();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(buttonOnPage(QStringLiteral("移除密码")), nullptr);

    ASSERT_TRUE(finish(PasswordManager::getInstance().setPassword(QStringLiteral("pw"))));
    run(controller()->checkPasswordStatus());
    settle();
    ASSERT_TRUE(clickButton(QStringLiteral("移除密码")));
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("请输入当前密码以移除密码保护")));
    saveScreenshot(rootView(), QStringLiteral("settings_remove_password_dialog"));
    size_t before = snackbars().size();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    ASSERT_TRUE(snackbarAfter(before));
    drive();
    EXPECT_EQ(lastSnackbar()->message, "请输入当前密码");
    typeIntoDialog({"nope"});
    before = snackbars().size();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    ASSERT_TRUE(snackbarAfter(before));
    drive();
    EXPECT_EQ(lastSnackbar()->message, "密码不正确");
    EXPECT_EQ(openDialogs(), 1);
    typeIntoDialog({"pw"});
    before = snackbars().size();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    ASSERT_TRUE(snackbarAfter(before));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(lastSnackbar()->message, "密码已移除");
    EXPECT_FALSE(controller()->hasPassword.get());
    EXPECT_FALSE(finish(PasswordManager::getInstance().hasPassword()));
    EXPECT_NE(buttonOnPage(QStringLiteral("安装")), nullptr);
}

// A removal the keychain refuses leaves its copy there, which the next start reads without
// asking: the card and the snackbar say so instead of "未安装". The page runs in a child process
// whose session bus refuses every deletion of a keychain item.
TEST_F(SettingsPageTest, ARemovalTheKeychainRefusedSaysThePasswordIsStillThere) {
    if (!qEnvironmentVariableIsSet("RUVENA_REFUSING_KEYCHAIN")) {
        KeychainRefusingDeletes keychain(rootDir() + QStringLiteral("/keychain"));
        ASSERT_TRUE(keychain.started()) << "dbus-daemon and gnome-keyring-daemon start";
        QProcessEnvironment env = keychain.environment();
        env.insert(QStringLiteral("RUVENA_REFUSING_KEYCHAIN"), QStringLiteral("1"));
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput() + child.readAllStandardError());
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
        return;
    }
    ASSERT_TRUE(useKeychain());
    initStore();
    ASSERT_TRUE(finish(PasswordManager::getInstance().setPassword(QStringLiteral("pw"))));
    openPage();
    // The section is built anew for the stored password; its buttons show on a later turn.
    ASSERT_TRUE(waitUntil([&] { return findButton(QStringLiteral("移除密码")) != nullptr; }, kProcessBoundMs));
    ASSERT_TRUE(controller()->hasPassword.get());
    ASSERT_TRUE(clickButton(QStringLiteral("移除密码")));
    ASSERT_TRUE(waitForDialog());
    typeIntoDialog({"pw"});
    const size_t before = snackbars().size();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    ASSERT_TRUE(snackbarAfter(before));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(lastSnackbar()->title, "错误");
    EXPECT_EQ(lastSnackbar()->message, PasswordSection::kLeftInKeychainMessage);
    EXPECT_TRUE(waitUntil(
        [&] {
            QLabel *status = labelNamed(QStringLiteral("passwordStatus"));
            return status && status->text() == PasswordSection::kLeftInKeychainStatus;
        },
        kProcessBoundMs));
    ASSERT_NE(labelNamed(QStringLiteral("passwordLeftInKeychain")), nullptr);
    EXPECT_EQ(labelNamed(QStringLiteral("passwordLeftInKeychain"))->text(), PasswordSection::kLeftInKeychainMessage);
    EXPECT_EQ(keychain->lookup(SharedPreferencesUtil::kAdminPassword), QStringLiteral("pw")) << "the keychain kept it";
    saveScreenshot(rootView(), QStringLiteral("settings_password_left_in_keychain_snackbar"));
    drainSnackbars();
    scrollTo(labelNamed(QStringLiteral("passwordLeftInKeychain")));
    saveScreenshot(rootView(), QStringLiteral("settings_password_left_in_keychain"));
}

} // namespace
