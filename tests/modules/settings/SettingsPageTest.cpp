#include "core/AppConfigManager.h"
#include "core/PasswordManager.h"
#include "core/PathManager.h"
#include "modules/settings/bindings/SettingsBinding.h"
#include "modules/settings/controllers/SettingsController.h"
#include "modules/settings/views/AdvancedSettingsDialog.h"
#include "modules/settings/views/SettingsView.h"
#include "modules/dashboard/widgets/ProxyAddressItem.h"
#include "network/ApiService.h"
#include "network/HttpClient.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "services/ErrorHandlerService.h"
#include "support/EventWait.h"
#include "support/ServiceStandin.h"
#include "support/ShellFixture.h"
#include "support/StandinJournal.h"
#include "utils/SharedPreferencesUtil.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTabBar>
#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

const QString kRoute = QStringLiteral("/settings-under-test");
const QString kLogin = QStringLiteral("/login");

// The settings tab alone in the shell, against the real settings store and password store and
// the service stand-in; "/login" is a bare page so that signing out has somewhere to go.
class SettingsPageTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        ASSERT_TRUE(standin.isRunning());
        ErrorHandlerService::instance().resetForTests();
        HttpClient::instance().resetForTests(standin.urls(), {}, standin.authority());
        ApiService::instance().resetForTests();
        standin.addUser(kEmail, kAccountPassword);
        AppPages::add(AppPage::route(kRoute, [] { SettingsBinding::dependencies(); }, [] { return new SettingsView; }));
        AppPages::add(AppPage::route(kLogin, [] {}, [] {
            auto *page = new QLabel(QStringLiteral("登录页"));
            page->setObjectName(QStringLiteral("loginStub"));
            return page;
        }));
    }

    void TearDown() override {
        AppPages::remove(kRoute);
        AppPages::remove(kLogin);
        ShellFixture::TearDown();
        HttpClient::instance().resetForTests({});
        ApiService::instance().resetForTests();
    }

    template<typename T>
    T finish(QCoro::Task<T> task) {
        return finishTask(std::move(task), 10000, 2, [this] { clock().advance(200); });
    }

    void initStore() { ASSERT_TRUE(finish(AppConfigManager::getInstance().initialize())); }

    // Opens the page and lets its first-frame load run.
    void openPage() {
        startShell(kRoute);
        settleLoads();
    }
    void settleLoads() {
        for (int i = 0; i < 5; ++i) {
            clock().advance(0);
            settle();
        }
    }

    std::shared_ptr<SettingsController> controller() { return DependencyContainer::instance().find<SettingsController>(); }
    QString configFile() const { return PathManager::getInstance().getConfigFilePath(); }
    QByteArray configBytes() const {
        QFile file(configFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    nlohmann::ordered_json savedConfig() const { return nlohmann::ordered_json::parse(configBytes().toStdString()); }

    void run(QCoro::Task<void> task) { finish(std::move(task)); }

    // Types into the fields of the top dialog, in order.
    void typeIntoDialog(const QStringList &texts) {
        QWidget *card = topDialogCard();
        ASSERT_NE(card, nullptr);
        auto fields = card->findChildren<QLineEdit *>();
        std::sort(fields.begin(), fields.end(), [](QLineEdit *a, QLineEdit *b) { return a->objectName() < b->objectName(); });
        ASSERT_EQ(fields.size(), texts.size());
        for (int i = 0; i < texts.size(); ++i) {
            fields[i]->clear();
            QTest::keyClicks(fields[i], texts[i]);
        }
    }
    // Waits until the password store's answer came back and the dialog acted on it.
    void drive() {
        for (int i = 0; i < 20; ++i) {
            clock().advance(0);
            settle();
        }
    }

    QAbstractButton *buttonOnPage(const QString &text) {
        for (auto *button : rootView()->findChildren<QAbstractButton *>()) {
            if (button->text() == text && button->isVisible())
                return button;
        }
        return nullptr;
    }

    // ProxyAddressItem has no meta-object of its own, so findChildren cannot tell it apart.
    int addressRows() const {
        const auto widgets = rootView()->findChildren<QWidget *>();
        return static_cast<int>(std::count_if(widgets.begin(), widgets.end(),
                                              [](QWidget *w) { return dynamic_cast<ProxyAddressItem *>(w) != nullptr; }));
    }

    // Scrolls the page until the button is on screen, then clicks it through the window.
    bool clickOnPage(const QString &text) {
        QAbstractButton *button = buttonOnPage(text);
        if (!button)
            return false;
        if (auto *scroll = rootView()->findChild<QScrollArea *>())
            scroll->ensureWidgetVisible(button);
        settle();
        return clickButton(text);
    }

    AdvancedSettingsDialog *advancedDialog() const {
        QWidget *card = topDialogCard();
        return card ? card->findChild<AdvancedSettingsDialog *>() : nullptr;
    }

    static inline const QString kEmail = QStringLiteral("user@example.com");
    static inline const QString kAccountPassword = QStringLiteral("s3cret-pass");
    ServiceStandin standin;
};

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
    for (const auto &[text, port] : std::vector<std::pair<QString, int>>{{"1", 1}, {"65535", 65535}, {" 8080 ", 8080}, {"+80", 80}}) {
        settings->httpPortText.set(text);
        settings->mixedPortText.set(QStringLiteral("7893"));
        run(settings->saveSettings());
        EXPECT_EQ(lastSnackbar()->message, "设置已保存");
        EXPECT_EQ(savedConfig()["port"], port);
        EXPECT_EQ(savedConfig()["mixed-port"], 7893);
    }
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

TEST_F(SettingsPageTest, SettingAPasswordChecksTheFieldsBeforeStoringIt) {
    initStore();
    openPage();
    saveScreenshot(rootView(), QStringLiteral("settings_no_password"));
    ASSERT_TRUE(clickButton(QStringLiteral("安装")));
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("设置密码")));
    EXPECT_EQ(topDialogCard()->findChildren<QLineEdit *>().size(), 2);
    saveScreenshot(rootView(), QStringLiteral("settings_set_password_dialog"));

    struct Case {
        QStringList fields;
        QString message;
    };
    const Case refusals[] = {{{"", "x"}, "请填写所有字段"}, {{"a", "b"}, "两次输入的密码不一致"}};
    for (const Case &c : refusals) {
        typeIntoDialog(c.fields);
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
        drive();
        EXPECT_EQ(lastSnackbar()->title, "错误");
        EXPECT_EQ(lastSnackbar()->message, c.message);
        EXPECT_EQ(openDialogs(), 1);
        EXPECT_FALSE(finish(PasswordManager::getInstance().hasPassword()));
    }
    typeIntoDialog({" pw ", " pw "});
    // A double press while the store answers changes the password once.
    QAbstractButton *confirm = findButton(QStringLiteral("确认"));
    ASSERT_NE(confirm, nullptr);
    confirm->click();
    confirm->click();
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(lastSnackbar()->message, "密码已设置");
    EXPECT_EQ(std::count_if(snackbars().begin(), snackbars().end(), [](const auto &s) { return s.message == "密码已设置"; }), 1);
    EXPECT_TRUE(controller()->hasPassword.get());
    EXPECT_EQ(finish(PasswordManager::getInstance().getPassword()), std::optional<QString>(" pw ")) << "never trimmed";
    saveScreenshot(rootView(), QStringLiteral("settings_with_password"));
    for (const QString &line : consoleLines())
        EXPECT_FALSE(line.contains(" pw ")) << line.toStdString();
}

TEST_F(SettingsPageTest, ChangingThePasswordNeedsTheCurrentOne) {
    initStore();
    ASSERT_TRUE(finish(PasswordManager::getInstance().setPassword(QStringLiteral("old"))));
    openPage();
    ASSERT_TRUE(controller()->hasPassword.get());
    ASSERT_TRUE(clickButton(QStringLiteral("修改密码")));
    ASSERT_TRUE(waitForDialog());
    EXPECT_TRUE(dialogShows(QStringLiteral("修改密码")));
    EXPECT_EQ(topDialogCard()->findChildren<QLineEdit *>().size(), 3);
    typeIntoDialog({"wrong", "new", "new"});
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    drive();
    EXPECT_EQ(lastSnackbar()->message, "当前密码不正确");
    EXPECT_EQ(openDialogs(), 1);
    EXPECT_EQ(finish(PasswordManager::getInstance().getPassword()), std::optional<QString>("old"));
    saveScreenshot(rootView(), QStringLiteral("settings_change_password_dialog"));

    typeIntoDialog({"old", "new", "new"});
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    drive();
    EXPECT_EQ(openDialogs(), 0);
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
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    drive();
    EXPECT_EQ(lastSnackbar()->message, "请输入当前密码");
    typeIntoDialog({"nope"});
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    drive();
    EXPECT_EQ(lastSnackbar()->message, "密码不正确");
    EXPECT_EQ(openDialogs(), 1);
    typeIntoDialog({"pw"});
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确认")));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(lastSnackbar()->message, "密码已移除");
    EXPECT_FALSE(controller()->hasPassword.get());
    EXPECT_FALSE(finish(PasswordManager::getInstance().hasPassword()));
    EXPECT_NE(buttonOnPage(QStringLiteral("安装")), nullptr);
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

TEST_F(SettingsPageTest, TheAdvancedDialogStartsFromTheStoredMaps) {
    struct Case {
        const char *name;
        std::optional<nlohmann::ordered_json> dns, tun;
        QString nameservers, excludes, stack;
    };
    using J = nlohmann::ordered_json;
    const std::vector<Case> cases = {
        {"no dns, no tun", std::nullopt, std::nullopt, "", "1.0.0.0/8,2.0.0.0/7", "system"},
        {"empty nameserver", J{{"enable", false}, {"nameserver", J::array()}}, J{{"stack", "gvisor"}}, "223.5.5.5,8.8.8.8",
         "1.0.0.0/8,2.0.0.0/7", "gvisor"},
        {"two servers", J{{"nameserver", {"a", "b"}}}, J{{"inet4-route-exclude-address", J::array()}}, "a,b",
         "1.0.0.0/8,2.0.0.0/7", "system"},
        {"routes", J::object(), J{{"inet4-route-exclude-address", {"10.0.0.0/8"}}}, "223.5.5.5,8.8.8.8", "10.0.0.0/8", "system"},
    };
    initStore();
    openPage();
    for (const Case &c : cases) {
        AppConfigModel config = AppConfigManager::getInstance().config();
        config.dns = c.dns;
        config.tun = c.tun;
        ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
        AdvancedSettingsDialog dialog(controller(), 1);
        EXPECT_EQ(dialog.findChild<QLineEdit *>("nameserverField")->text(), c.nameservers) << c.name;
        EXPECT_EQ(dialog.findChild<QLineEdit *>("routeExcludeField")->text(), c.excludes) << c.name;
        EXPECT_EQ(dialog.findChild<QComboBox *>("tunStackBox")->currentData().toString(), c.stack) << c.name;
    }
    AppConfigManager::resetForTests();
    AdvancedSettingsDialog unready(controller(), 0);
    EXPECT_EQ(unready.findChild<QLineEdit *>("nameserverField")->text(), "");
    EXPECT_EQ(unready.findChild<QLineEdit *>("routeExcludeField")->text(), "1.0.0.0/8,2.0.0.0/7");
    EXPECT_EQ(unready.tunMap()["stack"], "system");
}

TEST_F(SettingsPageTest, ConfirmSavesBothMapsInTheirOrderWithTheTextsSplit) {
    initStore();
    openPage();
    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    AdvancedSettingsDialog *dialog = advancedDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit *>("nameserverField")->setText(QStringLiteral(" 8.8.8.8 , ,1.1.1.1,"));
    dialog->findChild<QLineEdit *>("routeExcludeField")->setText(QString());
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    const auto saved = savedConfig();
    EXPECT_EQ(saved["dns"].dump(),
              R"({"enable":true,"enhanced-mode":"fake-ip","listen":"0.0.0.0:53","nameserver":["8.8.8.8","1.1.1.1"]})");
    EXPECT_EQ(saved["tun"].dump(),
              R"({"enable":false,"stack":"system","auto-route":true,"auto-detect-interface":true,"inet4-route-exclude-address":["1.0.0.0/8","2.0.0.0/7"]})");
    QStringList messages;
    for (const auto &s : snackbars())
        messages << s.message;
    EXPECT_TRUE(messages.contains("高级设置已保存"));
    EXPECT_TRUE(messages.contains("设置已保存"));

    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    advancedDialog()->findChild<QLineEdit *>("nameserverField")->setText(QStringLiteral(", ,  "));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["dns"]["nameserver"].dump(), R"(["223.5.5.5","8.8.8.8"])");
}

TEST_F(SettingsPageTest, TheAmberWarningComesOnlyForTunOnAStackOtherThanSystem) {
    initStore();
    openPage();
    for (bool tunOn : {false, true}) {
        SnackbarHost::clearHistory();
        AdvancedSettingsDialog::open(controller(), 2);
        settle();
        AdvancedSettingsDialog *dialog = advancedDialog();
        ASSERT_NE(dialog, nullptr);
        auto *stack = dialog->findChild<QComboBox *>("tunStackBox");
        stack->setCurrentIndex(stack->findData("gvisor"));
        Q_EMIT stack->activated(stack->currentIndex());
        for (auto *toggle : dialog->findChildren<QCheckBox *>()) {
            if (toggle->accessibleName() == "启用TUN模式")
                toggle->setChecked(tunOn);
        }
        if (tunOn)
            saveScreenshot(rootView(), QStringLiteral("settings_advanced_tun_gvisor"));
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
        drive();
        const bool warned = std::any_of(snackbars().begin(), snackbars().end(), [](const auto &s) {
            return s.title == "提示" &&
                   s.message == "您选择的TUN栈(gvisor)不是macos系统的推荐设置(system)，可能影响性能" &&
                   s.options.durationMs == 5000 && s.options.backgroundColor == QColor(0xFF, 0xEC, 0xB3) &&
                   s.options.colorText == QColor(0xFF, 0x6F, 0x00);
        });
        EXPECT_EQ(warned, tunOn);
        EXPECT_EQ(savedConfig()["tun"]["stack"], "gvisor");
        EXPECT_EQ(savedConfig()["tun"]["enable"], tunOn);
        if (tunOn) {
            // The warning on screen, over the page.
            saveScreenshot(rootView(), QStringLiteral("settings_amber_warning"));
        }
    }
}

TEST_F(SettingsPageTest, AnInvalidMixedPortKeepsTheDialogOpenAndWritesNothing) {
    initStore();
    openPage();
    const QByteArray before = configBytes();
    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    auto *field = advancedDialog()->findChild<QLineEdit *>("mixedPortField");
    field->clear();
    QTest::keyClicks(field, QStringLiteral("0"));
    EXPECT_EQ(controller()->mixedPortText.get(), "0") << "the field edits the page's own value";
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_NE(advancedDialog(), nullptr);
    EXPECT_EQ(lastSnackbar()->message, "请输入有效的端口号(1-65535)");
    EXPECT_EQ(configBytes(), before);
}

TEST_F(SettingsPageTest, ALogLevelChosenThenCancelledIsSavedByALaterConfirm) {
    initStore();
    openPage();
    const QByteArray before = configBytes();
    ASSERT_TRUE(clickButton(QStringLiteral("设置")));
    auto *level = advancedDialog()->findChild<QComboBox *>("logLevelBox");
    level->setCurrentIndex(level->findData("debug"));
    Q_EMIT level->activated(level->currentIndex());
    EXPECT_EQ(controller()->logLevel.get(), "debug");
    ASSERT_TRUE(clickDialogButton(QStringLiteral("取消")));
    drive();
    EXPECT_EQ(configBytes(), before);

    AdvancedSettingsDialog::open(controller(), 1);
    settle();
    EXPECT_EQ(advancedDialog()->findChild<QComboBox *>("logLevelBox")->currentData().toString(), "debug");
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["log-level"], "debug");
    EXPECT_EQ(savedConfig()["dns"]["listen"], "0.0.0.0:53");
}

TEST_F(SettingsPageTest, AStoredLevelOutsideTheListShowsNoSelectionAndStaysUnlessPicked) {
    initStore();
    AppConfigModel config = AppConfigManager::getInstance().config();
    config.logLevel = QStringLiteral("warn");
    ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
    openPage();
    AdvancedSettingsDialog::open(controller(), 0);
    settle();
    EXPECT_EQ(advancedDialog()->findChild<QComboBox *>("logLevelBox")->currentIndex(), -1);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["log-level"], "warn");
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
    saveScreenshot(rootView(), QStringLiteral("settings_addresses_empty"));
    controller()->proxyAddresses.set({QStringLiteral("http 127.0.0.1:7890")});
    settle();
    EXPECT_EQ(addressRows(), 1);
    controller()->proxyAddresses.set({QStringLiteral("http 127.0.0.1:7890"), QStringLiteral("socks 127.0.0.1:7891")});
    settle();
    EXPECT_EQ(addressRows(), 2);
    saveScreenshot(rootView(), QStringLiteral("settings_addresses_filled"));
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
    EXPECT_NE(topDialogCard()->findChild<QWidget *>("signOutSpinner"), nullptr);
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
