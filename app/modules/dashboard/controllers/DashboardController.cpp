#include "modules/dashboard/controllers/DashboardController.h"

#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "engine/tasks/SystemProxyToggleTask.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "foundation/ShutdownFlag.h"
#include "modules/dashboard/controllers/AccountCard.h"
#include "modules/dashboard/controllers/DashboardFormat.h"
#include "modules/dashboard/controllers/ProxyActions.h"
#include "modules/dashboard/controllers/ProxyStart.h"
#include "modules/dashboard/controllers/RestartPolicy.h"
#include "modules/dashboard/controllers/ServiceStatusPoll.h"
#include "modules/dashboard/controllers/TrafficPoll.h"
#include "routes/Navigator.h"
#include "widgets/AppDialogs.h"
#include "widgets/SnackbarHost.h"

#include <QMetaObject>

using namespace dashboard;

DashboardController::DashboardController(QObject *parent)
    : Controller(parent),
      _start(std::make_unique<ProxyStart>(*this)),
      _actions(std::make_unique<ProxyActions>(*this)),
      _trafficPoll(std::make_unique<TrafficPoll>(*this)),
      _statusPoll(std::make_unique<ServiceStatusPoll>(*this)),
      _restarts(std::make_unique<RestartPolicy>(*this)),
      _accountCard(std::make_unique<AccountCard>(*this)) {}

DashboardController::~DashboardController() {
    onClose();
    // A stop waiting for the switches and restarts under way would otherwise wait for ever: their
    // ends no longer reach a controller that has gone. Woken, it finds the controller gone and ends.
    _ownTasksIdle.complete();
}

// ---------------------------------------------------------------------------------------------
// Operations, each done by the part that holds it

void DashboardController::startProxy() {
    _start->start();
}

void DashboardController::stopProxy() {
    _actions->stop();
}

void DashboardController::setProxyMode(const QString &mode) {
    _actions->setMode(mode);
}

void DashboardController::toggleTunMode(bool enable) {
    _actions->toggleTun(enable);
}

void DashboardController::toggleSystemProxy(bool enable) {
    _actions->toggleSystemProxy(enable);
}

void DashboardController::resetTrafficStats() {
    _actions->resetTraffic();
}

void DashboardController::startTrafficMonitor() {
    _trafficPoll->start();
}

void DashboardController::resetAutoRestartState() {
    _restarts->reset();
}

QCoro::Task<bool> DashboardController::fetchUserInfo() {
    return _accountCard->fetchUserInfo();
}

void DashboardController::refreshUserInfo() {
    _accountCard->refreshUserInfo();
}

void DashboardController::rechargeAccount() {
    _accountCard->rechargeAccount();
}

void DashboardController::shareReferralLink() {
    _accountCard->shareReferralLink();
}

void DashboardController::contactSupport() {
    _accountCard->contactSupport();
}

void DashboardController::showTutorial() {
    _accountCard->showTutorial();
}

void DashboardController::openUrl(const QString &url) {
    _accountCard->openUrl(url);
}

QString DashboardController::formatBytes(qint64 bytes) {
    return AccountCard::formatBytes(bytes);
}

QString DashboardController::usagePercent(qint64 used, qint64 quota) {
    return AccountCard::usagePercent(used, quota);
}

QString DashboardController::withCredentials(const QString &link, const QString &email, const QString &password) {
    return AccountCard::withCredentials(link, email, password);
}

bool DashboardController::tunToggleLock() const {
    return _actions->tunToggleLock();
}

bool DashboardController::sysProxyToggleLock() const {
    return _actions->sysProxyToggleLock();
}

bool DashboardController::isAutoRestarting() const {
    return _restarts->isRestarting();
}

int DashboardController::autoRestartCount() const {
    return _restarts->count();
}

bool DashboardController::hasTrafficTimer() const {
    return _trafficPoll->isScheduled();
}

bool DashboardController::hasServiceStatusTimer() const {
    return _statusPoll->isScheduled();
}

bool DashboardController::isStartingOrRestarting() const {
    return _start->inFlight() || _restarts->isRestarting();
}

// ---------------------------------------------------------------------------------------------
// Start-up

namespace {
// The exit callback this controller hands the core service; named so onClose can tell it is ours.
struct ExitHook {
    QPointer<DashboardController> controller;
    std::function<void()> call;
    void operator()() const {
        if (controller)
            call();
    }
};
} // namespace

void DashboardController::onInit() {
    if (_initCalled)
        return;
    _initCalled = true;
    addLog(QStringLiteral("系统初始化完成"));
    updateProxyAddresses();
    ClashService::getInstance().onProcessExit = ExitHook{this, [this] { _restarts->onCoreProcessExit(); }};
    later(0, [this] {
        startDetached(QStringLiteral("DashboardController::startupLoad"), [this] { return runStartupLoad(); });
    });
}

void DashboardController::onClose() {
    if (_closedDown)
        return;
    _closedDown = true;
    _trafficPoll->cancel();
    _statusPoll->cancel();
    _delayed.clear();
    if (!_initCalled)
        return;
    auto &hook = ClashService::getInstance().onProcessExit;
    if (const auto *own = hook.target<ExitHook>(); own && own->controller == this)
        hook = nullptr;
}

QCoro::Task<void> DashboardController::runStartupLoad() {
    QPointer<DashboardController> self(this);
    co_await Clock::instance().sleep(_timings.startupLoadDelay);
    if (!self)
        co_return;
    try {
        try {
            co_await loadSelectedNode();
            if (!self)
                co_return;
            co_await loadAccount();
            if (!self)
                co_return;
            co_await loadSwitchStates();
            if (!self)
                co_return;
            addLog(QStringLiteral("应用初始化完成"));
        } catch (...) {
            addLog(QStringLiteral("应用初始化时出错: ") + errorText(std::current_exception()));
            throw;
        }
    } catch (...) {
        const QString error = errorText(std::current_exception());
        addLog(QStringLiteral("初始化设置失败: ") + error);
        AppLogger::getInstance().error(QStringLiteral("初始化设置失败"), error);
    }
    isInitializing.set(false);
}

QCoro::Task<void> DashboardController::loadAccount() {
    const std::optional<LoginModel> login = AppConfigManager::getInstance().getLoginInfo();
    if (!login || !login->token || login->token->isEmpty()) {
        addLog(QStringLiteral("登录信息不存在，请重新登录"));
        co_return;
    }
    addLog(QStringLiteral("已从登录信息中获取用户数据"));
    if (login->user && login->user->email && !login->user->email->isEmpty())
        userEmail.set(*login->user->email);
    co_await fetchUserInfo();
}

QCoro::Task<void> DashboardController::loadSwitchStates() {
    QPointer<DashboardController> self(this);
    addLog(QStringLiteral("初始化服务状态显示"));
    try {
        co_await _statusPoll->update();
        if (!self)
            co_return;
        bool statusRead = false;
        Json status;
        try {
            status = co_await ClashManager::getInstance().getServiceStatusInfo();
            statusRead = true;
        } catch (...) {
            if (self) {
                addLog(QStringLiteral("初始化时状态读取失败: ") + errorText(std::current_exception()));
                tunModeEnabled.set(false);
                systemProxyEnabled.set(false);
            }
        }
        if (!self)
            co_return;
        if (statusRead && boolAt(status, "isInitialized")) {
            addLog(QStringLiteral("ClashManager已初始化，读取基本配置状态"));
            try {
                const auto &tun = AppConfigManager::getInstance().config().tun;
                const bool tunOn = tun && tun->is_object() && boolAt(*tun, "enable");
                tunModeEnabled.set(tunOn);
                addLog(QStringLiteral("初始化时设置TUN UI状态为: ") + onOff(tunOn) + QStringLiteral("（来源：配置文件）"));
            } catch (...) {
                addLog(QStringLiteral("初始化时读取TUN配置失败: ") + errorText(std::current_exception()));
                tunModeEnabled.set(false);
            }
            try {
                const Json proxy = co_await ProxyManager::getInstance().getSystemProxy();
                if (!self)
                    co_return;
                const bool enabled = boolAt(proxy, "enabled");
                systemProxyEnabled.set(enabled);
                addLog(QStringLiteral("初始化时设置系统代理状态为: ") + onOff(enabled));
            } catch (...) {
                if (!self)
                    co_return;
                addLog(QStringLiteral("初始化时检查系统代理状态失败: ") + errorText(std::current_exception()));
            }
        } else if (statusRead) {
            addLog(QStringLiteral("ClashManager未初始化，使用默认状态"));
            tunModeEnabled.set(false);
            systemProxyEnabled.set(false);
        }
        addLog(QStringLiteral("服务状态显示初始化完成"));
    } catch (...) {
        if (!self)
            co_return;
        addLog(QStringLiteral("初始化服务状态显示失败: ") + errorText(std::current_exception()));
        serviceStatusText.set(QStringLiteral("服务状态未知"));
        serviceStatusColor.set(QStringLiteral("#6B7280"));
        serviceConnectionText.set({});
        tunModeEnabled.set(false);
        systemProxyEnabled.set(false);
    }
    // The start-up could not give back what a killed run left: those services still point at a
    // port nobody serves. The switch shows what the machine does, and the warning names them.
    if (const std::optional<QStringList> &uncleared = ProxyManager::getInstance().leftBehindUncleared())
        showClearOutcome(false, *uncleared);
}

// ---------------------------------------------------------------------------------------------
// On-screen log

void DashboardController::addLog(const QString &message) {
    const QString line = QStringLiteral("[") + Clock::instance().now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                         QStringLiteral("] ") + message;
    logs.update([&](QStringList &lines) {
        lines.append(line);
        while (lines.size() > kMaxLogLines)
            lines.removeFirst();
    });
}

void DashboardController::refreshProxy() {
    addLog(QStringLiteral("刷新代理状态"));
    showSnackbar(QStringLiteral("刷新"), QStringLiteral("代理状态已刷新"));
}

// ---------------------------------------------------------------------------------------------
// Node selection and addresses

void DashboardController::showProxyNodeList() {
    if (Navigator *navigator = Navigator::current())
        navigator->push(QStringLiteral("/nodes"));
}

void DashboardController::clearSelectedNode() {
    selectedNodeName.set(AppConfigManager::kNoNodeSelected);
    startDetached(QStringLiteral("DashboardController::clearSelectedNode"),
                  [] { return AppConfigManager::getInstance().clearSelectedNode(); });
    addLog(QStringLiteral("已清除选中节点"));
}

QCoro::Task<void> DashboardController::loadSelectedNode() {
    QPointer<DashboardController> self(this);
    try {
        AppConfigManager &store = AppConfigManager::getInstance();
        const QString name = store.getSelectedNodeName();
        if (!name.isEmpty() && name != AppConfigManager::kNoNodeSelected) {
            later(0, [this, name] { selectedNodeName.set(name); });
            addLog(QStringLiteral("已从配置中加载选中节点: ") + name);
            co_return;
        }
        const std::optional<NodeModel> node = co_await store.getSelectedNode();
        if (!self)
            co_return;
        if (node && node->name && !node->name->isEmpty()) {
            const QString stored = *node->name;
            later(0, [this, stored] { selectedNodeName.set(stored); });
            addLog(QStringLiteral("已从存储中加载选中节点: ") + stored);
        } else {
            later(0, [this] { selectedNodeName.set(AppConfigManager::kNoNodeSelected); });
            addLog(QStringLiteral("未找到选中节点"));
        }
    } catch (...) {
        if (self)
            addLog(QStringLiteral("加载选中节点失败: ") + errorText(std::current_exception()));
    }
}

void DashboardController::updateProxyAddresses() {
    AppConfigManager &store = AppConfigManager::getInstance();
    if (!store.initialized()) {
        addLog(QStringLiteral("AppConfigManager未初始化，使用默认代理地址"));
        return;
    }
    const AppConfigModel &settings = store.config();
    QStringList addresses;
    if (settings.mixedPort) {
        const QString port = QString::number(*settings.mixedPort);
        addresses << QStringLiteral("http 127.0.0.1:") + port << QStringLiteral("socks 127.0.0.1:") + port;
    } else {
        if (settings.port)
            addresses << QStringLiteral("http 127.0.0.1:") + QString::number(*settings.port);
        if (settings.socksPort)
            addresses << QStringLiteral("socks 127.0.0.1:") + QString::number(*settings.socksPort);
    }
    proxyAddresses.set(addresses);
    addLog(QStringLiteral("已更新代理地址列表: ") + QString::number(addresses.size()) + QStringLiteral("个地址"));
}

// ---------------------------------------------------------------------------------------------
// System proxy ports

DashboardController::ProxyPorts DashboardController::currentPorts() const {
    // While the proxy runs the engine holds the ports its core was started with; later edits of
    // the settings wait for the next start.
    const ClashManager::ListenerPorts listening = ClashManager::getInstance().listenerPorts();
    ProxyPorts ports;
    ports.http = static_cast<int>(listening.mixed.value_or(listening.http.value_or(kDefaultHttpPort)));
    ports.socks = static_cast<int>(listening.mixed.value_or(listening.socks.value_or(kDefaultSocksPort)));
    return ports;
}

// ---------------------------------------------------------------------------------------------
// The proxy ends stopped

void DashboardController::showStopped(const QString &statusText) {
    _trafficPoll->stop();
    _statusPoll->stop();
    isProxyRunning.set(false);
    tunModeEnabled.set(false);
    proxyStatusText.set(statusText);
}

QCoro::Task<bool> DashboardController::clearSystemProxyIfSet() {
    QPointer<DashboardController> self(this);
    // Only what the client set is cleared: a user's own switch-off since then left nothing of ours.
    if (!ProxyManager::getInstance().clearOwed())
        co_return true;
    const ProxyPorts ports = currentPorts();
    std::shared_ptr<ServiceTask> clear = std::make_shared<SystemProxyToggleTask>(
        ServiceTask::newId(QString::fromUtf8(SystemProxyToggleTask::kIdPrefix)), false, ports.http, ports.socks,
        [](bool, const QString &, bool) {});
    try {
        const TaskResult result = co_await addOwnTask(clear);
        co_return result.succeeded();
    } catch (...) {
        if (self)
            addLog(QStringLiteral("系统代理清除失败: ") + errorText(std::current_exception()));
        co_return false;
    }
}

bool DashboardController::showClearOutcome(bool cleared, const QStringList &unclearedServices) {
    if (cleared) {
        systemProxyEnabled.set(false);
        return false;
    }
    // The switch shows what the machine still does; the engine clears again when the switch is
    // turned off, and at the next stop or quit.
    systemProxyEnabled.set(true);
    const QString warning = unclearedServices.isEmpty()
                                ? QStringLiteral("代理服务已停止，但系统代理未能关闭")
                                : QStringLiteral("代理服务已停止，但以下网络服务的系统代理未能关闭: ") +
                                      unclearedServices.join(QStringLiteral(", "));
    addLog(warning);
    showSnackbar(QStringLiteral("系统代理"), warning, SnackLook::warning);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Helpers

void DashboardController::later(qint64 ms, std::function<void()> fn) {
    if (_closedDown)
        return;
    _delayed.push_back(Clock::instance().schedule(ms, false, std::move(fn)));
    // Spent timers go on a later turn: this may run inside the callback of one of them.
    QMetaObject::invokeMethod(this, [this] {
        std::erase_if(_delayed, [](const std::unique_ptr<ClockTimer> &timer) { return !timer->isActive(); });
    }, Qt::QueuedConnection);
}

std::unique_ptr<ClockTimer> DashboardController::pollWhileRunning(const QString &what, qint64 ms,
                                                                  std::function<QCoro::Task<void>()> update,
                                                                  std::function<void()> stop) {
    startDetached(what, update);
    return Clock::instance().schedule(ms, true, [this, what, update, stop] {
        if (!isProxyRunning() || ShutdownFlag::isSet()) {
            stop();
            return;
        }
        startDetached(what, update);
    });
}

void DashboardController::retireTimer(std::unique_ptr<ClockTimer> timer) {
    // A poll may be stopped from inside its own tick; the timer is dropped on a later turn.
    timer->cancel();
    _retiredTimers.push_back(std::move(timer));
    QMetaObject::invokeMethod(this, [this] { _retiredTimers.clear(); }, Qt::QueuedConnection);
}

void DashboardController::microtask(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, [this, fn = std::move(fn)] {
        if (!_closedDown)
            fn();
    }, Qt::QueuedConnection);
}

void DashboardController::beginOwnTask() {
    if (_ownTasksInFlight++ == 0)
        _ownTasksIdle = Completer<void>();
}

void DashboardController::endOwnTask() {
    if (_ownTasksInFlight > 0 && --_ownTasksInFlight == 0)
        _ownTasksIdle.complete();
}

QCoro::Task<TaskResult> DashboardController::addOwnTask(std::shared_ptr<ServiceTask> task) {
    QPointer<DashboardController> self(this);
    beginOwnTask();
    TaskResult result = co_await ServiceTaskManager::getInstance().addTask(std::move(task));
    if (self)
        endOwnTask();
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Feedback

void DashboardController::showSnackbar(const QString &title, const QString &message, SnackLook look,
                                       std::optional<qint64> durationMs) {
    SnackbarOptions options;
    switch (look) {
    case SnackLook::plain:
        options.durationMs = durationMs;
        break;
    case SnackLook::failure:
        options = SnackbarOptions::failure(durationMs.value_or(SnackbarHost::kDefaultDurationMs));
        break;
    case SnackLook::warning:
        options = SnackbarOptions::warning(durationMs.value_or(SnackbarHost::kDefaultDurationMs));
        break;
    case SnackLook::success:
        options = SnackbarOptions::success(durationMs.value_or(SnackbarHost::kDefaultDurationMs));
        break;
    }
    SnackbarHost::show(title, message, options);
}

void DashboardController::showErrorDialog(const QString &message, const QString &title) {
    // Nobody waits for the dialog to close.
    AppDialogs::showError(message, title);
}
