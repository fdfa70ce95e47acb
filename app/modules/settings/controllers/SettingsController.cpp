#include "modules/settings/controllers/SettingsController.h"

#include "desktop/proxy/PortUtils.h"
#include "engine/manager/ClashManager.h"
#include "foundation/AppLogger.h"
#include "foundation/CommandRunner.h"
#include "foundation/Completer.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "foundation/PathManager.h"
#include "foundation/SystemTools.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/settings/widgets/SettingsDialogs.h"
#include "modules/settings/widgets/SettingsSections.h"
#include "network/ApiService.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"
#include "foundation/ShutdownFlag.h"
#include "widgets/SnackbarHost.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>

namespace {

AppLogger &log() {
    return AppLogger::getInstance();
}

QString text(const std::optional<std::int64_t> &port, const char *fallback) {
    return port ? QString::number(*port) : QString::fromLatin1(fallback);
}

// The stored map (the defaults when none is stored) with the keys of changes put over it; keys
// keep their place, new ones go last.
nlohmann::ordered_json mergedInto(const std::optional<nlohmann::ordered_json> &stored, nlohmann::ordered_json defaults,
                                  const nlohmann::ordered_json &changes) {
    nlohmann::ordered_json merged = stored && stored->is_object() ? *stored : std::move(defaults);
    if (changes.is_object()) {
        for (const auto &[key, value] : changes.items())
            merged[key] = value;
    }
    return merged;
}

// Whether a password dialog's work is still wanted once an answer came back: not after the
// dialog closed (取消, a click outside) or while the client quits.
bool stillWanted(const std::weak_ptr<SettingsDialogs::PasswordForm> &weakForm) {
    const auto form = weakForm.lock();
    return form && form->isOpen() && !ShutdownFlag::isSet();
}

const QString kSudoRefusedMessage = QStringLiteral("管理员密码不正确，请输入本机管理员（sudo）密码");

// Signing out waits at most this long for the proxy to come down before it goes on.
constexpr qint64 kStopWaitMs = 30000;

// Resumes once the dashboard shows the proxy stopped, or after the bound.
QCoro::Task<void> waitUntilStopped(std::shared_ptr<DashboardController> dashboard) {
    Completer<> stopped;
    auto check = [dashboard, stopped]() mutable {
        if (!dashboard->isStopping.get() && !dashboard->isProxyRunning.get())
            stopped.complete();
    };
    QObject guard;
    dashboard->isStopping.subscribe(&guard, check);
    dashboard->isProxyRunning.subscribe(&guard, check);
    auto bound = Clock::instance().schedule(kStopWaitMs, false, [stopped]() mutable { stopped.complete(); });
    check();
    co_await stopped;
}

// "成功" after a save: a running proxy keeps the ports it was started with (the system proxy
// points there), so the user is told the values wait for the next start.
void showSaved(const QString &whenStopped) {
    const bool running = ClashManager::getInstance().heldListenerPorts().has_value();
    SnackbarHost::show(QStringLiteral("成功"), running ? QStringLiteral("设置已保存，将在下次启动代理时生效") : whenStopped);
}

} // namespace

SettingsController::SettingsController() = default;

SettingsController::~SettingsController() = default;

void SettingsController::onInit() {
    // After the first frame: the page shows its initial values at once and fills in as the
    // three loads finish.
    QPointer<SettingsController> self(this);
    _initialLoad = Clock::instance().schedule(0, false, [self] {
        if (!self)
            return;
        startDetached(QStringLiteral("加载设置"), [self]() -> QCoro::Task<void> {
            if (self)
                co_await self->loadSettings();
        });
        startDetached(QStringLiteral("检查密码状态"), [self]() -> QCoro::Task<void> {
            if (self)
                co_await self->checkPasswordStatus();
        });
        self->updateProxyAddresses();
    });
}

void SettingsController::onClose() {
    if (_initialLoad)
        _initialLoad->cancel();
}

std::optional<int> SettingsController::parsePort(const QString &text) {
    static const QRegularExpression decimal(QStringLiteral("^\\s*\\+?([0-9]{1,5})\\s*$"));
    const auto match = decimal.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int port = match.captured(1).toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// Why the mixed port may not be saved, or nothing. The core binds only the mixed port: one that
// another program holds would fail the next start, or worse, be reported as the proxy while
// another program answers on it. An unchanged port and the one the running core holds need no
// probe.
QCoro::Task<std::optional<QString>> SettingsController::mixedPortRefusal(int port) {
    const AppConfigModel settings = AppConfigManager::getInstance().config();
    if (settings.mixedPort == port)
        co_return std::nullopt;
    const QString controller = settings.externalController.value_or(QString());
    if (!controller.isEmpty() && controller.section(QLatin1Char(':'), -1).toInt() == port)
        co_return QStringLiteral("端口 %1 已被控制器使用，请换一个端口").arg(port);
    const auto held = ClashManager::getInstance().heldListenerPorts();
    if (held && held->mixed == port)
        co_return std::nullopt;
    const bool occupied = co_await PortUtils::getInstance().isPortOccupied(port);
    if (occupied)
        co_return QStringLiteral("端口 %1 已被其他程序占用，请换一个端口").arg(port);
    co_return std::nullopt;
}

QStringList SettingsController::fallbackNameservers() {
    QStringList resolvers;
    const nlohmann::ordered_json dns = AppConfigModel::defaultDns();
    for (const auto &entry : dns["nameserver"])
        resolvers << QString::fromStdString(entry.get<std::string>());
    return resolvers;
}

QString SettingsController::fallbackNameserverText() {
    return fallbackNameservers().join(QLatin1Char(','));
}

QStringList SettingsController::defaultRouteExcludes() {
    QStringList ranges;
    for (const auto &entry : AppConfigModel::defaultRouteExcludeAddresses())
        ranges << QString::fromStdString(entry.get<std::string>());
    return ranges;
}

QCoro::Task<void> SettingsController::loadSettings() {
    log().info(QStringLiteral("开始加载设置"));
    QPointer<SettingsController> self(this);
    // The rest runs on the next loop turn, like a microtask.
    co_await Clock::instance().sleep(0);
    if (!self)
        co_return;
    try {
        AppConfigManager &store = AppConfigManager::getInstance();
        if (!store.initialized()) {
            log().warning(QStringLiteral("应用配置管理器未初始化，使用默认设置"));
            co_return;
        }
        const AppConfigModel &config = store.config();
        mixedPortText.set(text(config.mixedPort, "7892"));
        httpPortText.set(text(config.port, "7890"));
        socksPortText.set(text(config.socksPort, "7891"));
        logLevel.set(config.logLevel.value_or(QStringLiteral("info")));
        allowLan.set(config.allowLan.value_or(true));
        log().info(QStringLiteral("设置加载完成"));
    } catch (...) {
        log().error(QStringLiteral("加载设置失败"), errorText(std::current_exception()));
    }
}

QCoro::Task<void> SettingsController::checkPasswordStatus() {
    QPointer<SettingsController> self(this);
    try {
        auto checking = PasswordManager::getInstance().hasPassword();
        const bool stored = co_await std::move(checking);
        if (!self)
            co_return;
        passwordSessionOnly.set(stored && PasswordManager::getInstance().sessionOnly());
        hasPassword.set(stored);
        log().info(QStringLiteral("密码状态检查完成：") + (stored ? QStringLiteral("已设置") : QStringLiteral("未设置")));
    } catch (...) {
        log().error(QStringLiteral("检查密码状态失败"), errorText(std::current_exception()));
        if (self)
            hasPassword.set(false);
    }
}

void SettingsController::updateProxyAddresses() {
    AppConfigManager &store = AppConfigManager::getInstance();
    if (!store.initialized()) {
        log().info(QStringLiteral("AppConfigManager未初始化，无法更新代理地址"));
        return;
    }
    const AppConfigModel &config = store.config();
    const QString http = QStringLiteral("http 127.0.0.1:");
    const QString socks = QStringLiteral("socks 127.0.0.1:");
    QStringList entries;
    if (config.mixedPort) {
        entries << http + QString::number(*config.mixedPort) << socks + QString::number(*config.mixedPort);
    } else {
        if (config.port)
            entries << http + QString::number(*config.port);
        if (config.socksPort)
            entries << socks + QString::number(*config.socksPort);
    }
    proxyAddresses.set(entries);
    log().info(QStringLiteral("已更新代理地址列表: ") + QString::number(entries.size()) + QStringLiteral("个地址"));
}

std::optional<AppConfigManager::PartialConfig> SettingsController::pageValues() const {
    const auto mixed = parsePort(mixedPortText.get());
    const auto http = parsePort(httpPortText.get());
    const auto socks = parsePort(socksPortText.get());
    if (!mixed || !http || !socks)
        return std::nullopt;
    AppConfigManager::PartialConfig changes;
    changes.mixedPort = *mixed;
    changes.port = *http;
    changes.socksPort = *socks;
    changes.logLevel = logLevel.get();
    changes.allowLan = allowLan.get();
    return changes;
}

QCoro::Task<void> SettingsController::saveSettings() {
    std::optional<AppConfigManager::PartialConfig> changes = pageValues();
    if (!changes) {
        SnackbarHost::show(QStringLiteral("错误"), kPortMessage);
        co_return;
    }
    try {
        QPointer<SettingsController> self(this);
        const int mixed = static_cast<int>(*changes->mixedPort);
        const std::optional<QString> refusal = co_await mixedPortRefusal(mixed);
        if (refusal) {
            SnackbarHost::show(QStringLiteral("错误"), *refusal);
            co_return;
        }
        // The page may have gone while the port was probed.
        if (!self)
            co_return;
        auto saving = AppConfigManager::getInstance().updatePartialConfig(std::move(*changes));
        const bool saved = co_await std::move(saving);
        // The address card shows the ports the file now holds; its copy buttons hand out no old one.
        if (saved && self)
            updateProxyAddresses();
        if (saved)
            showSaved(QStringLiteral("设置已保存"));
        else
            SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("保存设置失败"));
    } catch (...) {
        log().error(QStringLiteral("保存设置失败"), errorText(std::current_exception()));
        SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("保存设置时发生错误"));
    }
}

QCoro::Task<void> SettingsController::updateAdvancedConfig(nlohmann::ordered_json dns, nlohmann::ordered_json tun) {
    AppConfigManager &store = AppConfigManager::getInstance();
    if (!store.initialized()) {
        SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("配置管理器未初始化"));
        co_return;
    }
    std::optional<AppConfigManager::PartialConfig> changes = pageValues();
    if (!changes) {
        SnackbarHost::show(QStringLiteral("错误"), kPortMessage);
        co_return;
    }
    try {
        QPointer<SettingsController> self(this);
        // The dialog edits a few keys of each map; whatever else is stored ("listen", "ipv6",
        // "device", "dns-hijack" and the like) stays as it was. One write holds the whole
        // confirm, so the file never has half of it.
        const AppConfigModel &config = store.config();
        changes->dns = mergedInto(config.dns, AppConfigModel::defaultDns(), dns);
        changes->tun = mergedInto(config.tun, AppConfigModel::defaultTun(), tun);
        auto saving = store.updatePartialConfig(std::move(*changes));
        const bool saved = co_await std::move(saving);
        if (saved && self)
            updateProxyAddresses();
        if (saved)
            showSaved(QStringLiteral("高级设置已保存"));
        else
            SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("保存高级设置失败"));
    } catch (...) {
        log().error(QStringLiteral("保存高级设置失败"), errorText(std::current_exception()));
        SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("保存高级设置时发生错误"));
    }
}

void SettingsController::showChangePasswordDialog() {
    QPointer<SettingsController> self(this);
    startDetached(QStringLiteral("修改密码"), [self]() -> QCoro::Task<void> {
        if (self)
            co_await self->runPasswordDialog();
    });
}

QCoro::Task<void> SettingsController::runPasswordDialog() {
    const bool changing = hasPassword.get();
    QStringList labels;
    if (changing)
        labels << QStringLiteral("当前密码");
    labels << QStringLiteral("新密码") << QStringLiteral("确认新密码");
    auto form = SettingsDialogs::PasswordForm::open(
        changing ? QStringLiteral("修改密码") : QStringLiteral("设置密码"), QString(), labels);
    if (!form->isOpen())
        co_return;
    QPointer<SettingsController> self(this);
    // A check in flight ignores further presses of "确认" (its store call may still be pending).
    auto checking = std::make_shared<bool>(false);
    std::weak_ptr<SettingsDialogs::PasswordForm> weakForm = form;
    form->onConfirm([self, weakForm, checking, changing](QStringList values) {
        if (*checking)
            return;
        *checking = true;
        startDetached(QStringLiteral("修改密码"), [self, weakForm, checking, changing, values]() -> QCoro::Task<void> {
            const QString current = changing ? values.value(0) : QString();
            const QString newPassword = values.value(changing ? 1 : 0);
            const QString confirmation = values.value(changing ? 2 : 1);
            if ((changing && current.isEmpty()) || newPassword.isEmpty() || confirmation.isEmpty()) {
                SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("请填写所有字段"));
                *checking = false;
                co_return;
            }
            if (newPassword != confirmation) {
                SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("两次输入的密码不一致"));
                *checking = false;
                co_return;
            }
            // A pasted text keeps its line breaks: sudo would take each line for a try of its own.
            // Such a password never reaches sudo, and the dialog says why beside it.
            if (const std::optional<QString> unreadable = PasswordManager::unreadableBySudo(newPassword)) {
                if (auto form = weakForm.lock())
                    form->setFieldError(changing ? 1 : 0, *unreadable);
                *checking = false;
                co_return;
            }
            PasswordManager &passwords = PasswordManager::getInstance();
            if (changing) {
                auto validating = passwords.validatePassword(current);
                const bool valid = co_await std::move(validating);
                if (!stillWanted(weakForm))
                    co_return;
                if (!valid) {
                    SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("当前密码不正确"));
                    *checking = false;
                    co_return;
                }
            }
            // The password is handed to sudo later without asking: a word sudo refuses would
            // only make TUN and the core installation fail, so it is not kept.
            auto asking = PasswordManager::checkWithSudo(newPassword);
            const PasswordManager::SudoAnswer answer = co_await std::move(asking);
            // The user may have cancelled (or quit) while sudo answered: then nothing is kept and
            // nothing said.
            if (!stillWanted(weakForm))
                co_return;
            if (answer != PasswordManager::SudoAnswer::accepted) {
                SnackbarHost::show(QStringLiteral("错误"), PasswordManager::answerText(answer, kSudoRefusedMessage));
                *checking = false;
                co_return;
            }
            bool stored = false;
            if (changing) {
                auto changingPassword = passwords.changePassword(newPassword);
                stored = co_await std::move(changingPassword);
            } else {
                auto setting = passwords.setPassword(newPassword);
                stored = co_await std::move(setting);
            }
            if (auto form = weakForm.lock())
                form->close();
            const bool sessionOnly = stored && passwords.sessionOnly();
            if (!stored)
                SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("设置密码失败"));
            else if (sessionOnly)
                SnackbarHost::show(QStringLiteral("提示"), PasswordSection::kSessionOnlyMessage);
            else
                SnackbarHost::show(QStringLiteral("成功"), QStringLiteral("密码已设置"));
            if (stored && self) {
                self->passwordSessionOnly.set(sessionOnly);
                self->hasPassword.set(true);
            }
        });
    });
    auto closed = form->closed();
    co_await closed;
}

void SettingsController::removePassword() {
    if (!hasPassword.get())
        return;
    QPointer<SettingsController> self(this);
    startDetached(QStringLiteral("移除密码"), [self]() -> QCoro::Task<void> {
        if (self)
            co_await self->runRemovePasswordDialog();
    });
}

QCoro::Task<void> SettingsController::runRemovePasswordDialog() {
    auto form = SettingsDialogs::PasswordForm::open(QStringLiteral("移除密码"),
                                                    QStringLiteral("请输入当前密码以移除密码保护"),
                                                    {QStringLiteral("当前密码")});
    if (!form->isOpen())
        co_return;
    QPointer<SettingsController> self(this);
    auto checking = std::make_shared<bool>(false);
    std::weak_ptr<SettingsDialogs::PasswordForm> weakForm = form;
    form->onConfirm([self, weakForm, checking](QStringList values) {
        if (*checking)
            return;
        *checking = true;
        startDetached(QStringLiteral("移除密码"), [self, weakForm, checking, values]() -> QCoro::Task<void> {
            const QString current = values.value(0);
            if (current.isEmpty()) {
                SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("请输入当前密码"));
                *checking = false;
                co_return;
            }
            PasswordManager &passwords = PasswordManager::getInstance();
            auto validating = passwords.validatePassword(current);
            const bool valid = co_await std::move(validating);
            if (!stillWanted(weakForm))
                co_return;
            if (!valid) {
                SnackbarHost::show(QStringLiteral("错误"), QStringLiteral("密码不正确"));
                *checking = false;
                co_return;
            }
            auto removing = passwords.removePassword();
            const bool removed = co_await std::move(removing);
            if (auto form = weakForm.lock())
                form->close();
            if (removed) {
                if (self) {
                    self->passwordSessionOnly.set(false);
                    self->hasPassword.set(false);
                }
                SnackbarHost::show(QStringLiteral("成功"), QStringLiteral("密码已移除"));
            } else {
                // The keychain did not confirm the removal: its copy may be read again at the
                // next start, and the card must not say that none is kept.
                SnackbarHost::show(QStringLiteral("错误"), PasswordSection::kLeftInKeychainMessage);
                if (self) {
                    self->passwordLeftInKeychain.set(true);
                    co_await self->checkPasswordStatus();
                }
            }
        });
    });
    auto closed = form->closed();
    co_await closed;
}

QCoro::Task<void> SettingsController::openConfigDirectory() {
    log().info(QStringLiteral("尝试打开应用数据目录"));
    const QString path = PathManager::getInstance().basePath();
    QPointer<SettingsController> self(this);
    QString failure;
    try {
        if (!QDir(path).exists()) {
            log().warning(QStringLiteral("应用数据目录不存在，正在创建: ") + path);
            if (!QDir().mkpath(path))
                throw std::runtime_error(QStringLiteral("无法创建目录: %1").arg(path).toStdString());
        }
        const QString open = SystemTools::instance().open;
        log().info(QStringLiteral("打开目录命令: open ") + path);
        CommandSpec spec{open, {path}, std::nullopt, 10000};
        auto running = CommandRunner::instance().run(std::move(spec));
        const CommandResult result = co_await std::move(running);
        if (result.succeeded()) {
            log().info(QStringLiteral("成功打开应用数据目录: ") + path);
            SnackbarHost::show(QStringLiteral("成功"), QStringLiteral("已打开应用数据目录"));
            co_return;
        }
        if (!result.started())
            failure = result.startError;
        else if (result.timedOut)
            failure = QStringLiteral("命令执行超时");
        else
            failure = QStringLiteral("命令执行失败，退出码: ") + QString::number(result.exitCode);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    log().error(QStringLiteral("打开应用数据目录失败"), failure);
    auto showing = showOpenDirectoryFailure(path);
    co_await std::move(showing);
}

QCoro::Task<void> SettingsController::showOpenDirectoryFailure(QString path) {
    auto showing = SettingsDialogs::showOpenDirectoryFailed(path, [path] {
        QGuiApplication::clipboard()->setText(path);
        SnackbarHost::show(QStringLiteral("已复制"), QStringLiteral("应用数据目录路径已复制到剪贴板"));
    });
    co_await std::move(showing);
}

void SettingsController::copyToClipboard(const QString &address) {
    const QStringList parts = address.split(QLatin1Char(' '));
    if (parts.size() < 2)
        return;
    const QString copied = parts[1];
    QGuiApplication::clipboard()->setText(copied);
    const QString message = QStringLiteral("已复制到剪贴板: ") + copied;
    SnackbarHost::show(QStringLiteral("成功"), message);
    log().info(message);
}

void SettingsController::logout() {
    QPointer<SettingsController> self(this);
    startDetached(QStringLiteral("退出登录"), [self]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        auto asking = SettingsDialogs::ask(QStringLiteral("确认退出"), QStringLiteral("确定要退出登录吗？"),
                                           {QStringLiteral("取消"), QStringLiteral("确认")});
        const int pressed = co_await std::move(asking);
        if (pressed != 1 || !self)
            co_return;
        co_await self->signOut();
    });
}

QCoro::Task<void> SettingsController::signOut() {
    if (_logoutRunning)
        co_return;
    _logoutRunning = true;
    // The page (and this controller) goes when the stack is replaced; nothing below touches the
    // controller after that.
    QPointer<SettingsController> self(this);
    DialogHandle spinner;
    auto leave = [] {
        AppConfigManager &store = AppConfigManager::getInstance();
        store.clearNodeList();
        store.clearLoginInfo();
        if (Navigator *navigator = Navigator::current())
            navigator->replaceAll(QStringLiteral("/login"));
    };
    try {
        spinner = SettingsDialogs::openSpinner();
        // Nothing of the old account keeps running: the proxy goes down (which also clears the
        // system proxy) before its account is signed out, and so does a start or restart under
        // way, which would otherwise bring it up again for the account that has gone. The stop
        // waits for them.
        DependencyContainer &container = DependencyContainer::instance();
        auto dashboard = container.isRegistered<DashboardController>() ? container.find<DashboardController>() : nullptr;
        if (dashboard && (ClashManager::getInstance().listenersStarted() || dashboard->isProxyRunning.get() ||
                          dashboard->isStartingOrRestarting())) {
            dashboard->stopProxy();
            auto stopping = waitUntilStopped(dashboard);
            co_await std::move(stopping);
        }
        auto signingOut = ApiService::instance().logout();
        const bool signedOut = co_await std::move(signingOut);
        spinner.close();
        if (signedOut)
            log().info(QStringLiteral("用户成功登出"));
        else
            log().error(QStringLiteral("登出返回结果不符合预期，但仍会清除本地登录状态"));
    } catch (...) {
        spinner.close();
        log().error(QStringLiteral("登出过程中发生错误"), errorText(std::current_exception()));
        SnackbarHost::show(QStringLiteral("提示"), QStringLiteral("登出过程中发生错误，但仍会退出登录"));
    }
    DependencyContainer &container = DependencyContainer::instance();
    if (container.isRegistered<DashboardController>()) {
        // The dashboard outlives the sign-out; it must not show the old account to the next one.
        auto dashboard = container.find<DashboardController>();
        dashboard->userEmail.set(QString());
        dashboard->expireTime.set(QString());
        dashboard->usedTraffic.set(QString());
        dashboard->totalTraffic.set(QString());
        dashboard->trafficUsagePercent.set(QString());
        dashboard->userInfo.set(std::nullopt);
    }
    if (self)
        _logoutRunning = false;
    leave();
}
