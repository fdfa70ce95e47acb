#include "modules/welcome/controllers/WelcomeController.h"

#include "desktop/WebLink.h"
#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "network/ApiService.h"
#include "network/ErrorHandlerService.h"
#include "network/HttpException.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "widgets/AppDialogs.h"
#include "widgets/DialogHost.h"

#include <QStringList>

namespace {

void info(const QString &message) {
    AppLogger::getInstance().infoLog(message, LogType::app);
}

void error(const QString &message, std::exception_ptr failure) {
    AppLogger::getInstance().errorLog(message, LogType::app, errorText(failure));
}

QString signedIn(bool loggedIn) {
    return loggedIn ? QStringLiteral("已登录") : QStringLiteral("未登录");
}

// What the user is told when a start-up step failed: the service's own words for a refusal,
// else one text for everything else (a network failure included).
QString initFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpException &refusal) {
        return refusal.message();
    } catch (...) {
        return QStringLiteral("初始化失败，请重试");
    }
}

std::optional<QString> nonEmpty(const std::optional<QString> &text) {
    if (text && !text->isEmpty())
        return text;
    return std::nullopt;
}

void navigateTo(const QString &route) {
    if (Navigator *navigator = Navigator::current())
        navigator->replaceAll(route);
}

} // namespace

WelcomeController::WelcomeController(std::unique_ptr<PortProbe> probe, std::unique_ptr<PortStore> store)
    : _probe(std::move(probe)), _store(std::move(store)) {}

void WelcomeController::onInit() {
    // The sequence outlives the page: steps 5 and 6 run after "/welcome" was replaced and the
    // container let go of the controller, so the sequence keeps its own reference.
    startDetached(QStringLiteral("启动流程"), [self = shared_from_this()]() -> QCoro::Task<void> {
        co_await run(self);
    });
}

QCoro::Task<void> WelcomeController::run(std::shared_ptr<WelcomeController> self) {
    while (true) {
        std::exception_ptr failure;
        try {
            co_await self->initializeSteps();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        error(QStringLiteral("初始化失败"), failure);
        // The page has no other input: however this dialog closes (its button, a click beside
        // it, Escape), the sequence starts again, so nobody is left on a spinner.
        QString message = initFailureText(failure);
        QString title = QStringLiteral("初始化失败");
        if (!DialogHost::current()) {
            // Nobody could be asked; trying again at once would only fail again, for ever.
            co_return;
        }
        auto dialog = AppDialogs::showError(std::move(message), std::move(title));
        co_await std::move(dialog);
        if (self->isClosed())
            co_return;
    }
}

QCoro::Task<void> WelcomeController::pause() {
    co_await Clock::instance().sleep(kPauseMs);
}

QCoro::Task<void> WelcomeController::initializeSteps() {
    statusText.set(QStringLiteral("正在检测可用端口..."));
    co_await detectAndSetupPorts();
    co_await pause();

    statusText.set(QStringLiteral("正在连接服务器..."));
    co_await ApiService::instance().initialize();
    co_await pause();

    statusText.set(QStringLiteral("正在检查更新..."));
    co_await checkUpdate();
    co_await pause();

    statusText.set(QStringLiteral("正在验证登录状态..."));
    co_await checkLoginStatus();

    statusText.set(QStringLiteral("正在获取配置信息..."));
    const bool configured = co_await fetchSysConfig();
    if (!configured)
        co_return;
    co_await pause();

    if (isLoggedIn.get()) {
        statusText.set(QStringLiteral("正在获取节点列表..."));
        co_await fetchNodes();
        co_await pause();
    } else {
        info(QStringLiteral("用户未登录，跳过需要认证的API调用"));
    }
}

QCoro::Task<void> WelcomeController::detectAndSetupPorts() {
    PortSelection selection(*_probe, *_store);
    co_await selection.run(portRetryCount);
}

bool WelcomeController::isVersionNewer(const QString &remote, const QString &current) {
    try {
        const auto parts = [](QString version) {
            if (version.startsWith(QLatin1Char('v')))
                version.remove(0, 1);
            QStringList split = version.split(QLatin1Char('.'));
            while (split.size() < 3)
                split << QStringLiteral("0");
            return split;
        };
        const QStringList theirs = parts(remote);
        const QStringList ours = parts(current);
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            qlonglong a = theirs[i].toLongLong(&ok);
            if (!ok)
                a = 0;
            qlonglong b = ours[i].toLongLong(&ok);
            if (!ok)
                b = 0;
            if (a != b)
                return a > b;
        }
        return false;
    } catch (...) {
        error(QStringLiteral("版本比较出错，使用字符串比较"), std::current_exception());
        return remote != current;
    }
}

QCoro::Task<void> WelcomeController::checkUpdate() {
    try {
        const UpdateVersionModel version = co_await ApiService::instance().fetchUpdateVersion();
        if (!version.appversion || !isVersionNewer(*version.appversion, ApiService::kAppVersion))
            co_return;
        // An empty link is no link: the other one is used, and without any there is no dialog.
        const std::optional<QString> link = nonEmpty(version.appdownload) ? version.appdownload
                                                                          : nonEmpty(version.appdown);
        if (!link)
            co_return;

        bool updateChosen = false;
        const bool forced = version.versionupdate && *version.versionupdate == 1;
        QString notes = version.appmsg.value_or(QStringLiteral("优化用户体验和修复已知问题"));
        QString shownVersion = *version.appversion;
        auto dialog = AppDialogs::showUpdateDialog(forced, [&updateChosen] { updateChosen = true; }, std::move(notes),
                                                   std::move(shownVersion));
        co_await std::move(dialog);
        // Opened once the dialog has closed, and awaited here: a link that cannot be opened is
        // reported before the sequence moves on and replaces the page.
        if (updateChosen && !WebLink::open(*link)) {
            QString message = QStringLiteral("无法打开链接: ") + *link;
            QString title = QStringLiteral("打开失败");
            auto failure = AppDialogs::showError(std::move(message), std::move(title));
            co_await std::move(failure);
        }
    } catch (...) {
        AppLogger::getInstance().debugLog(
            QStringLiteral("更新检查失败，静默跳过: ") + errorText(std::current_exception()), LogType::app);
    }
}

QCoro::Task<void> WelcomeController::checkLoginStatus() {
    SharedPreferencesUtil &prefs = SharedPreferencesUtil::instance();
    co_await prefs.init();

    AppConfigManager &store = AppConfigManager::getInstance();
    const bool held = store.isLoggedIn();
    info(QStringLiteral("AppConfigManager中的登录状态: ") + signedIn(held));

    bool loggedIn = held;
    if (!held) {
        const bool saved = co_await ApiService::instance().isLoggedIn();
        info(QStringLiteral("本地存储中的登录状态: ") + signedIn(saved));
        if (saved) {
            const std::optional<QString> token = co_await prefs.getString(SharedPreferencesUtil::kToken);
            if (token && !token->isEmpty()) {
                LoginModel login;
                login.token = token;
                store.setLoginInfo(std::move(login));
                info(QStringLiteral("已将token同步到AppConfigManager"));
            }
        }
        loggedIn = saved;
    }
    isLoggedIn.set(loggedIn);
    info(QStringLiteral("最终登录状态: ") + signedIn(loggedIn));

    co_await pause();

    if (loggedIn) {
        info(QStringLiteral("用户已登录，跳转到主页"));
        navigateTo(QStringLiteral("/home"));
    } else {
        info(QStringLiteral("用户未登录，跳转到登录页面"));
        navigateTo(QStringLiteral("/login"));
    }
}

QCoro::Task<bool> WelcomeController::fetchSysConfig() {
    AppConfigManager &store = AppConfigManager::getInstance();
    info(QStringLiteral("获取系统配置前，AppConfigManager初始化状态: ") +
         (store.initialized() ? QStringLiteral("true") : QStringLiteral("false")));
    try {
        co_await ApiService::instance().fetchSysConfig();
        info(QStringLiteral("系统配置已保存到AppConfigManager: ") +
             (store.getSysConfig() ? QStringLiteral("是") : QStringLiteral("否")));
        co_return true;
    } catch (...) {
        const auto failure = std::current_exception();
        error(QStringLiteral("获取系统配置失败"), failure);
        ErrorHandlerService::instance().handleHttpError(failure);
        co_return false;
    }
}

QCoro::Task<void> WelcomeController::fetchNodes() {
    try {
        const QList<NodeModel> nodes = co_await ApiService::instance().fetchNodes();
        info(QStringLiteral("成功获取节点列表: %1个节点").arg(nodes.size()));
    } catch (...) {
        error(QStringLiteral("获取节点列表失败"), std::current_exception());
    }
}
