#pragma once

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

// The settings page's tests are split by behaviour over several files; they share this fixture.
inline const QString kRoute = QStringLiteral("/settings-under-test");
inline const QString kLogin = QStringLiteral("/login");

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
