#pragma once

#include "modules/auth/controllers/AuthController.h"
#include "modules/auth/views/LoginView.h"
#include "modules/auth/views/RegisterView.h"
#include "support/EventWait.h"

#include "foundation/OutsideText.h"
#include "models/SysConfigModel.h"
#include "network/ApiService.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/AccessibilityTree.h"
#include "support/LogInspection.h"
#include "support/PageServiceFixture.h"
#include "widgets/CustomTextField.h"

#include <QCheckBox>
#include <QLabel>
#include <QTest>

#include <gmock/gmock.h>

#include <optional>

inline const QString kLoginPath = QStringLiteral("/api/client/v3/login");
inline const QString kRegisterPath = QStringLiteral("/api/client/v2/register");
inline const QString kNodesPath = QStringLiteral("/api/client/v4/nodes");

inline SharedPreferencesUtil &prefs() {
    return SharedPreferencesUtil::instance();
}

inline std::optional<QString> stored(const QString &key) {
    return waitForTask(prefs().getString(key));
}

inline nlohmann::ordered_json body(const nlohmann::ordered_json &request) {
    return nlohmann::ordered_json::parse(request["body"].get<std::string>());
}

// The sign-in and registration pages against the service stand-in; their tests are split by
// behaviour over several files.
class AuthTest : public PageServiceFixture {
protected:
    void SetUp() override {
        PageServiceFixture::SetUp();
        waitForTask(ApiService::instance().initialize());
    }

    LoginView *openLogin() {
        startShell(QStringLiteral("/login"));
        settle();
        // Held here too: a sign-in that succeeds replaces the pages and the container lets go of it.
        auth = DependencyContainer::instance().find<AuthController>();
        return loginView();
    }
    LoginView *loginView() const { return qobject_cast<LoginView *>(navigator().currentView()); }
    RegisterView *registerView() const { return qobject_cast<RegisterView *>(navigator().currentView()); }
    std::shared_ptr<AuthController> controller() { return auth; }

    static void type(CustomTextField *field, const QString &text) {
        field->lineEdit()->clear();
        QTest::keyClicks(field->lineEdit(), text);
    }
    void signInWith(const QString &account, const QString &password, bool remember) {
        LoginView *view = loginView();
        ASSERT_NE(view, nullptr);
        type(view->accountField(), account);
        type(view->passwordField(), password);
        view->rememberBox()->setChecked(remember);
        ASSERT_TRUE(clickButton(QStringLiteral("登录")));
    }
    // The sign-in page's request has been answered and handled.
    bool signInSettled() {
        return runUntil([&] { return !controller()->isLoginLoading.get(); });
    }
    RegisterView *openRegister() {
        openLogin();
        EXPECT_TRUE(clickButton(QStringLiteral("注册")));
        return registerView();
    }
    void registerWith(const QString &account, const QString &password, const QString &confirm) {
        RegisterView *view = registerView();
        ASSERT_NE(view, nullptr);
        type(view->accountField(), account);
        type(view->passwordField(), password);
        type(view->confirmField(), confirm);
        ASSERT_TRUE(clickButton(QStringLiteral("注册")));
    }
    bool registrationSettled() {
        return runUntil([&] { return !controller()->isRegisterLoading.get() || openDialogs() > 0; });
    }
    std::shared_ptr<AuthController> auth;

    void allServersDown() {
        for (int instance = 0; instance < standin.urls().size(); ++instance)
            standin.down(instance);
    }
};
