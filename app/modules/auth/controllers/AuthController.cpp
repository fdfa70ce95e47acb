#include "modules/auth/controllers/AuthController.h"

#include "desktop/WebLink.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "foundation/LogExcerpt.h"
#include "network/ApiService.h"
#include "network/HttpException.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "widgets/AppDialogs.h"

#include <QDesktopServices>

#include <stdexcept>

namespace {

constexpr int kMinPasswordLength = 6;

void info(const QString &message) {
    AppLogger::getInstance().infoLog(message, LogType::app);
}

void error(const QString &message, std::exception_ptr failure) {
    AppLogger::getInstance().errorLog(message, LogType::app, errorText(failure));
}

SharedPreferencesUtil &prefs() {
    return SharedPreferencesUtil::instance();
}

// The service's own words for a refusal; one text of the page for every other failure, a
// network failure included.
QString failureText(std::exception_ptr failure, const QString &otherwise) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpException &refusal) {
        return refusal.message();
    } catch (...) {
        return otherwise;
    }
}

// Shown without holding up the caller: the page's busy flag clears while the dialog is open.
void showErrorDialog(QString message) {
    QString title = QStringLiteral("错误");
    auto dialog = AppDialogs::showError(std::move(message), std::move(title));
    Q_UNUSED(dialog);
}

// A sign-in answer that carries no token signs nobody in.
class MissingToken : public std::runtime_error {
public:
    MissingToken() : std::runtime_error("登录响应中没有 token") {}
};

} // namespace

void AuthController::onInit() {
    startDetached(QStringLiteral("自动填充登录信息"), [self = shared_from_this()]() -> QCoro::Task<void> {
        co_await initRememberMe(self);
    });
}

QString AuthController::validateAccount(const QString &text) {
    return text.isEmpty() ? QStringLiteral("请输入用户名") : QString();
}

QString AuthController::validateLoginPassword(const QString &text) {
    return text.isEmpty() ? QStringLiteral("请输入密码") : QString();
}

// The length counts what is sent: the trimmed text, so trailing spaces do not make a short
// password long enough.
QString AuthController::validateRegisterPassword(const QString &text) {
    if (text.isEmpty())
        return QStringLiteral("请输入密码");
    if (text.trimmed().size() < kMinPasswordLength)
        return QStringLiteral("密码长度不能少于6位");
    return {};
}

QString AuthController::validateConfirmPassword(const QString &text, const QString &password) {
    if (text.isEmpty())
        return QStringLiteral("请确认密码");
    if (text != password)
        return QStringLiteral("两次输入的密码不一致");
    return {};
}

bool AuthController::loginFormValid() const {
    if (loginFormKey)
        return loginFormKey();
    return validateAccount(loginEmail.get()).isEmpty() && validateLoginPassword(loginPassword.get()).isEmpty();
}

bool AuthController::registerFormValid() const {
    if (registerFormKey)
        return registerFormKey();
    return validateAccount(registerEmail.get()).isEmpty() &&
           validateRegisterPassword(registerPassword.get()).isEmpty() &&
           validateConfirmPassword(registerConfirmPassword.get(), registerPassword.get()).isEmpty();
}

QCoro::Task<void> AuthController::initRememberMe(std::shared_ptr<AuthController> self) {
    co_await prefs().init();
    const std::optional<bool> remember = co_await prefs().getBool(SharedPreferencesUtil::kRememberMe);
    if (!remember.value_or(false))
        co_return;
    const std::optional<QString> email = co_await prefs().getString(SharedPreferencesUtil::kEmail);
    if (!email || email->isEmpty())
        co_return;
    self->loginEmail.set(*email);
    const std::optional<QString> password = co_await prefs().getString(SharedPreferencesUtil::kUserPassword);
    if (password && !password->isEmpty())
        self->loginPassword.set(*password);
    self->rememberMe.set(true);
    // An account in a log line is cut as any value from a file is: a remembered one of a million
    // characters made a log line of a megabyte, and the sign-in's lines name it again.
    info(QStringLiteral("自动填充登录信息: ") + logExcerpt(*email));
}

QCoro::Task<void> AuthController::saveLoginInfo() {
    co_await prefs().setBool(SharedPreferencesUtil::kRememberMe, rememberMe.get());
    if (rememberMe.get()) {
        const QString email = loginEmail.get().trimmed();
        const QString password = loginPassword.get().trimmed();
        co_await prefs().setString(SharedPreferencesUtil::kEmail, email);
        co_await prefs().setString(SharedPreferencesUtil::kUserPassword, password);
        info(QStringLiteral("已保存登录信息: ") + logExcerpt(email));
    } else {
        co_await prefs().remove(SharedPreferencesUtil::kEmail);
        co_await prefs().remove(SharedPreferencesUtil::kUserPassword);
        info(QStringLiteral("已清除之前保存的登录信息"));
    }
}

void AuthController::login() {
    if (isLoginLoading.get() || !loginFormValid())
        return;
    isLoginLoading.set(true);
    // Held by the sign-in itself: a success replaces every page (and with them this controller's
    // owner) before the busy flag is cleared.
    startDetached(QStringLiteral("登录"), [self = shared_from_this()]() -> QCoro::Task<void> {
        co_await signIn(self);
    });
}

QCoro::Task<void> AuthController::signIn(std::shared_ptr<AuthController> self) {
    std::exception_ptr failure;
    try {
        co_await self->saveLoginInfo();
        QString email = self->loginEmail.get().trimmed();
        QString password = self->loginPassword.get().trimmed();
        info(QStringLiteral("尝试登录: ") + logExcerpt(email));
        const LoginModel login = co_await ApiService::instance().login(std::move(email), std::move(password));
        if (!login.token || login.token->isEmpty()) {
            // Nothing could be fetched or shown with it; do not keep a record that says otherwise.
            AppConfigManager::getInstance().clearLoginInfo();
            throw MissingToken();
        }
        const QString accountEmail = login.user && login.user->email ? *login.user->email : QStringLiteral("null");
        info(QStringLiteral("登录成功: ") + logExcerpt(accountEmail));
        try {
            co_await ApiService::instance().fetchNodes();
            info(QStringLiteral("成功获取并缓存节点列表"));
        } catch (...) {
            error(QStringLiteral("获取节点列表失败，但不影响登录流程"), std::current_exception());
        }
        if (Navigator *navigator = Navigator::current())
            navigator->replaceAll(QStringLiteral("/home"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        error(QStringLiteral("登录失败"), failure);
        showErrorDialog(failureText(failure, QStringLiteral("请求失败")));
    }
    self->isLoginLoading.set(false);
}

void AuthController::registerAccount() {
    if (isRegisterLoading.get() || !registerFormValid())
        return;
    isRegisterLoading.set(true);
    startDetached(QStringLiteral("注册"), [self = shared_from_this()]() -> QCoro::Task<void> {
        co_await signUp(self);
    });
}

QCoro::Task<void> AuthController::signUp(std::shared_ptr<AuthController> self) {
    std::exception_ptr failure;
    try {
        const QString email = self->registerEmail.get().trimmed();
        QString password = self->registerPassword.get().trimmed();
        QString name = email.section(QLatin1Char('@'), 0, 0);
        info(QStringLiteral("尝试注册: ") + logExcerpt(email));
        QString account = email;
        const bool registered =
            co_await ApiService::instance().registerUser(std::move(account), std::move(password), std::move(name));
        if (registered) {
            info(QStringLiteral("注册成功: ") + logExcerpt(email));
            const auto leave = [] {
                if (Navigator *navigator = Navigator::current())
                    navigator->pop();
            };
            std::function<void()> toLogin = [self, email, leave] {
                leave();
                self->loginEmail.set(email);
            };
            auto confirmation = AppDialogs::showConfirmation(
                QStringLiteral("取消"), QStringLiteral("去登录"), QStringLiteral("您的账号已注册成功，请登录"), leave,
                std::move(toLogin), QStringLiteral("成功"));
            co_await std::move(confirmation);
        } else {
            showErrorDialog(QStringLiteral("注册失败，请稍后再试"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        error(QStringLiteral("注册失败"), failure);
        showErrorDialog(failureText(failure, QStringLiteral("注册失败，请稍后再试")));
    }
    self->isRegisterLoading.set(false);
}

void AuthController::forgotPassword() {
    if (_fetchingResetLink)
        return;
    startDetached(QStringLiteral("打开重置密码链接"), [self = shared_from_this()]() -> QCoro::Task<void> {
        co_await openResetLink(self);
    });
}

QCoro::Task<void> AuthController::openResetLink(std::shared_ptr<AuthController> self) {
    // The welcome page loads the system configuration; after a start without the service it is
    // missing, so it is asked for here, where the link is wanted.
    if (!AppConfigManager::getInstance().getSysConfig()) {
        self->_fetchingResetLink = true;
        try {
            co_await ApiService::instance().fetchSysConfig();
        } catch (...) {
            // Logged by the API; the user is told below that there is no link.
        }
        self->_fetchingResetLink = false;
    }
    const std::optional<SysConfigModel> config = AppConfigManager::getInstance().getSysConfig();
    const QString link = config && config->user_reset ? *config->user_reset : QString();
    if (link.isEmpty()) {
        showErrorDialog(QStringLiteral("无法获取重置密码链接，请联系客服"));
        co_return;
    }
    info(QStringLiteral("打开重置密码链接: ") + link);
    try {
        const std::optional<QUrl> url = WebLink::parse(link);
        if (!url || !QDesktopServices::openUrl(*url))
            showErrorDialog(QStringLiteral("无法打开重置密码页面"));
    } catch (...) {
        error(QStringLiteral("打开重置密码链接失败"), std::current_exception());
        showErrorDialog(QStringLiteral("打开重置密码页面失败，请稍后再试"));
    }
}
