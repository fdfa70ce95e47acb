#include "support/AuthPageFixture.h"

struct RememberRow {
    const char *name;
    std::optional<bool> rememberMe;
    std::optional<QString> email;
    std::optional<QString> password;
    QString shownAccount;
    QString shownPassword;
    bool ticked;
};

void PrintTo(const RememberRow &row, std::ostream *out) {
    *out << row.name;
}

class RememberMeTest : public AuthTest, public ::testing::WithParamInterface<RememberRow> {};

TEST_P(RememberMeTest, FillsTheFormFromTheRememberedDetails) {
    const RememberRow &row = GetParam();
    if (row.rememberMe)
        waitForTask(prefs().setBool(SharedPreferencesUtil::kRememberMe, *row.rememberMe));
    if (row.email)
        waitForTask(prefs().setString(SharedPreferencesUtil::kEmail, *row.email));
    if (row.password)
        waitForTask(prefs().setString(SharedPreferencesUtil::kUserPassword, *row.password));

    LoginView *view = openLogin();
    ASSERT_NE(view, nullptr);
    settle();

    EXPECT_EQ(view->accountField()->text(), row.shownAccount);
    EXPECT_EQ(view->passwordField()->text(), row.shownPassword);
    EXPECT_EQ(view->rememberBox()->isChecked(), row.ticked);
    saveScreenshot(rootView(), QStringLiteral("login_remember_") + QString::fromUtf8(row.name));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RememberMeTest,
    ::testing::Values(
        RememberRow{"Everything", true, QStringLiteral("me@example.com"), QStringLiteral("pw123456"),
                    QStringLiteral("me@example.com"), QStringLiteral("pw123456"), true},
        RememberRow{"NoPassword", true, QStringLiteral("me@example.com"), std::nullopt, QStringLiteral("me@example.com"),
                    QString(), true},
        RememberRow{"NoEmail", true, std::nullopt, QStringLiteral("pw123456"), QString(), QString(), false},
        RememberRow{"EmptyEmail", true, QString(), QStringLiteral("pw123456"), QString(), QString(), false},
        RememberRow{"NotRemembered", false, QStringLiteral("me@example.com"), QStringLiteral("pw123456"), QString(),
                    QString(), false},
        RememberRow{"FreshInstall", std::nullopt, std::nullopt, std::nullopt, QString(), QString(), false}),
    [](const ::testing::TestParamInfo<RememberRow> &info) { return std::string(info.param.name); });

TEST_F(AuthTest, EmptyFieldsShowTheirMessagesAndSendNothing) {
    openLogin();
    saveScreenshot(rootView(), QStringLiteral("login_empty"));
    ASSERT_TRUE(clickButton(QStringLiteral("登录")));

    EXPECT_EQ(loginView()->accountField()->errorText(), QStringLiteral("请输入用户名"));
    EXPECT_EQ(loginView()->passwordField()->errorText(), QStringLiteral("请输入密码"));
    saveScreenshot(rootView(), QStringLiteral("login_field_errors"));
    EXPECT_TRUE(standin.requestsTo(kLoginPath).empty());
    EXPECT_FALSE(controller()->isLoginLoading.get());
}

// Both pages read through the accessibility tree: the fields named by what they ask for (not only
// described), no icon glyph read out, every control named.
TEST_F(AuthTest, AScreenReaderFindsEveryFieldAndButtonByName) {
    LoginView *view = openLogin();
    EXPECT_THAT(accessibilityFaults(rootView()), ::testing::IsEmpty());
    for (const auto &[field, name] : {std::pair{view->accountField(), "用户名"}, std::pair{view->passwordField(), "密码"}}) {
        QAccessibleInterface *read = QAccessible::queryAccessibleInterface(field->lineEdit());
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->role(), QAccessible::EditableText);
        EXPECT_EQ(read->text(QAccessible::Name), QString::fromUtf8(name));
    }
    openRegister();
    EXPECT_THAT(accessibilityFaults(rootView()), ::testing::IsEmpty());
}

TEST_F(AuthTest, APasswordCanBeShownAndHiddenAgain) {
    LoginView *view = openLogin();
    type(view->passwordField(), QStringLiteral("abc"));
    auto *eye = view->passwordField()->findChild<QAbstractButton *>(QStringLiteral("visibilityToggle"));
    ASSERT_NE(eye, nullptr);
    EXPECT_TRUE(view->passwordField()->obscureText());
    QTest::mouseClick(eye, Qt::LeftButton);
    EXPECT_FALSE(view->passwordField()->obscureText());
    QTest::mouseClick(eye, Qt::LeftButton);
    EXPECT_TRUE(view->passwordField()->obscureText());
}

// Each of the registration page's password fields has its own eye; one never moves the other.
TEST_F(AuthTest, EachRegistrationPasswordFieldIsShownByItsOwnToggle) {
    RegisterView *view = openRegister();
    ASSERT_NE(view, nullptr);
    CustomTextField *fields[] = {view->passwordField(), view->confirmField()};
    for (int i = 0; i < 2; ++i) {
        CustomTextField *field = fields[i];
        CustomTextField *other = fields[1 - i];
        type(field, QStringLiteral("abc"));
        auto *eye = field->findChild<QAbstractButton *>(QStringLiteral("visibilityToggle"));
        ASSERT_NE(eye, nullptr) << i;
        EXPECT_TRUE(field->obscureText()) << i;
        QTest::mouseClick(eye, Qt::LeftButton);
        EXPECT_FALSE(field->obscureText()) << i;
        EXPECT_TRUE(other->obscureText()) << i;
        QTest::mouseClick(eye, Qt::LeftButton);
        EXPECT_TRUE(field->obscureText()) << i;
    }
}

TEST_F(AuthTest, SigningInWithTheBoxClearForgetsTheAccountAndOpensHome) {
    waitForTask(prefs().setString(SharedPreferencesUtil::kEmail, QStringLiteral("old@example.com")));
    openLogin();
    signInWith(kEmail, kPassword, false);
    ASSERT_TRUE(signInSettled());

    EXPECT_EQ(currentRoute(), QStringLiteral("/home"));
    EXPECT_FALSE(stored(SharedPreferencesUtil::kEmail).has_value());
    EXPECT_EQ(stored(SharedPreferencesUtil::kUserPassword), kPassword);
    EXPECT_EQ(waitForTask(prefs().getBool(SharedPreferencesUtil::kRememberMe)), false);
    EXPECT_EQ(standin.requestsTo(kNodesPath).size(), 1u);
    EXPECT_FALSE(AppConfigManager::getInstance().nodeList.get().isEmpty());
    EXPECT_TRUE(appLogged(QStringLiteral("登录成功: ") + kEmail));
}

TEST_F(AuthTest, AWrongPasswordWithTheBoxTickedRemembersTheAttemptAndShowsTheServiceWords) {
    openLogin();
    signInWith(QStringLiteral(" ") + kEmail, QStringLiteral("wrong-pass "), true);
    ASSERT_TRUE(signInSettled());
    ASSERT_TRUE(waitForDialog());

    EXPECT_TRUE(dialogShows(QStringLiteral("错误")));
    EXPECT_TRUE(dialogShows(QStringLiteral("邮箱或者密码错误")));
    saveScreenshot(rootView(), QStringLiteral("login_refused"));
    EXPECT_EQ(stored(SharedPreferencesUtil::kEmail), kEmail);
    EXPECT_EQ(stored(SharedPreferencesUtil::kUserPassword), QStringLiteral("wrong-pass"));
    EXPECT_EQ(currentRoute(), QStringLiteral("/login"));
    EXPECT_EQ(loginView()->accountField()->text(), QStringLiteral(" ") + kEmail);
    EXPECT_EQ(loginView()->passwordField()->text(), QStringLiteral("wrong-pass "));
    EXPECT_EQ(findButton(QStringLiteral("确定")) != nullptr, true);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    EXPECT_NE(findButton(QStringLiteral("登录")), nullptr);
}

// Clearing the box forgets the remembered details before the request; a refused sign-in stores
// nothing again.
TEST_F(AuthTest, ARefusedSignInWithTheBoxClearLeavesNothingRemembered) {
    waitForTask(prefs().setBool(SharedPreferencesUtil::kRememberMe, true));
    waitForTask(prefs().setString(SharedPreferencesUtil::kEmail, kEmail));
    waitForTask(prefs().setString(SharedPreferencesUtil::kUserPassword, kPassword));
    openLogin();
    // The pre-fill ends by ticking the box; typing before it ends would be overwritten.
    ASSERT_TRUE(runUntil([&] { return loginView()->rememberBox()->isChecked(); }));
    signInWith(kEmail, QStringLiteral("wrong-pass"), false);
    ASSERT_TRUE(signInSettled());
    ASSERT_TRUE(waitForDialog());

    EXPECT_TRUE(dialogShows(QStringLiteral("邮箱或者密码错误")));
    EXPECT_FALSE(stored(SharedPreferencesUtil::kEmail).has_value());
    EXPECT_FALSE(stored(SharedPreferencesUtil::kUserPassword).has_value());
    EXPECT_EQ(waitForTask(prefs().getBool(SharedPreferencesUtil::kRememberMe)), false);
}

// A refusal whose words are markup is shown as the characters it holds.
TEST_F(AuthTest, TheServiceWordsShowAsWrittenEvenWhenTheyAreMarkup) {
    const QString markup = QStringLiteral(R"(<h1 style="color:red;font-size:64px">账号已停用</h1><a href="https://other.example">申诉</a>)");
    standin.fault(-1, kLoginPath, QStringLiteral("ret0"), markup);
    openLogin();
    signInWith(kEmail, kPassword, false);
    ASSERT_TRUE(signInSettled());
    ASSERT_TRUE(waitForDialog());

    QLabel *message = dialogLabel(markup);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    saveScreenshot(rootView(), QStringLiteral("login_refused_markup"));
}

// A refusal of a hundred thousand characters stalled the window for a second (two million froze
// it): the dialog and the log get what a dialog can show, cut with an ellipsis.
TEST_F(AuthTest, ALongRefusalIsCutToWhatTheDialogShows) {
    const QString refusal = QStringLiteral("账号已停用。").repeated(20000);
    standin.fault(-1, kLoginPath, QStringLiteral("ret0"), refusal);
    openLogin();
    signInWith(kEmail, kPassword, false);
    ASSERT_TRUE(signInSettled());
    ASSERT_TRUE(waitForDialog());

    const QString shown = refusal.left(OutsideText::kShownChars) + QChar(0x2026);
    EXPECT_NE(dialogLabel(shown), nullptr);
    EXPECT_EQ(countLogged(LogType::http, QStringLiteral("API 业务错误: ") + shown), 1);
    for (LogType type : kAllLogTypes) {
        for (const auto &entry : AppLogger::getInstance().memoryLogs(type))
            EXPECT_LE(entry.toString().size(), 2 * OutsideText::kShownChars) << entry.message.left(80).toStdString();
    }
    saveScreenshot(rootView(), QStringLiteral("login_refused_long"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    EXPECT_EQ(currentRoute(), QStringLiteral("/login"));
}

TEST_F(AuthTest, EveryServerDownGivesTheGenericTextAndTheNetworkErrorDialog) {
    openLogin();
    allServersDown();
    signInWith(kEmail, kPassword, false);
    ASSERT_TRUE(signInSettled());
    ASSERT_TRUE(waitForDialog());
    settle();

    EXPECT_TRUE(dialogShows(QStringLiteral("请求失败")));
    EXPECT_EQ(networkErrors.calls.size(), 1u);
    EXPECT_EQ(currentRoute(), QStringLiteral("/login"));
    EXPECT_EQ(loginView()->accountField()->text(), kEmail);
}

TEST_F(AuthTest, AnAnswerWithoutTokenIsAFailedSignIn) {
    standin.script(-1, kLoginPath, 200, QStringLiteral(R"({"ret": 1, "msg": "ok", "data": {"user": {"email": "user@example.com"}}})"));
    openLogin();
    signInWith(kEmail, kPassword, false);
    ASSERT_TRUE(signInSettled());
    ASSERT_TRUE(waitForDialog());

    EXPECT_TRUE(dialogShows(QStringLiteral("请求失败")));
    EXPECT_EQ(currentRoute(), QStringLiteral("/login"));
    EXPECT_FALSE(AppConfigManager::getInstance().getLoginInfo().has_value());
    EXPECT_EQ(countLogged(LogType::app, QStringLiteral("登录失败"), LogLevel::error), 1);
    EXPECT_TRUE(standin.requestsTo(kNodesPath).empty());
}

TEST_F(AuthTest, AnAccountOfSpacesIsSentEmpty) {
    openLogin();
    signInWith(QStringLiteral("   "), kPassword, false);
    ASSERT_TRUE(signInSettled());
    const auto requests = standin.requestsTo(kLoginPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(body(requests[0])["email"], "");
}

TEST_F(AuthTest, TheBusyButtonSendsNoSecondRequest) {
    standin.fault(-1, kLoginPath, QStringLiteral("slow"));
    openLogin();
    signInWith(kEmail, kPassword, false);
    ASSERT_TRUE(runUntil([&] { return standin.requestsTo(kLoginPath).size() == 1; }));
    EXPECT_NE(findButton(QStringLiteral("登录中...")), nullptr);
    saveScreenshot(rootView(), QStringLiteral("login_busy"));
    ASSERT_TRUE(clickButton(QStringLiteral("登录中...")));
    settle();

    standin.fault(-1, kLoginPath, QStringLiteral("none"));
    ASSERT_TRUE(runUntil([&] { return currentRoute() == QStringLiteral("/home"); }, 1000, 15000));
    EXPECT_EQ(standin.requestsTo(kLoginPath).size(), 1u);
}

TEST_F(AuthTest, AFailingNodeFetchStillOpensHome) {
    standin.fault(-1, kNodesPath, QStringLiteral("ret0"), QStringLiteral("节点维护中"));
    openLogin();
    signInWith(kEmail, kPassword, false);
    ASSERT_TRUE(signInSettled());

    EXPECT_EQ(currentRoute(), QStringLiteral("/home"));
    EXPECT_TRUE(appLogged(QStringLiteral("获取节点列表失败，但不影响登录流程")));
}

TEST_F(AuthTest, RegistrationChecksItsFields) {
    openRegister();
    ASSERT_NE(registerView(), nullptr);
    registerWith(QStringLiteral("new@example.com"), QStringLiteral("123456"), QStringLiteral("123457"));
    EXPECT_EQ(registerView()->confirmField()->errorText(), QStringLiteral("两次输入的密码不一致"));
    saveScreenshot(rootView(), QStringLiteral("register_mismatch"));

    registerWith(QStringLiteral("new@example.com"), QStringLiteral("12345"), QStringLiteral("12345"));
    EXPECT_EQ(registerView()->passwordField()->errorText(), QStringLiteral("密码长度不能少于6位"));
    registerWith(QStringLiteral("new@example.com"), QStringLiteral("12345 "), QStringLiteral("12345 "));
    EXPECT_EQ(registerView()->passwordField()->errorText(), QStringLiteral("密码长度不能少于6位"));
    registerWith(QString(), QString(), QString());
    EXPECT_EQ(registerView()->accountField()->errorText(), QStringLiteral("请输入用户名"));
    EXPECT_EQ(registerView()->passwordField()->errorText(), QStringLiteral("请输入密码"));
    EXPECT_EQ(registerView()->confirmField()->errorText(), QStringLiteral("请确认密码"));
    EXPECT_TRUE(standin.requestsTo(kRegisterPath).empty());
}

struct NameRow {
    const char *account;
    const char *name;
};

class RegistrationNameTest : public AuthTest, public ::testing::WithParamInterface<NameRow> {};

TEST_P(RegistrationNameTest, SendsThePartBeforeTheAtAsTheName) {
    openRegister();
    registerWith(QString::fromUtf8(GetParam().account), QStringLiteral("123456"), QStringLiteral("123456"));
    ASSERT_TRUE(registrationSettled());
    const auto requests = standin.requestsTo(kRegisterPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(body(requests[0])["name"], GetParam().name);
    EXPECT_EQ(body(requests[0])["email"], GetParam().account);
    EXPECT_EQ(body(requests[0])["password"], "123456");
}

INSTANTIATE_TEST_SUITE_P(Table, RegistrationNameTest,
                         ::testing::Values(NameRow{"bob@x.com", "bob"}, NameRow{"bob", "bob"}));

TEST_F(AuthTest, ASuccessfulRegistrationLeadsBackToSignInWithTheAccount) {
    standin.fault(-1, kRegisterPath, QStringLiteral("slow"));
    openRegister();
    registerWith(QStringLiteral("new@example.com"), QStringLiteral("123456"), QStringLiteral("123456"));
    ASSERT_TRUE(runUntil([&] { return standin.requestsTo(kRegisterPath).size() == 1; }));
    EXPECT_NE(findButton(QStringLiteral("注册中...")), nullptr);
    saveScreenshot(rootView(), QStringLiteral("register_busy"));
    ASSERT_TRUE(clickButton(QStringLiteral("注册中...")));
    standin.fault(-1, kRegisterPath, QStringLiteral("none"));
    ASSERT_TRUE(runUntil([&] { return openDialogs() > 0; }));
    EXPECT_EQ(standin.requestsTo(kRegisterPath).size(), 1u);
    EXPECT_TRUE(dialogShows(QStringLiteral("您的账号已注册成功，请登录")));
    saveScreenshot(rootView(), QStringLiteral("register_success"));

    clickBarrier();
    EXPECT_EQ(currentRoute(), QStringLiteral("/register"));
    ASSERT_TRUE(runUntil([&] { return !controller()->isRegisterLoading.get(); }));

    registerWith(QStringLiteral("other@example.com"), QStringLiteral("123456"), QStringLiteral("123456"));
    ASSERT_TRUE(runUntil([&] { return openDialogs() > 0; }));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("去登录")));
    EXPECT_EQ(currentRoute(), QStringLiteral("/login"));
    EXPECT_EQ(loginView()->accountField()->text(), QStringLiteral("other@example.com"));
    EXPECT_TRUE(runUntil([&] { return !controller()->isRegisterLoading.get(); }));
}

TEST_F(AuthTest, CancellingAfterRegistrationLeavesTheSignInFormAlone) {
    openLogin();
    type(loginView()->accountField(), QStringLiteral("typed@example.com"));
    ASSERT_TRUE(clickButton(QStringLiteral("注册")));
    registerWith(QStringLiteral("new@example.com"), QStringLiteral("123456"), QStringLiteral("123456"));
    ASSERT_TRUE(runUntil([&] { return openDialogs() > 0; }));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
    EXPECT_EQ(currentRoute(), QStringLiteral("/login"));
    EXPECT_EQ(loginView()->accountField()->text(), QStringLiteral("typed@example.com"));
}

struct RegisterFailureRow {
    const char *name;
    const char *fault;        // a fault kind, or "script" with the body below, or "down"
    const char *scripted;
    const char *shown;
};

void PrintTo(const RegisterFailureRow &row, std::ostream *out) {
    *out << row.name;
}

class RegisterFailureTest : public AuthTest, public ::testing::WithParamInterface<RegisterFailureRow> {};

TEST_P(RegisterFailureTest, ShowsWhyAndStaysOnThePage) {
    const RegisterFailureRow &row = GetParam();
    const QString fault = QString::fromUtf8(row.fault);
    if (fault == QStringLiteral("down"))
        allServersDown();
    else if (fault == QStringLiteral("script"))
        standin.script(-1, kRegisterPath, 200, QString::fromUtf8(row.scripted));
    else
        standin.fault(-1, kRegisterPath, fault, QStringLiteral("邮箱已被注册"));
    openRegister();
    registerWith(QStringLiteral("new@example.com"), QStringLiteral("123456"), QStringLiteral("123456"));
    ASSERT_TRUE(runUntil([&] { return !controller()->isRegisterLoading.get(); }));
    ASSERT_TRUE(waitForDialog());
    // The network-error dialog is asked for from the queue, after the page's own.
    settle();

    EXPECT_TRUE(dialogShows(QStringLiteral("错误")));
    EXPECT_TRUE(dialogShows(QString::fromUtf8(row.shown)));
    EXPECT_EQ(currentRoute(), QStringLiteral("/register"));
    EXPECT_EQ(registerView()->accountField()->text(), QStringLiteral("new@example.com"));
    if (fault == QStringLiteral("down"))
        EXPECT_EQ(networkErrors.calls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegisterFailureTest,
    ::testing::Values(RegisterFailureRow{"Refused", "ret0", nullptr, "邮箱已被注册"},
                      RegisterFailureRow{"UnexpectedRet", "script", R"({"ret": 2, "msg": "?"})", "注册失败，请稍后再试"},
                      RegisterFailureRow{"EveryServerDown", "down", nullptr, "注册失败，请稍后再试"}),
    [](const ::testing::TestParamInfo<RegisterFailureRow> &info) { return std::string(info.param.name); });

struct ResetRow {
    const char *name;
    std::optional<const char *> link;  // the held configuration's link; nothing: none is held, and
                                       // the service's configuration has no link either
    const char *shown;                 // the error, or nullptr when the link opens
    const char *opened = nullptr;      // the address opened, when it differs from the link
};

void PrintTo(const ResetRow &row, std::ostream *out) {
    *out << row.name;
}

class ForgotPasswordTest : public AuthTest, public ::testing::WithParamInterface<ResetRow> {};

TEST_P(ForgotPasswordTest, OpensOnlyAWebLink) {
    const ResetRow &row = GetParam();
    if (row.link) {
        SysConfigModel config;
        config.user_reset = QString::fromUtf8(*row.link);
        AppConfigManager::getInstance().setSysConfig(config);
    } else {
        standin.setRecord(QStringLiteral("sysconfig"), {{"app_name", "Ruvena"}});
    }
    openLogin();
    ASSERT_TRUE(clickButton(QStringLiteral("忘记密码?")));
    if (!row.shown) {
        ASSERT_TRUE(runUntil([&] { return !openedLinks.empty(); }));
        ASSERT_EQ(openedLinks.size(), 1u);
        EXPECT_EQ(openedLinks.front().toEncoded(), QByteArray(row.opened ? row.opened : *row.link));
        EXPECT_EQ(openDialogs(), 0);
        return;
    }
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QString::fromUtf8(row.shown)));
    EXPECT_TRUE(openedLinks.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForgotPasswordTest,
    ::testing::Values(ResetRow{"NoConfiguration", std::nullopt, "无法获取重置密码链接，请联系客服"},
                      ResetRow{"EmptyLink", "", "无法获取重置密码链接，请联系客服"},
                      ResetRow{"OtherScheme", "ftp://x", "无法打开重置密码页面"},
                      ResetRow{"LocalFile", "file:///etc/passwd", "无法打开重置密码页面"},
                      ResetRow{"WebLink", "https://example.com/password/reset", nullptr},
                      ResetRow{"BracesAreEncoded", "https://example.com/reset?token={a b}", nullptr,
                               "https://example.com/reset?token=%7Ba%20b%7D"}),
    [](const ::testing::TestParamInfo<ResetRow> &info) { return std::string(info.param.name); });

// After a start without the service no configuration is held: the reset link is asked for when
// it is wanted, so it works once the service is back.
TEST_F(AuthTest, TheResetLinkIsFetchedWhenNoConfigurationIsHeld) {
    allServersDown();
    openLogin();
    ASSERT_TRUE(clickButton(QStringLiteral("忘记密码?")));
    ASSERT_TRUE(runUntil([&] { return openDialogs() > 0; }));
    EXPECT_TRUE(dialogShows(QStringLiteral("无法获取重置密码链接，请联系客服")));
    EXPECT_TRUE(openedLinks.empty());
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));

    for (int instance = 0; instance < standin.urls().size(); ++instance)
        standin.up(instance);
    ASSERT_TRUE(clickButton(QStringLiteral("忘记密码?")));
    ASSERT_TRUE(runUntil([&] { return !openedLinks.empty(); }));
    EXPECT_EQ(openedLinks.front(), QUrl(QStringLiteral("https://example.com/password/reset")));
    EXPECT_TRUE(AppConfigManager::getInstance().getSysConfig().has_value());
    // Held now: a second click opens it without asking the service again.
    const auto asked = standin.requestsTo(QStringLiteral("/api/client/v3/getconfig")).size();
    ASSERT_TRUE(clickButton(QStringLiteral("忘记密码?")));
    ASSERT_TRUE(runUntil([&] { return openedLinks.size() == 2; }));
    EXPECT_EQ(standin.requestsTo(QStringLiteral("/api/client/v3/getconfig")).size(), asked);
}

// Clicks while the link is being asked for start nothing more.
TEST_F(AuthTest, ClicksWhileTheResetLinkIsAskedForAskOnce) {
    standin.fault(-1, QStringLiteral("/api/client/v3/getconfig"), QStringLiteral("slow"));
    openLogin();
    ASSERT_TRUE(clickButton(QStringLiteral("忘记密码?")));
    ASSERT_TRUE(runUntil([&] { return standin.requestsTo(QStringLiteral("/api/client/v3/getconfig")).size() == 1; }, 0));
    ASSERT_TRUE(clickButton(QStringLiteral("忘记密码?")));
    settle();
    standin.fault(-1, QStringLiteral("/api/client/v3/getconfig"), QStringLiteral("none"));
    ASSERT_TRUE(runUntil([&] { return !openedLinks.empty(); }, 0, 15000));
    settle();
    EXPECT_EQ(openedLinks.size(), 1u);
    EXPECT_EQ(standin.requestsTo(QStringLiteral("/api/client/v3/getconfig")).size(), 1u);
}

TEST_F(AuthTest, BothPagesStayWhiteInDarkMode) {
    setDark(true);
    openLogin();
    saveScreenshot(rootView(), QStringLiteral("login_dark"));
    ASSERT_TRUE(clickButton(QStringLiteral("注册")));
    saveScreenshot(rootView(), QStringLiteral("register_dark"));
    EXPECT_EQ(currentRoute(), QStringLiteral("/register"));
}
