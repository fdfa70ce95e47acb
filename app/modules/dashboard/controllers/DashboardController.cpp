#include "modules/dashboard/controllers/DashboardController.h"

#include "core/AppLogger.h"
#include "core/ClashManager.h"
#include "core/ClashService.h"
#include "core/service_tasks/AuthenticateTask.h"
#include "core/service_tasks/AutoRestartTask.h"
#include "core/service_tasks/ProxyModeChangeTask.h"
#include "core/service_tasks/ProxyStartTask.h"
#include "core/service_tasks/ProxyStopTask.h"
#include "core/service_tasks/ServiceTaskManager.h"
#include "core/service_tasks/SystemProxyToggleTask.h"
#include "core/service_tasks/TrafficResetTask.h"
#include "core/service_tasks/TunModeToggleTask.h"
#include "network/ApiService.h"
#include "utils/Detached.h"
#include "utils/ErrorText.h"
#include "utils/ProxyManager.h"
#include "utils/SharedPreferencesUtil.h"
#include "utils/ShutdownFlag.h"
#include "routes/Navigator.h"
#include "widgets/AppDialogs.h"
#include "widgets/SnackbarHost.h"

#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;

const QString kTrue = QStringLiteral("true");
const QString kFalse = QStringLiteral("false");

QString boolText(bool value) {
    return value ? kTrue : kFalse;
}

QString onOff(bool enabled) {
    return enabled ? QStringLiteral("启用") : QStringLiteral("禁用");
}

bool boolAt(const Json &map, const char *key) {
    if (!map.is_object())
        return false;
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t intAt(const Json &map, const char *key) {
    if (!map.is_object())
        return 0;
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return 0;
    if (!it->is_number_integer())
        throw std::runtime_error(std::string("\"") + key + "\" 不是整数: " + it->dump());
    return it->get<std::int64_t>();
}

Json mapAt(const Json &map, const char *key) {
    if (!map.is_object())
        return Json::object();
    const auto it = map.find(key);
    return it != map.end() && it->is_object() ? *it : Json::object();
}

QString jsonText(const Json &value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// A used-traffic figure: an integer unchanged, another number truncated, a decimal text parsed;
// anything else counts 0. Text that does not parse is logged with logPrefix.
qint64 trafficValue(const Json &value, const QString &logPrefix) {
    if (value.is_number_integer())
        return value.is_number_unsigned() ? static_cast<qint64>(std::min<std::uint64_t>(value.get<std::uint64_t>(),
                                                                                         std::numeric_limits<qint64>::max()))
                                          : value.get<qint64>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (v >= 9.2e18)
            return std::numeric_limits<qint64>::max();
        if (v <= -9.2e18)
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(v);
    }
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>());
        bool ok = false;
        const qint64 parsed = text.trimmed().toLongLong(&ok);
        if (ok)
            return parsed;
        AppLogger::getInstance().error(logPrefix + text);
    }
    return 0;
}

// 2^50 bytes: a quota above it means "no limit".
constexpr qint64 kUnlimitedQuota = qint64(1) << 50;

struct Quota {
    qint64 bytes = 0;
    bool unlimited = false;
};

// The quota: an integer unchanged, another number truncated, text as an integer of any size
// (compared with 2^50 by its digits, so no text overflows); unparsable text counts 0.
Quota quotaValue(const Json &value) {
    if (value.is_number()) {
        const qint64 bytes = trafficValue(value, {});
        return {bytes, bytes > kUnlimitedQuota};
    }
    if (!value.is_string())
        return {};
    QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    bool negative = false;
    if (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'))) {
        negative = text.startsWith(QLatin1Char('-'));
        text.remove(0, 1);
    }
    if (text.isEmpty() || !std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return {};
    while (text.size() > 1 && text.startsWith(QLatin1Char('0')))
        text.remove(0, 1);
    // Past 18 digits the value no longer fits; it is far beyond 2^50 either way.
    if (text.size() > 18)
        return negative ? Quota{std::numeric_limits<qint64>::min(), false} : Quota{0, true};
    const qint64 magnitude = text.toLongLong();
    const qint64 bytes = negative ? -magnitude : magnitude;
    return {bytes, bytes > kUnlimitedQuota};
}

} // namespace

// One link tile: what it logs, which field of the system configuration it opens, and whether the
// stored credentials go with it.
struct DashboardController::Link {
    QString logLine;
    std::optional<QString> SysConfigModel::*field;
    bool withCredentials;
    QString title;
    QString missingMessage;
};

DashboardController::DashboardController(QObject *parent) : Controller(parent) {}

DashboardController::~DashboardController() {
    onClose();
    // A stop waiting for the switches and restarts under way would otherwise wait for ever: their
    // ends no longer reach a controller that has gone. Woken, it finds the controller gone and ends.
    _ownTasksIdle.complete();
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
    ClashService::getInstance().onProcessExit = ExitHook{this, [this] { onCoreProcessExit(); }};
    later(0, [this] {
        startDetached(QStringLiteral("DashboardController::startupLoad"), [this] { return runStartupLoad(); });
    });
}

void DashboardController::onClose() {
    if (_closedDown)
        return;
    _closedDown = true;
    _trafficTimer.reset();
    _serviceStatusTimer.reset();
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
        co_await updateServiceStatusInfo();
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
// Real-time check of the core

QCoro::Task<bool> DashboardController::checkServiceStatusRealTime(bool *probeTimedOut) {
    QPointer<DashboardController> self(this);
    addLog(QStringLiteral("开始实时服务状态检查（无缓存）..."));
    try {
        ClashService &service = ClashService::getInstance();
        if (!service.isInitialized()) {
            addLog(QStringLiteral("实时检查：ClashService未初始化"));
            co_return false;
        }
        const bool running = co_await service.isCoreRunning();
        if (!self)
            co_return false;
        addLog(QStringLiteral("实时检查：底层进程运行状态 = ") + boolText(running));
        if (!running)
            co_return false;
        try {
            // The answer is not looked at: a reply, a time-out or a rate-limited answer all mean
            // the channel is there; only a raised error counts as a failure.
            const std::optional<nlohmann::ordered_json> noData;
            const std::optional<qint64> timeout = _timings.probeTimeout;
            const ActionResult probe = co_await service.invokeAction(ActionMethod::getIsRunning, noData, timeout);
            if (!self)
                co_return false;
            if (probeTimedOut)
                *probeTimedOut = ClashService::isReplyTimeout(probe);
            addLog(QStringLiteral("实时检查：Socket连接正常"));
            co_return true;
        } catch (...) {
            if (self)
                addLog(QStringLiteral("实时检查：Socket连接失败 - ") + errorText(std::current_exception()));
            co_return false;
        }
    } catch (...) {
        if (self)
            addLog(QStringLiteral("实时服务状态检查出错: ") + errorText(std::current_exception()));
        co_return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Start

void DashboardController::startProxy() {
    // A start of our own, a running proxy or a restart under way: the click has nothing to do.
    if (_startInFlight || isStarting() || isProxyRunning() || _isAutoRestarting || _isManualRestarting)
        return;
    if (_stopInProgress) {
        const QString message = QStringLiteral("代理服务正在停止中，请等待几秒后再尝试启动");
        addLog(message);
        showErrorDialog(message, QStringLiteral("无法启动"));
        return;
    }
    _startInFlight = true;
    // A stop waits for the start as for the controller's own tasks: it runs last.
    beginOwnTask();
    const quint64 epoch = ++_epoch;
    startDetached(QStringLiteral("DashboardController::startProxy"), [this, epoch] { return runStart(epoch); });
}

QCoro::Task<void> DashboardController::runStart(quint64 epoch) {
    QPointer<DashboardController> self(this);
    try {
        co_await runStartSteps(epoch);
    } catch (...) {
        if (self)
            addLog(QStringLiteral("启动代理失败: ") + errorText(std::current_exception()));
    }
    if (!self)
        co_return;
    // However the start ended: a stop that came meanwhile leaves nothing that shows a start, and
    // the power button works again.
    _startInFlight = false;
    if (!isCurrent(epoch))
        isStarting.set(false);
    endOwnTask();
}

QCoro::Task<void> DashboardController::runStartSteps(quint64 epoch) {
    QPointer<DashboardController> self(this);
    addLog(QStringLiteral("执行启动前的进程状态预检查..."));
    const bool available = co_await checkServiceStatusRealTime();
    if (!self || !isCurrent(epoch))
        co_return;
    if (!available) {
        addLog(QStringLiteral("实时检查显示服务不可用，需要手动处理"));
        ClashService &service = ClashService::getInstance();
        if (!service.isInitialized()) {
            addLog(QStringLiteral("检测到内核服务未初始化"));
            showKernelDialog(KernelDialog::notStarted);
            co_return;
        }
        const bool running = co_await service.isCoreRunning();
        if (!self || !isCurrent(epoch))
            co_return;
        if (!running) {
            addLog(QStringLiteral("检测到内核进程未启动"));
            showKernelDialog(KernelDialog::notStarted);
        } else {
            addLog(QStringLiteral("检测到内核连接异常（进程运行但连接失败）"));
            showKernelDialog(KernelDialog::connectionFailed);
        }
        co_return;
    }

    try {
        addLog(QStringLiteral("实时服务状态检查通过，继续启动流程..."));
        isStarting.set(true);
        proxyStatusText.set(QStringLiteral("正在启动代理..."));
        addLog(QStringLiteral("启动代理: "));
        updateProxyAddresses();

        std::shared_ptr<ServiceTask> auth = std::make_shared<AuthenticateTask>(ServiceTask::newId(QString::fromUtf8(AuthenticateTask::kIdPrefix)),
                                                       [](const NodeModel &) {},
                                                       [](const QString &, std::optional<int>) {});
        addLog(QStringLiteral("开始执行用户认证任务..."));
        const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(auth);
        if (!self || !isCurrent(epoch))
            co_return;
        if (!result.succeeded()) {
            const QString message = result.message().value_or(QString());
            addLog(QStringLiteral("用户认证失败: ") + message);
            isStarting.set(false);
            proxyStatusText.set(QStringLiteral("验证失败"));
            showErrorDialog(message, QStringLiteral("认证失败"));
            co_return;
        }
        addLog(QStringLiteral("用户认证成功"));
        proxyStatusText.set(QStringLiteral("认证成功，正在启动代理核心..."));
        co_await executeProxyStartTask(epoch);
    } catch (...) {
        if (!self)
            co_return;
        const QString error = errorText(std::current_exception());
        if (!isCurrent(epoch))
            co_return;
        isProxyRunning.set(false);
        isStarting.set(false);
        proxyStatusText.set(QStringLiteral("启动失败"));
        addLog(QStringLiteral("启动代理失败: ") + error);
        handleStartFailure(error, QStringLiteral("代理服务启动失败: ") + error);
    }
}

QCoro::Task<void> DashboardController::executeProxyStartTask(quint64 epoch) {
    QPointer<DashboardController> self(this);
    std::optional<TaskResult> outcome;
    try {
        std::shared_ptr<ServiceTask> start = std::make_shared<ProxyStartTask>(
            ServiceTask::newId(QString::fromUtf8(ProxyStartTask::kIdPrefix)), tunModeEnabled(), [](const Json &) {},
            [](const QString &) {});
        addLog(QStringLiteral("开始执行代理启动任务..."));
        outcome = co_await ServiceTaskManager::getInstance().addTask(start);
    } catch (...) {
        // The task never ran: a restart cannot stand in for it; say why the start did not happen.
        if (!self || !isCurrent(epoch))
            co_return;
        const QString error = errorText(std::current_exception());
        isProxyRunning.set(false);
        isStarting.set(false);
        proxyStatusText.set(QStringLiteral("启动失败"));
        addLog(QStringLiteral("提交代理启动任务失败: ") + error);
        showErrorDialog(QStringLiteral("任务提交失败: ") + error, QStringLiteral("启动失败"));
        co_return;
    }
    if (!self || !isCurrent(epoch))
        co_return;
    const TaskResult &result = *outcome;

    if (!result.succeeded()) {
        const QString message = result.message().value_or(QString());
        isProxyRunning.set(false);
        isStarting.set(false);
        proxyStatusText.set(QStringLiteral("启动失败"));
        addLog(QStringLiteral("代理启动任务失败: ") + message);
        handleStartFailure(message, message);
        co_return;
    }

    const Json data = result.data() && result.data()->is_object() ? *result.data() : Json::object();
    const bool networkReady = boolAt(data, "networkReady");
    const bool tunMode = boolAt(data, "tunMode");
    isStarting.set(false);
    proxyMode.set(QStringLiteral("Rule"));
    proxyStatusText.set(QStringLiteral("代理服务已启动"));
    isProxyRunning.set(true);
    // A view may stop the proxy the moment it shows as running; then this start is over.
    if (!isCurrent(epoch))
        co_return;
    addLog(QStringLiteral("代理启动任务成功 - 网络就绪: ") + boolText(networkReady) + QStringLiteral(", TUN: ") +
           boolText(tunMode));
    // The system proxy is switched on after every successful start, whatever the switch showed.
    if (networkReady) {
        addLog(QStringLiteral("网络就绪，启用系统代理"));
        toggleSystemProxy(true);
    } else {
        addLog(QStringLiteral("代理端口未就绪，延迟3秒后启用系统代理"));
        later(_timings.delayedSystemProxy, [this, epoch] {
            if (!isCurrent(epoch) || !isProxyRunning())
                return;
            addLog(QStringLiteral("延迟启用系统代理"));
            toggleSystemProxy(true);
        });
    }
    if (!isCurrent(epoch))
        co_return;
    if (tunMode) {
        tunModeEnabled.set(true);
        addLog(QStringLiteral("已同步TUN模式UI状态为启用"));
    }
    startDetached(QStringLiteral("DashboardController::loadSelectedNode"), [this] { return loadSelectedNode(); });
    if (!isCurrent(epoch))
        co_return;
    startTrafficMonitor();
    startServiceStatusMonitor();
    resetAutoRestartState();
    if (networkReady)
        showSnackbar(QStringLiteral("成功"), QStringLiteral("代理服务已启动"));
    else
        showSnackbar(QStringLiteral("成功"), QStringLiteral("代理服务已启动，但网络可能需要几秒时间才能生效"),
                     SnackLook::warning);
}

void DashboardController::handleStartFailure(const QString &message, const QString &dialogMessage) {
    // A quit under way: the core's failure is the quit's doing.
    if (ShutdownFlag::isSet())
        return;
    // Without nodes a restart cannot help; say what is missing.
    if (AppConfigManager::getInstance().nodeList().isEmpty()) {
        showErrorDialog(message, QStringLiteral("启动失败"));
        return;
    }
    if (autoRestartEnabled() && !_isAutoRestarting && !_isTunSwitching) {
        addLog(QStringLiteral("启动失败，检查是否可以自动重启..."));
        microtask([this, dialogMessage] {
            startDetached(QStringLiteral("DashboardController::autoRestart"),
                          [this, dialogMessage] { return handleAutoRestart(dialogMessage); });
        });
        return;
    }
    showErrorDialog(dialogMessage, QStringLiteral("启动失败"));
}

// ---------------------------------------------------------------------------------------------
// Stop

void DashboardController::stopProxy() {
    if (_stopInProgress)
        return;
    addLog(QStringLiteral("停止代理"));
    _stopInProgress = true;
    isStopping.set(true);
    ++_epoch;
    resetAutoRestartState();
    stopTrafficMonitor();
    stopServiceStatusMonitor();
    startDetached(QStringLiteral("DashboardController::stopProxy"), [this] { return runStop(); });
}

QCoro::Task<void> DashboardController::runStop() {
    QPointer<DashboardController> self(this);
    // The stop runs last: a switch or restart still under way would otherwise act on a core
    // that is being stopped, or point the system proxy at it afterwards.
    while (_ownTasksInFlight > 0) {
        Completer<void> idle = _ownTasksIdle;
        co_await idle;
        if (!self)
            co_return;
    }
    if (proxyMode() != QStringLiteral("Rule")) {
        co_await runModeChange(QStringLiteral("Rule"));
        if (!self)
            co_return;
    }
    try {
        std::shared_ptr<ServiceTask> stop = std::make_shared<ProxyStopTask>(ServiceTask::newId(QString::fromUtf8(ProxyStopTask::kIdPrefix)),
                                                    systemProxyEnabled(), [](bool, const QString &) {});
        addLog(QStringLiteral("开始执行代理停止任务..."));
        const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(stop);
        if (!self)
            co_return;
        const QString message = result.message().value_or(QString());
        if (!result.succeeded()) {
            addLog(QStringLiteral("停止代理服务失败: ") + message);
            _stopInProgress = false;
            isStopping.set(false);
            showSnackbar(QStringLiteral("停止失败"), message, SnackLook::failure);
            co_return;
        }
        addLog(QStringLiteral("代理服务停止成功"));
        const Json data = result.data() && result.data()->is_object() ? *result.data() : Json::object();
        // A clear that failed leaves services pointing at a port that has just closed: the switch
        // stays on, so the user can switch it off again, and the engine clears again at the next
        // stop or quit.
        const auto uncleared = data.find("systemProxyUncleared");
        const bool clearFailed = uncleared != data.end() && uncleared->is_array();
        isProxyRunning.set(false);
        if (!clearFailed)
            systemProxyEnabled.set(false);
        tunModeEnabled.set(false);
        proxyStatusText.set(QStringLiteral("已停止"));
        later(_timings.stopSettle, [this] {
            _stopInProgress = false;
            isStopping.set(false);
            addLog(QStringLiteral("代理服务已完全停止，可以重新启动"));
        });
        if (clearFailed) {
            QStringList services;
            for (const Json &service : *uncleared)
                if (service.is_string())
                    services << jsonText(service);
            const QString warning = services.isEmpty()
                                        ? QStringLiteral("代理服务已停止，但系统代理未能关闭")
                                        : QStringLiteral("代理服务已停止，但以下网络服务的系统代理未能关闭: ") +
                                              services.join(QStringLiteral(", "));
            addLog(warning);
            showSnackbar(QStringLiteral("系统代理"), warning, SnackLook::warning);
        } else {
            showSnackbar(QStringLiteral("成功"), message);
        }
    } catch (...) {
        if (!self)
            co_return;
        const QString error = errorText(std::current_exception());
        addLog(QStringLiteral("提交代理停止任务失败: ") + error);
        _stopInProgress = false;
        isStopping.set(false);
        showSnackbar(QStringLiteral("停止失败"), QStringLiteral("任务提交失败: ") + error, SnackLook::failure);
    }
}

// ---------------------------------------------------------------------------------------------
// Mode and switches

bool DashboardController::switchesBlocked() const {
    return _stopInProgress || isStarting() || _isAutoRestarting;
}

void DashboardController::setProxyMode(const QString &mode) {
    if (proxyMode() == mode || switchesBlocked() || _modeTaskInFlight)
        return;
    startDetached(QStringLiteral("DashboardController::setProxyMode"), [this, mode] { return runModeChange(mode); });
}

QCoro::Task<bool> DashboardController::runModeChange(QString mode) {
    QPointer<DashboardController> self(this);
    const QString oldMode = proxyMode();
    if (oldMode == mode)
        co_return true;
    _modeTaskInFlight = true;
    addLog(QStringLiteral("开始切换代理模式: ") + oldMode + QStringLiteral(" -> ") + mode);
    bool succeeded = false;
    try {
        std::shared_ptr<ServiceTask> task = std::make_shared<ProxyModeChangeTask>(
            ServiceTask::newId(QString::fromUtf8(ProxyModeChangeTask::kIdPrefix)), oldMode, mode, tunModeEnabled(),
            [](bool, const QString &, const QString &) {});
        const TaskResult result = co_await addOwnTask(task);
        if (!self)
            co_return false;
        const QString message = result.message().value_or(QString());
        if (result.succeeded()) {
            proxyMode.set(mode);
            addLog(QStringLiteral("成功切换到模式: ") + mode);
            showSnackbar(QStringLiteral("模式切换"), message);
            succeeded = true;
        } else {
            addLog(QStringLiteral("切换模式失败: ") + message);
            showSnackbar(QStringLiteral("模式切换失败"), message, SnackLook::failure);
        }
    } catch (...) {
        if (!self)
            co_return false;
        const QString error = errorText(std::current_exception());
        addLog(QStringLiteral("代理模式切换异常: ") + error);
        showSnackbar(QStringLiteral("模式切换失败"), QStringLiteral("切换异常: ") + error, SnackLook::failure);
    }
    _modeTaskInFlight = false;
    co_return succeeded;
}

bool DashboardController::anyRunningTask(const QString &nameFragment, const QString &idFragment) {
    try {
        for (const auto &task : ServiceTaskManager::getInstance().getRunningTasks()) {
            if (task->name().contains(nameFragment) || task->id().contains(idFragment))
                return true;
        }
    } catch (...) {
        addLog(QStringLiteral("检查任务状态失败，继续执行: ") + errorText(std::current_exception()));
    }
    return false;
}

void DashboardController::toggleTunMode(bool enable) {
    if (switchesBlocked())
        return;
    if (_tunToggleLock) {
        addLog(QStringLiteral("TUN模式切换正在进行中，忽略重复点击"));
        return;
    }
    if (anyRunningTask(QStringLiteral("TUN模式"), QStringLiteral("tun_mode"))) {
        addLog(QStringLiteral("检测到TUN模式任务正在执行中，忽略重复点击"));
        return;
    }
    _tunToggleLock = true;
    addLog(QStringLiteral("开始切换TUN模式: ") + onOff(enable));
    _isTunSwitching = true;
    startDetached(QStringLiteral("DashboardController::toggleTunMode"), [this, enable] { return runTunToggle(enable); });
}

QCoro::Task<void> DashboardController::runTunToggle(bool enable) {
    QPointer<DashboardController> self(this);
    try {
        std::shared_ptr<ServiceTask> task = std::make_shared<TunModeToggleTask>(ServiceTask::newId(QString::fromUtf8(TunModeToggleTask::kIdPrefix)),
                                                        enable, isProxyRunning(),
                                                        [](bool, const QString &, bool) {});
        addLog(QStringLiteral("开始执行TUN模式切换任务..."));
        const TaskResult result = co_await addOwnTask(task);
        if (!self)
            co_return;
        const QString message = result.message().value_or(QString());
        if (result.succeeded()) {
            addLog(QStringLiteral("TUN模式切换成功，更新UI状态为: ") + onOff(enable));
            tunModeEnabled.set(enable);
            showSnackbar(QStringLiteral("TUN模式"), message);
        } else {
            addLog(QStringLiteral("TUN模式切换失败，保持原有UI状态"));
            showSnackbar(QStringLiteral("TUN模式"), message, SnackLook::failure);
        }
        addLog(QStringLiteral("TUN切换完成"));
    } catch (...) {
        if (!self)
            co_return;
        const QString error = errorText(std::current_exception());
        addLog(QStringLiteral("TUN模式切换异常: ") + error);
        showSnackbar(QStringLiteral("TUN模式"), QStringLiteral("切换失败: ") + error, SnackLook::failure);
    }
    _isTunSwitching = false;
    later(_timings.switchLockRelease, [this] {
        _tunToggleLock = false;
        addLog(QStringLiteral("TUN模式防抖标志已重置，允许下次点击"));
    });
}

void DashboardController::toggleSystemProxy(bool enable) {
    if (switchesBlocked())
        return;
    if (_sysProxyToggleLock) {
        addLog(QStringLiteral("系统代理切换正在进行中，忽略重复点击"));
        return;
    }
    if (anyRunningTask(QStringLiteral("系统代理"), QStringLiteral("sys_proxy"))) {
        addLog(QStringLiteral("检测到系统代理任务正在执行中，忽略重复点击"));
        return;
    }
    _sysProxyToggleLock = true;
    addLog(QStringLiteral("开始切换系统代理: ") + onOff(enable));
    startDetached(QStringLiteral("DashboardController::toggleSystemProxy"),
                  [this, enable] { return runSystemProxyToggle(enable); });
}

QCoro::Task<void> DashboardController::runSystemProxyToggle(bool enable) {
    QPointer<DashboardController> self(this);
    try {
        // Switched off after a stop whose clear failed: the services still point at the core's
        // port, so the switch-off is real work even though the proxy no longer runs.
        const bool clearPending = !enable && !isProxyRunning() && ProxyManager::getInstance().setTriedSinceClear();
        if (isProxyRunning() || clearPending) {
            addLog(clearPending ? QStringLiteral("系统代理仍指向已停止的代理，执行系统代理关闭任务")
                                : QStringLiteral("代理服务正在运行，执行系统代理切换任务"));
            const ProxyPorts ports = currentPorts();
            std::shared_ptr<ServiceTask> task = std::make_shared<SystemProxyToggleTask>(
                ServiceTask::newId(QString::fromUtf8(SystemProxyToggleTask::kIdPrefix)), enable, ports.http, ports.socks,
                [](bool, const QString &, bool) {});
            const TaskResult result = co_await addOwnTask(task);
            if (!self)
                co_return;
            const QString message = result.message().value_or(QString());
            if (result.succeeded()) {
                addLog(QStringLiteral("系统代理切换成功，更新UI状态为: ") + onOff(enable));
                systemProxyEnabled.set(enable);
                showSnackbar(QStringLiteral("系统代理"), message);
            } else {
                addLog(QStringLiteral("系统代理切换失败，保持原有UI状态"));
                showSnackbar(QStringLiteral("系统代理"), message, SnackLook::failure);
            }
        } else {
            addLog(QStringLiteral("代理服务未运行，更新UI状态为: ") + onOff(enable));
            systemProxyEnabled.set(enable);
            showSnackbar(QStringLiteral("系统代理"), QStringLiteral("系统代理") +
                                                        (enable ? QStringLiteral("已启用") : QStringLiteral("已禁用")) +
                                                        QStringLiteral(" (将在代理启动后生效)"));
        }
    } catch (...) {
        if (!self)
            co_return;
        const QString error = errorText(std::current_exception());
        addLog(QStringLiteral("系统代理切换异常: ") + error);
        showSnackbar(QStringLiteral("系统代理"), QStringLiteral("切换失败: ") + error, SnackLook::failure);
    }
    later(_timings.switchLockRelease, [this] {
        _sysProxyToggleLock = false;
        addLog(QStringLiteral("系统代理防抖标志已重置，允许下次点击"));
    });
}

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
// Traffic reset

void DashboardController::resetTrafficStats() {
    startDetached(QStringLiteral("DashboardController::resetTrafficStats"), [this] { return runTrafficReset(); });
}

QCoro::Task<void> DashboardController::runTrafficReset() {
    QPointer<DashboardController> self(this);
    addLog(QStringLiteral("开始重置流量统计..."));
    try {
        std::shared_ptr<ServiceTask> task = std::make_shared<TrafficResetTask>(ServiceTask::newId(QString::fromUtf8(TrafficResetTask::kIdPrefix)),
                                                       [](bool, const QString &) {});
        const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(task);
        if (!self)
            co_return;
        const QString message = result.message().value_or(QString());
        if (result.succeeded()) {
            addLog(QStringLiteral("流量统计已重置"));
            showSnackbar(QStringLiteral("成功"), message);
            startDetached(QStringLiteral("DashboardController::updateTrafficInfo"), [this] { return updateTrafficInfo(); });
        } else {
            addLog(QStringLiteral("重置流量统计失败: ") + message);
            showSnackbar(QStringLiteral("错误"), message, SnackLook::failure);
        }
    } catch (...) {
        if (!self)
            co_return;
        const QString error = errorText(std::current_exception());
        addLog(QStringLiteral("流量重置异常: ") + error);
        showSnackbar(QStringLiteral("错误"), QStringLiteral("重置失败: ") + error, SnackLook::failure);
    }
}

// ---------------------------------------------------------------------------------------------
// Account card

QCoro::Task<bool> DashboardController::fetchUserInfo() {
    QPointer<DashboardController> self(this);
    isLoadingUserInfo.set(true);
    addLog(QStringLiteral("正在获取用户信息..."));
    try {
        UserModel user = co_await ApiService::instance().fetchUserInfo();
        if (!self)
            co_return false;
        userInfo.set(user);
        updateUserCard(user);
        addLog(QStringLiteral("用户信息获取成功"));
        isLoadingUserInfo.set(false);
        co_return true;
    } catch (...) {
        if (!self)
            co_return false;
        isLoadingUserInfo.set(false);
        addLog(QStringLiteral("获取用户信息失败: ") + errorText(std::current_exception()));
        showSnackbar(QStringLiteral("错误"), QStringLiteral("获取用户信息失败，请重试"));
        co_return false;
    }
}

void DashboardController::refreshUserInfo() {
    addLog(QStringLiteral("刷新用户信息"));
    startDetached(QStringLiteral("DashboardController::refreshUserInfo"), [this] {
        return [](QPointer<DashboardController> self) -> QCoro::Task<void> {
            const bool fetched = co_await self->fetchUserInfo();
            // Only a fetch that worked is worth announcing; a failure has shown its own error.
            if (self && fetched)
                self->showSnackbar(QStringLiteral("刷新"), QStringLiteral("用户信息已刷新"));
        }(this);
    });
}

void DashboardController::updateUserCard(const UserModel &user) {
    try {
        if (user.account && !user.account->isEmpty())
            userEmail.set(*user.account);
        if (user.expired_at)
            expireTime.set(*user.expired_at);
        if (!user.transfer_enable || !user.u || !user.d)
            return;
        const qint64 up = trafficValue(*user.u, QStringLiteral("无法解析上传流量数据: "));
        const qint64 down = trafficValue(*user.d, QStringLiteral("无法解析下载流量数据: "));
        const qint64 used = (up > 0 && down > std::numeric_limits<qint64>::max() - up) ? std::numeric_limits<qint64>::max()
                                                                                         : up + down;
        const Quota quota = quotaValue(*user.transfer_enable);
        usedTraffic.set(formatBytes(used));
        totalTraffic.set(quota.unlimited ? QStringLiteral("无限制") : formatBytes(quota.bytes));
        trafficUsagePercent.set(quota.unlimited ? QStringLiteral("0.1%") : usagePercent(used, quota.bytes));
    } catch (...) {
        AppLogger::getInstance().error(QStringLiteral("更新用户信息显示时出错: ") + errorText(std::current_exception()));
    }
}

QString DashboardController::formatBytes(qint64 bytes) {
    if (bytes <= 0)
        return QStringLiteral("0 B");
    static const char *const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    while (value >= 1024 && divisions < 5) {
        value /= 1024;
        ++divisions;
    }
    if (divisions == 0)
        return QString::number(bytes) + QStringLiteral(" B");
    return QString::number(value, 'f', 2) + QLatin1Char(' ') + QLatin1String(kUnits[divisions - 1]);
}

QString DashboardController::usagePercent(qint64 used, qint64 quota) {
    if (quota <= 0)
        return QStringLiteral("0.0%");
    return QString::number(static_cast<double>(used) / static_cast<double>(quota) * 100.0, 'f', 1) +
           QLatin1Char('%');
}

// ---------------------------------------------------------------------------------------------
// Links

QString DashboardController::withCredentials(const QString &link, const QString &email, const QString &password) {
    if (email.isEmpty() || password.isEmpty())
        return link;
    const QChar joiner = link.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
    return link + joiner + QStringLiteral("email=") + QString::fromUtf8(QUrl::toPercentEncoding(email)) +
           QStringLiteral("&password=") + QString::fromUtf8(QUrl::toPercentEncoding(password));
}

void DashboardController::rechargeAccount() {
    openLink({QStringLiteral("点击了充值续费"), &SysConfigModel::user_buy, true, QStringLiteral("充值续费"),
              QStringLiteral("充值链接未找到，请重新登录")});
}

void DashboardController::shareReferralLink() {
    openLink({QStringLiteral("点击了推广地址"), &SysConfigModel::affurl, true, QStringLiteral("推广地址"),
              QStringLiteral("推广链接未找到，请重新登录")});
}

void DashboardController::contactSupport() {
    openLink({QStringLiteral("点击了在线客服"), &SysConfigModel::user_ticket, true, QStringLiteral("在线客服"),
              QStringLiteral("客服链接未找到，请重新登录")});
}

void DashboardController::showTutorial() {
    openLink({QStringLiteral("点击了使用教程"), &SysConfigModel::user_tutorial, false, QStringLiteral("使用教程"),
              QStringLiteral("教程链接未找到，请重新登录")});
}

void DashboardController::openLink(const Link &link) {
    addLog(link.logLine);
    const std::optional<SysConfigModel> config = AppConfigManager::getInstance().getSysConfig();
    const std::optional<QString> url = config ? (*config).*(link.field) : std::nullopt;
    if (!url || url->isEmpty()) {
        showSnackbar(link.title, link.missingMessage);
        return;
    }
    if (!link.withCredentials) {
        openUrl(*url);
        return;
    }
    startDetached(QStringLiteral("DashboardController::openLink"), [this, target = *url] {
        return [](QPointer<DashboardController> self, QString target) -> QCoro::Task<void> {
            auto &preferences = SharedPreferencesUtil::instance();
            const QString emailKey = SharedPreferencesUtil::kUserEmail;
            const QString passwordKey = SharedPreferencesUtil::kUserPassword;
            const std::optional<QString> email = co_await preferences.getString(emailKey);
            const std::optional<QString> password = co_await preferences.getString(passwordKey);
            if (!self)
                co_return;
            const QString e = email.value_or(QString());
            const QString p = password.value_or(QString());
            self->addLog(QStringLiteral("正在打开链接(带认证参数)"));
            const QString full = withCredentials(target, e, p);
            // The on-screen log never shows the password; it is the last value of the link.
            const QString shown = full == target ? full
                                                 : full.chopped(QUrl::toPercentEncoding(p).size()) + QStringLiteral("***");
            self->openUrlLogged(full, shown);
        }(this, target);
    });
}

void DashboardController::openUrl(const QString &url) {
    openUrlLogged(url, url);
}

void DashboardController::openUrlLogged(const QString &url, const QString &shownUrl) {
    addLog(QStringLiteral("正在打开链接: ") + shownUrl);
    try {
        const QUrl parsed(url, QUrl::StrictMode);
        const QString scheme = parsed.scheme().toLower();
        // Only web pages go to the browser: a link of the service must not open a file or an app.
        const bool web = parsed.isValid() && (scheme == QStringLiteral("http") || scheme == QStringLiteral("https")) &&
                         !parsed.host().isEmpty();
        if (!web || !QDesktopServices::openUrl(parsed)) {
            addLog(QStringLiteral("无法打开链接: ") + shownUrl);
            showSnackbar(QStringLiteral("错误"), QStringLiteral("无法打开链接"));
        }
    } catch (...) {
        addLog(QStringLiteral("打开链接时出错: ") + errorText(std::current_exception()));
        showSnackbar(QStringLiteral("错误"), QStringLiteral("打开链接时出错"));
    }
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
// Traffic poll

void DashboardController::startTrafficMonitor() {
    stopTrafficMonitor();
    if (!isProxyRunning()) {
        addLog(QStringLiteral("代理未运行，无法启动流量监控"));
        return;
    }
    addLog(QStringLiteral("启动流量监控"));
    isTrafficMonitoring.set(true);
    startDetached(QStringLiteral("DashboardController::updateTrafficInfo"), [this] { return updateTrafficInfo(); });
    _trafficTimer = Clock::instance().schedule(_timings.trafficPoll, true, [this] {
        if (!isProxyRunning() || ShutdownFlag::isSet()) {
            stopTrafficMonitor();
            return;
        }
        startDetached(QStringLiteral("DashboardController::updateTrafficInfo"), [this] { return updateTrafficInfo(); });
    });
}

void DashboardController::stopTrafficMonitor() {
    if (_trafficTimer) {
        // Dropped on the next turn: this may run inside the timer's own tick.
        _trafficTimer->cancel();
        retireTimer(std::move(_trafficTimer));
        isTrafficMonitoring.set(false);
        addLog(QStringLiteral("停止流量监控"));
    }
    uploadSpeed.set(QStringLiteral("0 B/s"));
    downloadSpeed.set(QStringLiteral("0 B/s"));
}

QCoro::Task<void> DashboardController::updateTrafficInfo() {
    QPointer<DashboardController> self(this);
    const quint64 epoch = _epoch;
    ClashManager &manager = ClashManager::getInstance();
    try {
        const std::optional<Json> speed = co_await manager.getTrafficInfo();
        if (!self || !isCurrent(epoch))
            co_return;
        if (speed && speed->is_object()) {
            const qint64 up = intAt(*speed, "up");
            const qint64 down = intAt(*speed, "down");
            uploadSpeed.set(ClashManager::formatSpeed(up));
            downloadSpeed.set(ClashManager::formatSpeed(down));
        }
        const std::optional<Json> total = co_await manager.getTotalTrafficInfo();
        if (!self || !isCurrent(epoch))
            co_return;
        if (total && total->is_object()) {
            const qint64 up = intAt(*total, "up");
            const qint64 down = intAt(*total, "down");
            totalUpload.set(ClashManager::formatTraffic(up));
            totalDownload.set(ClashManager::formatTraffic(down));
        }
    } catch (...) {
        if (self && isCurrent(epoch))
            addLog(QStringLiteral("更新流量信息失败: ") + errorText(std::current_exception()));
    }
}

// ---------------------------------------------------------------------------------------------
// Status poll

void DashboardController::startServiceStatusMonitor() {
    stopServiceStatusMonitor();
    addLog(QStringLiteral("启动服务状态监控"));
    isServiceHealthy.set(true);
    _probeTimeoutsInARow = 0;
    startDetached(QStringLiteral("DashboardController::updateServiceStatusInfo"),
                  [this] { return updateServiceStatusInfo(); });
    _serviceStatusTimer = Clock::instance().schedule(_timings.statusPoll, true, [this] {
        if (!isProxyRunning() || ShutdownFlag::isSet()) {
            stopServiceStatusMonitor();
            return;
        }
        startDetached(QStringLiteral("DashboardController::updateServiceStatusInfo"),
                      [this] { return updateServiceStatusInfo(); });
    });
}

void DashboardController::stopServiceStatusMonitor() {
    if (_serviceStatusTimer) {
        _serviceStatusTimer->cancel();
        retireTimer(std::move(_serviceStatusTimer));
        isServiceHealthy.set(false);
        addLog(QStringLiteral("停止服务状态监控"));
    }
    serviceStatusText.set({});
    serviceStatusColor.set({});
    serviceConnectionText.set({});
}

QCoro::Task<void> DashboardController::updateServiceStatusInfo() {
    QPointer<DashboardController> self(this);
    const quint64 epoch = _epoch;
    auto stale = [&] { return !self || !isCurrent(epoch); };
    try {
        ClashManager &manager = ClashManager::getInstance();
        const Json status = co_await manager.getServiceStatusInfo();
        if (stale())
            co_return;
        const bool expected = isProxyRunning();
        bool actual = false;
        bool probeTimedOut = false;
        if (expected)
            actual = co_await checkServiceStatusRealTime(&probeTimedOut);
        else
            actual = co_await manager.isServiceAvailable();
        if (stale())
            co_return;
        const bool initialised = boolAt(status, "isInitialized");
        bool connected = boolAt(mapAt(status, "connection"), "connected");
        // A process that lives but no longer answers is not a healthy core (the map's own probe
        // is not read, so it says connected); one late answer may be a busy machine, two in a row
        // are not. A rate-limited probe is an answer.
        _probeTimeoutsInARow = expected && probeTimedOut ? _probeTimeoutsInARow + 1 : 0;
        if (_probeTimeoutsInARow >= 2) {
            addLog(QStringLiteral("实时检查：内核连续两次未响应，视为不可用"));
            actual = false;
            connected = false;
        }
        if (expected && actual) {
            co_await syncActualProxyStates();
            if (stale())
                co_return;
        }
        addLog(QStringLiteral("状态检查 - 期望运行:") + boolText(expected) + QStringLiteral(", 实际可用:") +
               boolText(actual) + QStringLiteral(", 停止中:") + boolText(_stopInProgress) + QStringLiteral(", 重启中:") +
               boolText(_isAutoRestarting) + QStringLiteral(", 自动重启启用:") + boolText(autoRestartEnabled()));
        if (expected && !actual && !_stopInProgress && !_isAutoRestarting && !_isTunSwitching) {
            // During a quit the core goes away on purpose.
            if (ShutdownFlag::isSet())
                co_return;
            co_await handleAutoRestart();
            if (stale())
                co_return;
        }

        const auto statusIt = status.find("status");
        const QString state = statusIt != status.end() && statusIt->is_string() ? jsonText(*statusIt)
                                                                                : QStringLiteral("stopped");
        if (_isAutoRestarting) {
            serviceStatusText.set(QStringLiteral("正在自动重启服务..."));
            serviceStatusColor.set(QStringLiteral("#FFD93D"));
        } else if (!initialised) {
            serviceStatusText.set(QStringLiteral("服务未初始化"));
            serviceStatusColor.set(QStringLiteral("#FF6B6B"));
        } else if (connected && actual) {
            serviceStatusText.set(QStringLiteral("连接成功 - 服务运行正常"));
            serviceStatusColor.set(QStringLiteral("#6BCF7F"));
            _autoRestartCount = 0;
        } else if (state == QStringLiteral("starting")) {
            serviceStatusText.set(QStringLiteral("服务启动中 - 正在建立Socket连接"));
            serviceStatusColor.set(QStringLiteral("#FFD93D"));
        } else {
            serviceStatusText.set(QStringLiteral("服务已停止"));
            serviceStatusColor.set(QStringLiteral("#FF6B6B"));
        }
        const bool hasPorts = status.contains("ports");
        serviceConnectionText.set(hasPorts && (connected || actual) ? QStringLiteral("连接正常") : QString());
        isServiceHealthy.set(connected || actual);
    } catch (...) {
        if (stale())
            co_return;
        addLog(QStringLiteral("更新服务状态信息失败: ") + errorText(std::current_exception()));
        serviceStatusText.set(QStringLiteral("状态获取失败"));
        serviceStatusColor.set(QStringLiteral("#FF4757"));
        serviceConnectionText.set({});
        isServiceHealthy.set(false);
    }
}

QCoro::Task<void> DashboardController::syncActualProxyStates() {
    QPointer<DashboardController> self(this);
    addLog(QStringLiteral("同步代理状态: 跳过TUN状态同步（使用任务驱动模式）"));
    try {
        const Json status = co_await ClashManager::getInstance().getServiceStatusInfo();
        if (!self)
            co_return;
        const Json ports = mapAt(status, "ports");
        const bool portOpen = intAt(ports, "mixed") > 0 || intAt(ports, "http") > 0;
        if (!portOpen || systemProxyEnabled() || !isProxyRunning())
            co_return;
        try {
            const Json proxy = co_await ProxyManager::getInstance().getSystemProxy();
            if (!self)
                co_return;
            const bool enabled = boolAt(proxy, "enabled");
            if (enabled != systemProxyEnabled()) {
                auto word = [](bool on) { return on ? QStringLiteral("已启用") : QStringLiteral("已禁用"); };
                addLog(QStringLiteral("同步系统代理状态: UI显示") + word(systemProxyEnabled()) + QStringLiteral(", 实际") +
                       word(enabled));
                systemProxyEnabled.set(enabled);
            }
        } catch (...) {
            if (self)
                addLog(QStringLiteral("检查系统代理实际状态失败: ") + errorText(std::current_exception()));
        }
    } catch (...) {
        if (self)
            addLog(QStringLiteral("同步实际代理状态失败: ") + errorText(std::current_exception()));
    }
}

// ---------------------------------------------------------------------------------------------
// Automatic and manual restart

QCoro::Task<void> DashboardController::handleAutoRestart(std::optional<QString> startFailure) {
    QPointer<DashboardController> self(this);
    if (ShutdownFlag::isSet())
        co_return;
    if (!autoRestartEnabled()) {
        addLog(QStringLiteral("检测到服务异常，但自动重启功能已禁用"));
        co_return;
    }
    if (_autoRestartCount >= kMaxAutoRestarts) {
        addLog(QStringLiteral("已达到最大自动重启次数(3)，停止自动重启"));
        const QString exhausted = QStringLiteral("服务多次异常退出，已停止自动重启。请手动重新启动或检查系统状态。");
        // Orange when it ends a running proxy: the warning of a proxy that had to be switched off.
        showSnackbar(QStringLiteral("服务异常"), exhausted, isProxyRunning() ? SnackLook::warning : SnackLook::plain,
                     _timings.restartsExhaustedSnackbar);
        if (isProxyRunning())
            endStoppedAfterRestart();
        co_return;
    }
    const qint64 now = Clock::instance().monotonicMs();
    if (_lastAutoRestartTime && now - *_lastAutoRestartTime < _timings.restartCooldown) {
        const qint64 remaining = (_timings.restartCooldown - (now - *_lastAutoRestartTime)) / 1000;
        const QString cooling = QStringLiteral("自动重启冷却中，剩余时间: ") + QString::number(remaining) + QStringLiteral("秒");
        addLog(cooling);
        refuseRestart(cooling, startFailure);
        co_return;
    }
    _isAutoRestarting = true;
    ++_autoRestartCount;
    _lastAutoRestartTime = now;
    const QString attempt = QString::number(_autoRestartCount) + QLatin1Char('/') + QString::number(kMaxAutoRestarts);
    addLog(QStringLiteral("检测到服务异常退出，开始自动重启 (尝试 ") + attempt + QLatin1Char(')'));
    addLog(QStringLiteral("暂停流量和服务状态监控，等待重启完成"));
    stopTrafficMonitor();
    stopServiceStatusMonitor();
    showSnackbar(QStringLiteral("自动重启"), QStringLiteral("检测到服务异常，正在自动重启... (尝试 ") + attempt + QLatin1Char(')'),
                 SnackLook::plain, _timings.restartingSnackbar);

    const quint64 epoch = _epoch;
    const bool wasRunning = isProxyRunning();
    const bool rescuesStart = startFailure.has_value();
    const bool tunMode = tunModeEnabled();
    beginOwnTask();
    std::shared_ptr<ServiceTask> task = std::make_shared<AutoRestartTask>(
        ServiceTask::newId(QString::fromUtf8(AutoRestartTask::kIdPrefix)), tunMode, proxyMode(),
        [self, epoch, wasRunning, rescuesStart, tunMode](bool success, const QString &message) {
            if (!self)
                return;
            // Called once, from the body, when the restart has really ended: only now may a
            // waiting stop go on.
            self->onAutoRestartComplete(epoch, wasRunning, rescuesStart, tunMode, success, message);
            self->endOwnTask();
        });
    const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(task);
    Q_UNUSED(result);
}

void DashboardController::refuseRestart(const QString &reason, const std::optional<QString> &startFailure) {
    if (isProxyRunning()) {
        endStoppedAfterRestart();
        showSnackbar(QStringLiteral("自动重启失败"), reason, SnackLook::warning);
        return;
    }
    // A start that failed and may not be rescued now says so, instead of only logging it.
    if (startFailure)
        showErrorDialog(*startFailure + QStringLiteral("\n\n") + reason, QStringLiteral("启动失败"));
}

void DashboardController::endStoppedAfterRestart() {
    // The system proxy would otherwise point at a core that is gone: clear it and end stopped.
    // The epoch moves as at a stop, so work begun for the running proxy shows nothing more.
    ++_epoch;
    const ProxyPorts ports = currentPorts();
    std::shared_ptr<ServiceTask> clear = std::make_shared<SystemProxyToggleTask>(
        ServiceTask::newId(QString::fromUtf8(SystemProxyToggleTask::kIdPrefix)), false, ports.http, ports.socks,
        [](bool, const QString &, bool) {});
    startDetached(QStringLiteral("DashboardController::clearSystemProxy"), [this, clear] { return addOwnTask(clear); });
    stopTrafficMonitor();
    stopServiceStatusMonitor();
    isProxyRunning.set(false);
    systemProxyEnabled.set(false);
    tunModeEnabled.set(false);
    proxyStatusText.set(QStringLiteral("启动失败"));
}

void DashboardController::onAutoRestartComplete(quint64 epoch, bool wasRunning, bool rescuesStart, bool tunMode,
                                                bool success, const QString &message) {
    _isAutoRestarting = false;
    // A stop or start since, or a quit: this restart's outcome is no longer the user's state.
    if (!isCurrent(epoch) || ShutdownFlag::isSet())
        return;
    if (success) {
        addLog(QStringLiteral("自动重启完成，所有配置已恢复"));
        isProxyRunning.set(true);
        isStarting.set(false);
        proxyStatusText.set(QStringLiteral("运行中"));
        if (!isCurrent(epoch))
            return;
        if (rescuesStart) {
            // The restart finished the start that failed: it ends as every successful start does.
            proxyStatusText.set(QStringLiteral("代理服务已启动"));
            addLog(QStringLiteral("启动由自动重启完成，启用系统代理"));
            toggleSystemProxy(true);
            if (tunMode) {
                tunModeEnabled.set(true);
                addLog(QStringLiteral("已同步TUN模式UI状态为启用"));
            }
            if (!isCurrent(epoch))
                return;
        }
        addLog(QStringLiteral("恢复流量和服务状态监控"));
        startTrafficMonitor();
        startServiceStatusMonitor();
        _autoRestartCount = 0;
        showSnackbar(QStringLiteral("自动重启成功"),
                     message.isEmpty() ? QStringLiteral("服务已自动重启并恢复配置") : message, SnackLook::success,
                     _timings.restartSucceededSnackbar);
        return;
    }
    addLog(QStringLiteral("自动重启失败: ") + message);
    if (wasRunning)
        endStoppedAfterRestart();
    showSnackbar(QStringLiteral("自动重启失败"), message.isEmpty() ? QStringLiteral("服务自动重启失败，请手动重新启动") : message,
                 SnackLook::warning);
}

void DashboardController::performManualRestart() {
    _isManualRestarting = true;
    addLog(QStringLiteral("开始执行手动重启内核..."));
    showSnackbar(QStringLiteral("正在重启"), QStringLiteral("正在手动重启代理内核，请稍候..."), SnackLook::plain,
                 _timings.manualRestartSnackbar);
    const quint64 epoch = _epoch;
    QPointer<DashboardController> self(this);
    beginOwnTask();
    std::shared_ptr<ServiceTask> task = std::make_shared<AutoRestartTask>(ServiceTask::newId(QString::fromUtf8(AutoRestartTask::kManualIdPrefix)),
                                                  tunModeEnabled(), proxyMode(),
                                                  [self, epoch](bool success, const QString &message) {
                                                      if (!self)
                                                          return;
                                                      self->onManualRestartComplete(epoch, success, message);
                                                      self->endOwnTask();
                                                  });
    startDetached(QStringLiteral("DashboardController::manualRestart"), [task] {
        return [](std::shared_ptr<ServiceTask> t) -> QCoro::Task<void> {
            const TaskResult result = co_await ServiceTaskManager::getInstance().addTask(t);
            Q_UNUSED(result);
        }(task);
    });
}

void DashboardController::onManualRestartComplete(quint64 epoch, bool success, const QString &message) {
    _isManualRestarting = false;
    if (!isCurrent(epoch) || ShutdownFlag::isSet())
        return;
    if (success) {
        addLog(QStringLiteral("手动重启内核成功"));
        resetAutoRestartState();
        addLog(QStringLiteral("等待内核完全启动..."));
        later(_timings.manualRestartStart, [this, epoch] {
            if (!isCurrent(epoch))
                return;
            addLog(QStringLiteral("重新尝试启动代理服务..."));
            startProxy();
        });
        showSnackbar(QStringLiteral("重启成功"), QStringLiteral("内核已重启，正在启动代理服务..."), SnackLook::success);
        return;
    }
    addLog(QStringLiteral("手动重启内核失败: ") + message);
    showErrorDialog(QStringLiteral("手动重启内核失败：\n") + message +
                        QStringLiteral("\n\n建议：\n• 检查应用权限\n• 重新启动应用\n• 联系技术支持"),
                    QStringLiteral("重启失败"));
}

void DashboardController::resetAutoRestartState() {
    _autoRestartCount = 0;
    _lastAutoRestartTime.reset();
    _isAutoRestarting = false;
    _isTunSwitching = false;
    addLog(QStringLiteral("自动重启状态已重置"));
}

void DashboardController::onCoreProcessExit() {
    if (ShutdownFlag::isSet())
        return;
    if (!isProxyRunning() || !autoRestartEnabled() || _stopInProgress || _isAutoRestarting || _isTunSwitching)
        return;
    addLog(QStringLiteral("检测到libclash-helper进程意外退出，立即触发自动重启检查"));
    microtask([this] {
        startDetached(QStringLiteral("DashboardController::autoRestart"), [this] { return handleAutoRestart(); });
    });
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

void DashboardController::retireTimer(std::unique_ptr<ClockTimer> timer) {
    // A poll may be stopped from inside its own tick; the timer is dropped on a later turn.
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

void DashboardController::showKernelDialog(KernelDialog kind) {
    QPointer<DashboardController> self(this);
    auto manualRestart = [self](const QString &line) {
        return [self, line] {
            if (!self)
                return;
            self->addLog(line);
            self->performManualRestart();
        };
    };
    if (kind == KernelDialog::notStarted) {
        AppDialogs::showConfirmDialog(
            QStringLiteral("取消"),
            QStringLiteral("检测到代理内核未启动或进程意外退出。\n\n可能原因：\n• 进程被手动结束\n• 系统资源不足\n• 防火墙阻止运行\n"
                           "• 应用权限不足\n\n请选择手动重启内核以恢复服务。"),
            [self] {
                if (self)
                    self->addLog(QStringLiteral("用户取消手动重启"));
            },
            manualRestart(QStringLiteral("用户选择手动重启内核")), QStringLiteral("内核未启动"));
        return;
    }
    AppDialogs::showConfirmDialog(
        QStringLiteral("重试连接"),
        QStringLiteral("内核进程运行中，但连接检测失败。\n\n可能原因：\n• 内核正在启动中\n• Socket连接超时\n• 内核响应异常\n• 端口被占用\n\n"
                       "建议手动重启内核以恢复正常连接。"),
        [self] {
            if (!self)
                return;
            self->addLog(QStringLiteral("用户选择重试连接"));
            const quint64 epoch = self->_epoch;
            self->later(self->_timings.retryConnection, [controller = self.data(), epoch] {
                if (controller->isCurrent(epoch))
                    controller->startProxy();
            });
        },
        manualRestart(QStringLiteral("用户选择手动重启内核（连接异常）")), QStringLiteral("内核连接异常"));
}
