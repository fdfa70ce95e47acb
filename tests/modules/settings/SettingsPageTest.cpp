#include "foundation/CommandRunner.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"
#include "modules/dashboard/widgets/IconGlyph.h"
#include "modules/dashboard/widgets/ProxyAddressItem.h"
#include "modules/settings/bindings/SettingsBinding.h"
#include "modules/settings/controllers/SettingsController.h"
#include "modules/settings/views/AdvancedSettingsDialog.h"
#include "modules/settings/views/SettingsView.h"
#include "modules/settings/widgets/SettingsSections.h"
#include "network/ApiService.h"
#include "network/ErrorHandlerService.h"
#include "network/HttpClient.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/AccessibilityTree.h"
#include "support/EventWait.h"
#include "support/ServiceStandin.h"
#include "support/ShellFixture.h"
#include "support/StandinJournal.h"
#include "support/TestKeychain.h"
#include "support/UnreadablePasswords.h"
#include "widgets/SnackbarHost.h"
#include "widgets/Spinner.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScrollArea>
#include <QHostAddress>
#include <QTabBar>
#include <QTcpServer>
#include <QTest>

#include <functional>

#include <qcoro/qcorotask.h>

#include <gmock/gmock.h>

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
        keychain.reset();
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
    // Pastes into the fields of the top dialog, in order: a line edit keeps pasted line breaks.
    void pasteIntoDialog(const QStringList &texts) {
        QWidget *card = topDialogCard();
        ASSERT_NE(card, nullptr);
        for (int i = 0; i < texts.size(); ++i) {
            auto *field = card->findChild<QLineEdit *>(QStringLiteral("passwordField%1").arg(i));
            ASSERT_NE(field, nullptr) << i;
            field->clear();
            field->setFocus();
            QGuiApplication::clipboard()->setText(texts[i]);
            QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
            ASSERT_EQ(field->text(), texts[i]) << i;
        }
    }
    // The refusal shown under the dialog's field at index, or nothing while none is shown.
    QString fieldError(int index) const {
        QWidget *card = topDialogCard();
        auto *label = card ? card->findChild<QLabel *>(QStringLiteral("passwordFieldError%1").arg(index)) : nullptr;
        return label && label->isVisible() ? label->text() : QString();
    }
    // Runs the loop until a snackbar beyond the first `before` has been asked for: sudo and the
    // keychain answer in their own time, and the page's snackbar is its last word on an operation.
    bool snackbarAfter(size_t before) {
        return waitUntil([&] { return snackbars().size() > before; }, kProcessBoundMs, 2, [this] { clock().advance(0); });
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

    // Secrets in the test session's keychain instead of for the run only.
    bool useKeychain() {
        if (!TestKeychain::available())
            return false;
        keychain = std::make_unique<TestKeychain>(preferencesPath());
        return true;
    }

    // Lets every snackbar asked for so far run its course, so the next one is on screen.
    void drainSnackbars() {
        SnackbarHost *host = SnackbarHost::current();
        for (int i = 0; host && (host->showing() || host->queued() > 0) && i < 100; ++i) {
            clock().advance(1000);
            settle();
        }
    }

    // Scrolls the page so that widget is in view.
    void scrollTo(QWidget *widget) {
        if (auto *scroll = rootView()->findChild<QScrollArea *>(); scroll && widget)
            scroll->ensureWidgetVisible(widget, 0, 16);
        settle();
    }

    QLabel *labelNamed(const QString &name) const {
        QLabel *label = rootView()->findChild<QLabel *>(name);
        return label && label->isVisible() ? label : nullptr;
    }

    // The dialog's switch of that title.
    static QCheckBox *switchOf(AdvancedSettingsDialog *dialog, const QString &title) {
        for (auto *toggle : dialog->findChildren<QCheckBox *>())
            if (toggle->accessibleName() == title)
                return toggle;
        return nullptr;
    }
    // Picks a log level in the dialog's drop-down, as a user's choice does.
    static void chooseLevel(AdvancedSettingsDialog *dialog, const QString &level) {
        auto *box = dialog->findChild<QComboBox *>("logLevelBox");
        box->setCurrentIndex(box->findData(level));
        Q_EMIT box->activated(box->currentIndex());
    }
    // Types the mixed port, picks "debug" and flips LAN access in the basic tab.
    static void editBasicTab(AdvancedSettingsDialog *dialog, int mixedPort) {
        auto *field = dialog->findChild<QLineEdit *>("mixedPortField");
        field->clear();
        QTest::keyClicks(field, QString::number(mixedPort));
        chooseLevel(dialog, QStringLiteral("debug"));
        switchOf(dialog, QStringLiteral("允许局域网访问"))->click();
    }

    std::unique_ptr<TestKeychain> keychain;
    // Real-time bound on a stand-in process's answer: a broken test's limit, not a pace.
    static constexpr int kProcessBoundMs = 30000;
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
              R"({"enable":true,"listen":"0.0.0.0:1153","ipv6":false,"enhanced-mode":"fake-ip","nameserver":["8.8.8.8","1.1.1.1"],"proxy-server-nameserver":["223.5.5.5","8.8.8.8"]})");
    EXPECT_EQ(saved["tun"].dump(),
              R"({"enable":false,"stack":"system","device":"utun33","auto-route":true,"auto-redirect":true,"auto-detect-interface":true,"dns-hijack":["any:53"],"inet4-route-exclude-address":["1.0.0.0/8","2.0.0.0/7"]})");
    // One confirm, one write, one word about it.
    QStringList messages;
    for (const auto &s : snackbars())
        messages << s.message;
    EXPECT_EQ(messages, QStringList{"高级设置已保存"});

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
        switchOf(dialog, QStringLiteral("启用TUN模式"))->setChecked(tunOn);
        if (tunOn) {
            saveScreenshot(rootView(), QStringLiteral("settings_advanced_tun_gvisor"));
            // The first round's snackbars go first, so the warning is the one on screen.
            drainSnackbars();
        }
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
            ASSERT_TRUE(SnackbarHost::current()->showing());
            EXPECT_EQ(SnackbarHost::current()->showing()->title, "提示");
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
    EXPECT_NE(controller()->mixedPortText.get(), "0") << "the page's value changes only on a confirm that passes";
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_NE(advancedDialog(), nullptr);
    EXPECT_EQ(lastSnackbar()->message, "请输入有效的端口号(1-65535)");
    EXPECT_EQ(configBytes(), before);
}

TEST_F(SettingsPageTest, ACancelledBasicTabLeavesNothingForALaterConfirm) {
    initStore();
    openPage();
    auto settings = controller();
    const QString port = settings->mixedPortText.get();
    const QString level = settings->logLevel.get();
    const bool lan = settings->allowLan.get();
    const QByteArray before = configBytes();
    // Each way of leaving without a confirm: "取消", the close icon, a click beside the dialog.
    const std::vector<std::function<void()>> leaves = {
        [this] { ASSERT_TRUE(clickDialogButton(QStringLiteral("取消"))); },
        [this] { QTest::mouseClick(advancedDialog()->findChild<QAbstractButton *>("advancedClose"), Qt::LeftButton); },
        [this] { clickBarrier(); },
    };
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        ASSERT_TRUE(clickButton(QStringLiteral("设置")));
        AdvancedSettingsDialog *dialog = advancedDialog();
        ASSERT_NE(dialog, nullptr);
        editBasicTab(dialog, freeLoopbackPort());
        leaves[i]();
        settle();
        ASSERT_EQ(openDialogs(), 0) << i;
        EXPECT_EQ(settings->mixedPortText.get(), port) << i;
        EXPECT_EQ(settings->logLevel.get(), level) << i;
        EXPECT_EQ(settings->allowLan.get(), lan) << i;
        EXPECT_EQ(configBytes(), before) << i;
    }

    // A later confirm from the DNS row saves what the page holds, not what was typed and dropped.
    AdvancedSettingsDialog::open(settings, 1);
    settle();
    EXPECT_EQ(advancedDialog()->findChild<QLineEdit *>("mixedPortField")->text(), port);
    EXPECT_EQ(advancedDialog()->findChild<QComboBox *>("logLevelBox")->currentData().toString(), level);
    saveScreenshot(rootView(), QStringLiteral("settings_advanced_after_cancel"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["mixed-port"], port.toInt());
    EXPECT_EQ(savedConfig()["log-level"], level.toStdString());
    EXPECT_EQ(savedConfig()["allow-lan"], lan);
}

TEST_F(SettingsPageTest, AConfirmHandsTheBasicTabToThePageAndSavesIt) {
    initStore();
    openPage();
    AdvancedSettingsDialog::open(controller(), 0);
    settle();
    const bool lan = controller()->allowLan.get();
    const int port = freeLoopbackPort();
    editBasicTab(advancedDialog(), port);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(controller()->mixedPortText.get(), QString::number(port));
    EXPECT_EQ(controller()->logLevel.get(), "debug");
    EXPECT_EQ(savedConfig()["mixed-port"], port);
    EXPECT_EQ(savedConfig()["log-level"], "debug");
    EXPECT_EQ(savedConfig()["allow-lan"], !lan);
}

// The mixed port's occupancy is checked while the dialog is open: a port another program holds,
// or the controller's, keeps the dialog on the basic tab with the refusal, and nothing of that
// confirm reaches the file or the page - not the maps, not the log level, not LAN access. The
// same edits with a free port are saved together, in one write with one snackbar.
TEST_F(SettingsPageTest, ARefusedMixedPortKeepsTheDialogOpenAndSavesNothingOfTheConfirm) {
    initStore();
    openPage();
    auto settings = controller();
    QTcpServer otherProgram;
    ASSERT_TRUE(otherProgram.listen(QHostAddress::LocalHost, 0));
    const int taken = otherProgram.serverPort();
    const int controllerPort =
        AppConfigManager::getInstance().config().externalController.value_or(QString()).section(QLatin1Char(':'), -1).toInt();
    ASSERT_GT(controllerPort, 0);
    const QByteArray before = configBytes();
    const QString port = settings->mixedPortText.get();
    const QString level = settings->logLevel.get();
    const bool lan = settings->allowLan.get();

    AdvancedSettingsDialog::open(settings, 1);
    settle();
    AdvancedSettingsDialog *dialog = advancedDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit *>("nameserverField")->setText(QStringLiteral("8.8.4.4"));
    const int freePort = freeLoopbackPort();
    editBasicTab(dialog, freePort);
    switchOf(dialog, QStringLiteral("启用TUN模式"))->setChecked(true);
    const struct {
        int port;
        QString refusal;
        QString screenshot;
    } rows[] = {
        {taken, QStringLiteral("端口 %1 已被其他程序占用，请换一个端口").arg(taken), "settings_advanced_port_taken"},
        {controllerPort, QStringLiteral("端口 %1 已被控制器使用，请换一个端口").arg(controllerPort),
         "settings_advanced_port_controller"},
    };
    for (const auto &row : rows) {
        auto *field = dialog->findChild<QLineEdit *>("mixedPortField");
        field->clear();
        QTest::keyClicks(field, QString::number(row.port));
        dialog->tabBar()->setCurrentIndex(2);
        // The last refusal's snackbar goes first, so that this one is on screen.
        drainSnackbars();
        SnackbarHost::clearHistory();
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
        ASSERT_TRUE(waitUntil([&] { return !snackbars().empty(); }, kProcessBoundMs, 2, [this] { clock().advance(0); }))
            << row.port;
        drive();
        ASSERT_EQ(advancedDialog(), dialog) << "the dialog stays open: " << row.port;
        EXPECT_EQ(dialog->currentTab(), 0) << "on the mixed port";
        EXPECT_TRUE(field->hasFocus()) << row.port;
        ASSERT_EQ(snackbars().size(), 1u) << row.port;
        EXPECT_EQ(snackbars()[0].title, "错误");
        EXPECT_EQ(snackbars()[0].message, row.refusal);
        EXPECT_EQ(configBytes(), before) << row.port;
        EXPECT_EQ(settings->mixedPortText.get(), port) << row.port;
        EXPECT_EQ(settings->logLevel.get(), level) << row.port;
        EXPECT_EQ(settings->allowLan.get(), lan) << row.port;
        // The dialog keeps every edit of the refused confirm for the next one.
        EXPECT_EQ(field->text(), QString::number(row.port));
        EXPECT_EQ(dialog->findChild<QComboBox *>("logLevelBox")->currentData().toString(), "debug");
        EXPECT_EQ(dialog->findChild<QLineEdit *>("nameserverField")->text(), "8.8.4.4");
        ASSERT_TRUE(SnackbarHost::current()->showing());
        EXPECT_EQ(SnackbarHost::current()->showing()->message, row.refusal);
        saveScreenshot(rootView(), row.screenshot);
    }

    auto *field = dialog->findChild<QLineEdit *>("mixedPortField");
    field->clear();
    QTest::keyClicks(field, QString::number(freePort));
    SnackbarHost::clearHistory();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0 && !snackbars().empty(); }, kProcessBoundMs, 2,
                          [this] { clock().advance(0); }));
    drive();
    const auto saved = savedConfig();
    EXPECT_EQ(saved["mixed-port"], freePort);
    EXPECT_EQ(saved["log-level"], "debug");
    EXPECT_EQ(saved["allow-lan"], !lan);
    EXPECT_EQ(saved["dns"]["nameserver"].dump(), R"(["8.8.4.4"])");
    EXPECT_EQ(saved["tun"]["enable"], true);
    ASSERT_EQ(snackbars().size(), 1u);
    EXPECT_EQ(snackbars()[0].title, "成功");
    EXPECT_EQ(snackbars()[0].message, "高级设置已保存");
}

// Leaving the dialog while its port is still being checked is a cancel: the check's answer
// saves nothing, and "确定" waits for that answer instead of starting a second check.
TEST_F(SettingsPageTest, ADialogLeftWhileItsPortIsCheckedSavesNothing) {
    initStore();
    openPage();
    auto settings = controller();
    const QByteArray before = configBytes();
    const QString port = settings->mixedPortText.get();
    const QString level = settings->logLevel.get();
    const bool lan = settings->allowLan.get();
    AdvancedSettingsDialog::open(settings, 0);
    settle();
    AdvancedSettingsDialog *dialog = advancedDialog();
    ASSERT_NE(dialog, nullptr);
    editBasicTab(dialog, freeLoopbackPort());
    // A port nothing holds, so that its check has to ask the system and takes a turn of the loop.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString freePort = QString::number(probe.serverPort());
    probe.close();
    auto *portField = dialog->findChild<QLineEdit *>("mixedPortField");
    portField->clear();
    QTest::keyClicks(portField, freePort);
    QAbstractButton *confirm = nullptr;
    QAbstractButton *cancel = nullptr;
    for (auto *button : dialog->findChildren<QAbstractButton *>()) {
        if (button->text() == QStringLiteral("确定"))
            confirm = button;
        else if (button->text() == QStringLiteral("取消"))
            cancel = button;
    }
    ASSERT_TRUE(confirm && cancel);
    SnackbarHost::clearHistory();

    // Pressed with no turn of the loop between: the probe of the new port is still out.
    confirm->click();
    ASSERT_EQ(advancedDialog(), dialog) << "the port is checked with the dialog open";
    EXPECT_FALSE(confirm->isEnabled());
    cancel->click();
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_TRUE(snackbars().empty());
    EXPECT_EQ(configBytes(), before);
    EXPECT_EQ(settings->mixedPortText.get(), port);
    EXPECT_EQ(settings->logLevel.get(), level);
    EXPECT_EQ(settings->allowLan.get(), lan);
}

TEST_F(SettingsPageTest, AnAdvancedConfirmKeepsEveryStoredKeyTheDialogHasNoFieldFor) {
    using J = nlohmann::ordered_json;
    initStore();
    AppConfigModel config = AppConfigManager::getInstance().config();
    config.dns = J{{"enable", true},
                   {"listen", "127.0.0.1:1053"},
                   {"ipv6", true},
                   {"enhanced-mode", "redir-host"},
                   {"nameserver", {"9.9.9.9"}},
                   {"proxy-server-nameserver", {"1.1.1.1"}}};
    config.tun = J{{"enable", false},         {"stack", "gvisor"},          {"device", "utun9"},
                   {"auto-route", false},     {"auto-redirect", false},     {"auto-detect-interface", true},
                   {"dns-hijack", {"any:53"}}, {"inet4-route-exclude-address", {"10.0.0.0/8"}}};
    ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
    openPage();
    // A confirm made only to change the log level leaves both maps exactly as stored.
    AdvancedSettingsDialog::open(controller(), 0);
    settle();
    chooseLevel(advancedDialog(), QStringLiteral("error"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["log-level"], "error");
    EXPECT_EQ(savedConfig()["dns"], J(*config.dns));
    EXPECT_EQ(savedConfig()["tun"], J(*config.tun));

    // The dialog's own keys change in their places; the rest stay.
    AdvancedSettingsDialog::open(controller(), 1);
    settle();
    advancedDialog()->findChild<QLineEdit *>("nameserverField")->setText(QStringLiteral("8.8.4.4"));
    switchOf(advancedDialog(), QStringLiteral("自动设置路由"))->setChecked(true);
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["dns"].dump(),
              R"({"enable":true,"listen":"127.0.0.1:1053","ipv6":true,"enhanced-mode":"redir-host","nameserver":["8.8.4.4"],"proxy-server-nameserver":["1.1.1.1"]})");
    EXPECT_EQ(savedConfig()["tun"].dump(),
              R"({"enable":false,"stack":"gvisor","device":"utun9","auto-route":true,"auto-redirect":false,"auto-detect-interface":true,"dns-hijack":["any:53"],"inet4-route-exclude-address":["10.0.0.0/8"]})");

    // Without stored maps the dialog's keys go over the defaults, "listen" included.
    config = AppConfigManager::getInstance().config();
    config.dns.reset();
    config.tun.reset();
    ASSERT_TRUE(finish(AppConfigManager::getInstance().updateConfig(config)));
    AdvancedSettingsDialog::open(controller(), 1);
    settle();
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(savedConfig()["dns"]["listen"], "0.0.0.0:1153");
    EXPECT_EQ(savedConfig()["dns"]["proxy-server-nameserver"], AppConfigModel::defaultDns()["proxy-server-nameserver"]);
    EXPECT_EQ(savedConfig()["tun"]["device"], "utun33");
    EXPECT_EQ(savedConfig()["tun"]["dns-hijack"], J({"any:53"}));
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

// The field is "IPv4路由排除地址" and is stored under "inet4-route-exclude-address": an IPv6 range
// is refused like any other piece that is no IPv4 range.
TEST_F(SettingsPageTest, RouteExclusionsAreIpv4Subnets) {
    struct Case {
        QString piece;
        bool accepted;
    };
    const Case cases[] = {
        {"1.0.0.0/8", true},        {"192.168.1.0/24", true},  {"10.1.2.3/32", true},    {"0.0.0.0/0", true},
        {"fd00::/8", false},        {"::/0", false},           {"2001:db8::1/128", false}, {"::ffff:1.2.3.4/128", false},
        {"1.0.0.0", false},         {"1.0.0.0/33", false},     {"10/8", false},           {"10.0.0.0/255.0.0.0", false},
        {"01.0.0.0/8", false},      {"1.0.0.0/08", false},     {"fe80::1%en0/64", false}, {"example.com/8", false},
        {"1.0.0.0/8\n- x", false}, {"256.0.0.0/8", false},    {"1.2.3.4.5/8", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AdvancedSettingsDialog::isIpv4Subnet(c.piece), c.accepted) << c.piece.toStdString();

    initStore();
    openPage();
    const QByteArray before = configBytes();
    AdvancedSettingsDialog::open(controller(), 0);
    settle();
    struct Refusal {
        QString text;
        QString piece;
        QString screenshot;
    };
    const Refusal refusals[] = {{"10.0.0.0/8, 192.168/16 ,fd00::/8", "192.168/16", "settings_advanced_bad_route"},
                                {"10.0.0.0/8, fd00::/8", "fd00::/8", "settings_advanced_ipv6_route"}};
    for (const Refusal &r : refusals) {
        advancedDialog()->findChild<QLineEdit *>("routeExcludeField")->setText(r.text);
        // The last refusal's snackbar goes first, so that this one is on screen.
        drainSnackbars();
        ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
        drive();
        ASSERT_NE(advancedDialog(), nullptr) << "the dialog stays open: " << r.text.toStdString();
        EXPECT_EQ(advancedDialog()->currentTab(), 2) << "on the field at fault";
        EXPECT_EQ(lastSnackbar()->title, "错误");
        EXPECT_EQ(lastSnackbar()->message, "无效的路由排除地址: " + r.piece);
        EXPECT_EQ(configBytes(), before);
        ASSERT_TRUE(SnackbarHost::current()->showing());
        EXPECT_EQ(SnackbarHost::current()->showing()->message, lastSnackbar()->message);
        saveScreenshot(rootView(), r.screenshot);
    }

    advancedDialog()->findChild<QLineEdit *>("routeExcludeField")->setText(QStringLiteral("10.0.0.0/8, 172.16.0.0/12"));
    ASSERT_TRUE(clickDialogButton(QStringLiteral("确定")));
    drive();
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(savedConfig()["tun"]["inet4-route-exclude-address"].dump(), R"(["10.0.0.0/8","172.16.0.0/12"])");
}

// The dialog's switches show their state by the thumb's place, not by colour alone.
TEST_F(SettingsPageTest, TheDialogSwitchesShowTheirStateByTheThumb) {
    initStore();
    openPage();
    AdvancedSettingsDialog::open(controller(), 2);
    settle();
    QCheckBox *toggle = switchOf(advancedDialog(), QStringLiteral("自动设置路由"));
    ASSERT_NE(toggle, nullptr);
    // Grey, the off thumb's colour: left of the middle when off, right of it when on.
    auto thumbSide = [&](bool on) {
        toggle->setChecked(on);
        const QImage image = toggle->grab().toImage();
        const int y = image.height() / 2;
        int left = 0;
        int right = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const bool thumb = on ? (c.blue() > 200 && c.red() < 60 && c.alpha() > 240)
                                  : (c.red() > 240 && c.green() > 240 && c.blue() > 240 && c.alpha() > 240);
            (x < image.width() / 2 ? left : right) += thumb ? 1 : 0;
        }
        return std::make_pair(left, right);
    };
    const auto off = thumbSide(false);
    EXPECT_GT(off.first, off.second);
    const auto on = thumbSide(true);
    EXPECT_GT(on.second, on.first);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle->isChecked()) << "the whole switch takes the click";
    // TUN off above, auto-route off and interface detection on below it.
    for (auto *scroll : advancedDialog()->findChildren<QScrollArea *>())
        if (scroll->isVisible())
            scroll->ensureWidgetVisible(toggle, 0, 120);
    settle();
    saveScreenshot(rootView(), QStringLiteral("settings_advanced_tun_switches"));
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
