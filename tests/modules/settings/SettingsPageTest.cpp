#include "support/SettingsPageFixture.h"

// The settings page: ports, the address list, the data directory, signing out.

namespace {

TEST_F(SettingsPageTest, PortsAreDecimalNumbersFromOneTo65535) {
    struct Case {
        QString text;
        std::optional<int> port;
    };
    const Case cases[] = {
        {"0", std::nullopt},     {"65536", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
        {"0x50", std::nullopt},  {"8e3", std::nullopt},   {"80.0", std::nullopt}, {"-80", std::nullopt},
        {"99999999999", std::nullopt}, {"1", 1},          {"65535", 65535},       {" 8080 ", 8080},
        {"+80", 80},             {"007890", std::nullopt}, {"07890", 7890},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SettingsController::parsePort(c.text), c.port) << c.text.toStdString();
}

TEST_F(SettingsPageTest, AnInvalidPortSavesNothingAndAValidOneIsStored) {
    initStore();
    openPage();
    auto settings = controller();
    const QByteArray before = configBytes();
    for (const QString bad : {"0", "65536", "abc", "", "0x50", "8e3"}) {
        SnackbarHost::clearHistory();
        settings->mixedPortText.set(bad);
        run(settings->saveSettings());
        ASSERT_TRUE(lastSnackbar());
        EXPECT_EQ(lastSnackbar()->title, "错误");
        EXPECT_EQ(lastSnackbar()->message, "请输入有效的端口号(1-65535)") << bad.toStdString();
        EXPECT_EQ(configBytes(), before) << bad.toStdString();
    }
    // A new mixed port is saved only when it is free: one nothing holds, whatever else runs here.
    const int mixed = freeLoopbackPort();
    for (const auto &[text, port] : std::vector<std::pair<QString, int>>{{"1", 1}, {"65535", 65535}, {" 8080 ", 8080}, {"+80", 80}}) {
        settings->httpPortText.set(text);
        settings->mixedPortText.set(QString::number(mixed));
        run(settings->saveSettings());
        EXPECT_EQ(lastSnackbar()->message, "设置已保存");
        EXPECT_EQ(savedConfig()["port"], port);
        EXPECT_EQ(savedConfig()["mixed-port"], mixed);
    }
}

// The settings tab read through the accessibility tree: fields, switches and buttons named.
TEST_F(SettingsPageTest, AScreenReaderFindsEveryControlByName) {
    initStore();
    openPage();
    EXPECT_THAT(accessibilityFaults(rootView()), ::testing::IsEmpty());
}

TEST_F(SettingsPageTest, LoadsTheStoredValuesOrTheDefaultsOfEachMissingKey) {
    initStore();
    AppConfigModel config = AppConfigManager::getInstance().config();
    config.mixedPort = 20001;
    config.port = 20002;
    config.socksPort = 20003;
    config.logLevel = QStringLiteral("debug");
    config.allowLan = false;
    ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
    openPage();
    auto settings = controller();
    EXPECT_EQ(settings->mixedPortText.get(), "20001");
    EXPECT_EQ(settings->httpPortText.get(), "20002");
    EXPECT_EQ(settings->socksPortText.get(), "20003");
    EXPECT_EQ(settings->logLevel.get(), "debug");
    EXPECT_FALSE(settings->allowLan.get());

    config.mixedPort.reset();
    config.port.reset();
    config.socksPort.reset();
    config.logLevel.reset();
    config.allowLan.reset();
    ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
    run(settings->loadSettings());
    EXPECT_EQ(settings->mixedPortText.get(), "7892");
    EXPECT_EQ(settings->httpPortText.get(), "7890");
    EXPECT_EQ(settings->socksPortText.get(), "7891");
    EXPECT_EQ(settings->logLevel.get(), "info");
    EXPECT_TRUE(settings->allowLan.get());
}

TEST_F(SettingsPageTest, WithoutTheSettingsStoreNothingLoadsAndEveryConfirmIsRefused) {
    openPage();
    auto settings = controller();
    EXPECT_TRUE(std::any_of(consoleLines().begin(), consoleLines().end(),
                            [](const QString &line) { return line.contains("应用配置管理器未初始化，使用默认设置"); }));
    EXPECT_EQ(settings->mixedPortText.get(), "");
    EXPECT_TRUE(settings->proxyAddresses.get().isEmpty());
    run(settings->saveSettings());
    EXPECT_EQ(lastSnackbar()->message, "请输入有效的端口号(1-65535)");
    run(settings->updateAdvancedConfig(nlohmann::ordered_json::object(), nlohmann::ordered_json::object()));
    EXPECT_EQ(lastSnackbar()->message, "配置管理器未初始化");

    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    ASSERT_NE(advancedDialog(), nullptr);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    EXPECT_EQ(lastSnackbar()->message, "请输入有效的端口号(1-65535)");
    EXPECT_NE(advancedDialog(), nullptr);
    EXPECT_FALSE(QFile::exists(configFile()));
}

TEST_F(SettingsPageTest, TheAddressListFollowsTheStoredPorts) {
    struct Case {
        std::optional<std::int64_t> mixed, http, socks;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {7893, 7890, 7891, {"http 127.0.0.1:7893", "socks 127.0.0.1:7893"}},
        {std::nullopt, 7890, 7891, {"http 127.0.0.1:7890", "socks 127.0.0.1:7891"}},
        {std::nullopt, std::nullopt, 7891, {"socks 127.0.0.1:7891"}},
        {std::nullopt, std::nullopt, std::nullopt, {}},
    };
    initStore();
    SettingsController settings;
    for (const Case &c : cases) {
        AppConfigModel config = AppConfigManager::getInstance().config();
        config.mixedPort = c.mixed;
        config.port = c.http;
        config.socksPort = c.socks;
        ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
        settings.updateProxyAddresses();
        EXPECT_EQ(settings.proxyAddresses.get(), c.expected);
    }
    AppConfigManager::resetForTests();
    settings.updateProxyAddresses();
    EXPECT_TRUE(settings.proxyAddresses.get().isEmpty()) << "a store that is not ready leaves the list as it was";
}

TEST_F(SettingsPageTest, CopyPutsTheAddressPartOnTheClipboard) {
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {"socks 127.0.0.1:7891", QStringLiteral("127.0.0.1:7891")},
        {"nospace", std::nullopt},
        {"a b c", QStringLiteral("b")},
        {"a  b", QStringLiteral("")},
    };
    SettingsController settings;
    for (const auto &[entry, copied] : cases) {
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        SnackbarHost::clearHistory();
        settings.copyToClipboard(entry);
        if (!copied) {
            EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
            EXPECT_TRUE(snackbars().empty());
            continue;
        }
        EXPECT_EQ(QGuiApplication::clipboard()->text(), *copied) << entry.toStdString();
        ASSERT_TRUE(lastSnackbar());
        EXPECT_EQ(lastSnackbar()->title, "成功");
        EXPECT_EQ(lastSnackbar()->message, "已复制到剪贴板: " + *copied);
    }
}

TEST_F(SettingsPageTest, EachSetButtonOpensItsTabAndTheHideButtonsDoNothing) {
    initStore();
    openPage();
    saveScreenshot(rootView(), QStringLiteral("settings_page"));
    const QByteArray before = configBytes();
    int hides = 0;
    for (auto *button : rootView()->findChildren<QAbstractButton *>()) {
        if (button->text() != "隐藏")
            continue;
        ++hides;
        button->click();
        settle();
    }
    EXPECT_EQ(hides, 2);
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(configBytes(), before);

    QList<QAbstractButton *> setButtons;
    for (auto *button : rootView()->findChildren<QAbstractButton *>()) {
        if (button->text() == "设置")
            setButtons << button;
    }
    ASSERT_EQ(setButtons.size(), 3);
    std::sort(setButtons.begin(), setButtons.end(),
              [this](QAbstractButton *a, QAbstractButton *b) { return a->mapTo(rootView(), QPoint()).y() < b->mapTo(rootView(), QPoint()).y(); });
    const QString names[] = {"basic", "dns", "tun"};
    for (int tab = 0; tab < 3; ++tab) {
        setButtons[tab]->click();
        settle();
        ASSERT_NE(advancedDialog(), nullptr);
        EXPECT_EQ(advancedDialog()->currentTab(), tab);
        saveScreenshot(rootView(), QStringLiteral("settings_advanced_") + names[tab]);
        ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
        EXPECT_EQ(openDialogs(), 0);
    }
}

TEST_F(SettingsPageTest, OpeningTheDataDirectoryReportsWhatOpenAnswered) {
    MacStandins standins(rootDir() + QStringLiteral("/journal"));
    initStore();
    openPage();
    const QString path = PathManager::getInstance().basePath();
    QDir(path).removeRecursively();

    qputenv("MACOS_STANDIN_OPEN_EXIT", "0");
    ASSERT_TRUE(clickButton(QStringLiteral("打开数据目录")));
    EXPECT_TRUE(waitUntil([&] { return lastSnackbar() && lastSnackbar()->message == "已打开应用数据目录"; }));
    EXPECT_TRUE(QDir(path).exists()) << "a missing directory is made before it is opened";
    const auto calls = standins.callsOf(QStringLiteral("open"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, QStringList{path});

    qputenv("MACOS_STANDIN_OPEN_EXIT", "4");
    ASSERT_TRUE(clickButton(QStringLiteral("打开数据目录")));
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("打开目录失败")));
    EXPECT_TRUE(dialogShows(path));
    EXPECT_TRUE(std::any_of(consoleLines().begin(), consoleLines().end(),
                            [](const QString &line) { return line.contains("命令执行失败，退出码: 4"); }));
    saveScreenshot(rootView(), QStringLiteral("settings_open_directory_failed"));
    QGuiApplication::clipboard()->clear();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("复制路径")));
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), path);
    EXPECT_EQ(lastSnackbar()->message, "应用数据目录路径已复制到剪贴板");
    qunsetenv("MACOS_STANDIN_OPEN_EXIT");

    // A tool that cannot be started fails the same way.
    SystemTools::instance().open = rootDir() + QStringLiteral("/missing/open");
    ASSERT_TRUE(clickButton(QStringLiteral("打开数据目录")));
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("打开目录失败")));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
}

TEST_F(SettingsPageTest, CopyPathCopiesEvenWhenTheDirectoryIsMissing) {
    initStore();
    openPage();
    const QString path = PathManager::getInstance().basePath();
    QDir(path).removeRecursively();
    ASSERT_TRUE(clickButton(QStringLiteral("复制路径")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), path);
    EXPECT_EQ(lastSnackbar()->title, "已复制");
    EXPECT_EQ(lastSnackbar()->options.durationMs, 2000);
    EXPECT_FALSE(QDir(path).exists());
}

TEST_F(SettingsPageTest, TheAddressCardShowsEveryEntryAndAnEmptyText) {
    initStore();
    AppConfigModel config = AppConfigManager::getInstance().config();
    config.mixedPort.reset();
    config.port.reset();
    config.socksPort.reset();
    ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
    openPage();
    auto labels = rootView()->findChildren<QLabel *>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel *l) { return l->text() == "没有可用的代理地址" && l->isVisible(); }));
    EXPECT_TRUE(addressRows() == 0);
    scrollTo(rootView()->findChild<ProxyAddressesSection *>());
    saveScreenshot(rootView(), QStringLiteral("settings_addresses_empty"));
    controller()->proxyAddresses.set({QStringLiteral("http 127.0.0.1:7890")});
    settle();
    EXPECT_EQ(addressRows(), 1);
    controller()->proxyAddresses.set({QStringLiteral("http 127.0.0.1:7890"), QStringLiteral("socks 127.0.0.1:7891")});
    settle();
    EXPECT_EQ(addressRows(), 2);
    scrollTo(rootView()->findChild<ProxyAddressesSection *>());
    saveScreenshot(rootView(), QStringLiteral("settings_addresses_filled"));
}

// The card follows a save that reached the file, and only such a save.
TEST_F(SettingsPageTest, TheAddressCardFollowsASuccessfulSave) {
    initStore();
    openPage();
    auto settings = controller();
    const QStringList before = settings->proxyAddresses.get();
    ASSERT_EQ(before.size(), 2);
    const QString port = QString::number(freeLoopbackPort());
    const QStringList after{"http 127.0.0.1:" + port, "socks 127.0.0.1:" + port};
    settings->mixedPortText.set(port);
    run(settings->saveSettings());
    settle();
    ASSERT_EQ(lastSnackbar()->message, "设置已保存");
    EXPECT_EQ(settings->proxyAddresses.get(), after);
    // The copy buttons hand out the new port.
    QGuiApplication::clipboard()->clear();
    ProxyAddressesSection *card = rootView()->findChild<ProxyAddressesSection *>();
    ASSERT_NE(card, nullptr);
    scrollTo(card);
    // The copy icon is the row's 24-pixel glyph.
    QWidget *copy = nullptr;
    for (auto *glyph : card->findChildren<IconGlyph *>())
        if (!copy && glyph->width() >= 24)
            copy = glyph;
    ASSERT_NE(copy, nullptr);
    QTest::mouseClick(copy, Qt::LeftButton);
    settle();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "127.0.0.1:" + port);
    drainSnackbars();
    saveScreenshot(rootView(), QStringLiteral("settings_addresses_after_save"));

    // A refused or failed save leaves the card on the ports the file still holds.
    settings->mixedPortText.set(QStringLiteral("0"));
    run(settings->saveSettings());
    EXPECT_EQ(settings->proxyAddresses.get(), after);
}

// A settings file that cannot be written: every save says so, and the settings in memory keep
// the new values all the same.
TEST_F(SettingsPageTest, ASaveThatFailsSaysSo) {
    initStore();
    openPage();
    auto settings = controller();
    ASSERT_TRUE(QFile::remove(configFile()));
    ASSERT_TRUE(QDir().mkpath(configFile()));
    const QStringList addresses = settings->proxyAddresses.get();

    const int port = freeLoopbackPort();
    settings->mixedPortText.set(QString::number(port));
    SnackbarHost::clearHistory();
    run(settings->saveSettings());
    ASSERT_TRUE(lastSnackbar());
    EXPECT_EQ(lastSnackbar()->title, "错误");
    EXPECT_EQ(lastSnackbar()->message, "保存设置失败");
    EXPECT_EQ(AppConfigManager::getInstance().config().mixedPort, port);
    EXPECT_EQ(settings->proxyAddresses.get(), addresses);

    SnackbarHost::clearHistory();
    AdvancedSettingsDialog::open(settings, 0);
    settle();
    chooseLevel(advancedDialog(), QStringLiteral("error"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    QStringList messages;
    for (const auto &shown : snackbars()) {
        messages << shown.message;
        EXPECT_NE(shown.title, "成功") << shown.message.toStdString();
    }
    EXPECT_EQ(messages, QStringList{"保存高级设置失败"});
    EXPECT_EQ(AppConfigManager::getInstance().config().logLevel, QStringLiteral("error"));
}

struct SignOutCase {
    const char *name;
    const char *fault; // what the service does with every request from then on
};

class SignOutTest : public SettingsPageTest, public ::testing::WithParamInterface<SignOutCase> {};

TEST_P(SignOutTest, AlwaysEndsOnTheSignInPageWithTheAccountCleared) {
    initStore();
    auto signingIn = ApiService::instance().login(kEmail, kAccountPassword);
    ASSERT_NO_THROW(finish(std::move(signingIn)));
    ASSERT_TRUE(AppConfigManager::getInstance().isLoggedIn());
    AppConfigManager::getInstance().setNodeList({NodeModel{}});
    SharedPreferencesUtil &prefs = SharedPreferencesUtil::instance();
    ASSERT_TRUE(finish(prefs.setString(SharedPreferencesUtil::kUserPassword, kAccountPassword)));
    ASSERT_TRUE(finish(PasswordManager::getInstance().setPassword(QStringLiteral("admin-pw"))));
    if (QString(GetParam().fault) != "none")
        standin.fault(-1, QStringLiteral("*"), QString::fromLatin1(GetParam().fault), QStringLiteral("不能登出"));
    openPage();
    ASSERT_TRUE(clickOnPage(QStringLiteral("退出登录")));
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("确定要退出登录吗？")));
    saveScreenshot(rootView(), QStringLiteral("settings_confirm_sign_out"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    EXPECT_TRUE(waitUntil([&] { return navigator().currentRoute() == kLogin; }, 20000, 2, [this] { clock().advance(500); }))
        << GetParam().name;
    EXPECT_EQ(openDialogs(), 0) << "the spinner is gone";
    EXPECT_FALSE(AppConfigManager::getInstance().isLoggedIn());
    EXPECT_TRUE(AppConfigManager::getInstance().nodeList.get().isEmpty());
    EXPECT_FALSE(finish(prefs.getString(SharedPreferencesUtil::kToken)).has_value());
    EXPECT_FALSE(finish(prefs.getString(SharedPreferencesUtil::kUserPassword)).has_value());
    EXPECT_EQ(finish(PasswordManager::getInstance().getPassword()), std::optional<QString>("admin-pw"));
}

INSTANTIATE_TEST_SUITE_P(ServiceAnswers, SignOutTest,
                         ::testing::Values(SignOutCase{"accepted", "none"}, SignOutCase{"refused", "ret0"},
                                           SignOutCase{"dropped", "down"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SettingsPageTest, TheSignOutSpinnerShowsWhileTheServiceAnswers) {
    initStore();
    standin.fault(-1, QStringLiteral("*"), QStringLiteral("slow"));
    openPage();
    controller()->logout();
    ASSERT_TRUE(waitForDialog());
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    settle();
    ASSERT_EQ(openDialogs(), 1);
    EXPECT_NE(topDialogCard()->findChild<Spinner *>("signOutSpinner"), nullptr);
    clickBarrier();
    EXPECT_EQ(openDialogs(), 1) << "a click outside does not close the spinner";
    saveScreenshot(rootView(), QStringLiteral("settings_sign_out_spinner"));
    EXPECT_TRUE(waitUntil([&] { return navigator().currentRoute() == kLogin; }, 30000, 2, [this] { clock().advance(500); }));
}

TEST_F(SettingsPageTest, DarkThemeLooksRight) {
    initStore();
    setDark(true);
    openPage();
    saveScreenshot(rootView(), QStringLiteral("settings_page_dark"));
}

} // namespace
