#include "engine/ClashManager.h"

#include "desktop/proxy/PortUtils.h"
#include "engine/ClashService.h"
#include "engine/ConfigGenerator.h"
#include "engine/NodeAdapter.h"
#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "settings/AppConfigManager.h"
#include "settings/PasswordManager.h"

#include <QHostAddress>

#include <memory>
#include <stdexcept>
#include <vector>

using json = nlohmann::ordered_json;

// Awaited results are kept in a named local before they are tested, and arguments of awaited
// calls are named locals: GCC 12 miscompiles some coroutines that test a co_await expression
// directly in an if condition (the awaiting frame is then resumed at a wrong address) and
// destroys temporaries inside a co_await expression twice.

namespace {

const QString kPlatform = QStringLiteral("macos");
const QString kNotInitialized = QStringLiteral("Clash 服务未初始化");

// A failure raised inside an operation; its text reads like the one the log and the tasks show
// ("Exception: " + reason).
class ManagerError : public std::runtime_error {
public:
    explicit ManagerError(const QString &reason)
        : std::runtime_error(QStringLiteral("Exception: %1").arg(reason).toStdString()) {}
};

QString errorText(const std::exception &e) {
    return QString::fromUtf8(e.what());
}

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString jsonText(const json &value) {
    return QString::fromStdString(value.dump());
}

// A failure reply of the channel reads as {"success": false, "error": …}.
std::optional<QString> failureOf(const json &value) {
    if (!value.is_object())
        return std::nullopt;
    auto success = value.find("success");
    if (success == value.end() || !success->is_boolean() || success->get<bool>())
        return std::nullopt;
    auto error = value.find("error");
    if (error != value.end() && error->is_string())
        return QString::fromStdString(error->get<std::string>());
    return jsonText(value);
}

// Why the core did not take a configuration: the error of a failure reply, else its whole text.
QString refusalReason(const QString &answer) {
    json decoded = json::parse(answer.toStdString(), nullptr, false);
    if (auto failure = failureOf(decoded))
        return *failure;
    return answer;
}

QString isoLocalTime() {
    return Clock::instance().now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

json connectionState(bool connected, std::optional<QString> error) {
    json connection = json::object();
    connection["connected"] = connected;
    connection["api_available"] = connected;
    if (error)
        connection["error"] = error->toStdString();
    connection["last_check"] = isoLocalTime().toStdString();
    return connection;
}

AppLogger &logger() {
    return AppLogger::getInstance();
}

QString formatScaled(qint64 value, const char *unit) {
    constexpr double kKiB = 1024.0;
    constexpr double kMiB = kKiB * 1024.0;
    constexpr double kGiB = kMiB * 1024.0;
    if (value < 1024)
        return QStringLiteral("%1 %2").arg(value).arg(QLatin1String(unit));
    const auto v = static_cast<double>(value);
    if (v < kMiB)
        return QStringLiteral("%1 K%2").arg(v / kKiB, 0, 'f', 1).arg(QLatin1String(unit));
    if (v < kGiB)
        return QStringLiteral("%1 M%2").arg(v / kMiB, 0, 'f', 1).arg(QLatin1String(unit));
    return QStringLiteral("%1 G%2").arg(v / kGiB, 0, 'f', 2).arg(QLatin1String(unit));
}

} // namespace

QString serviceStatusName(ServiceStatus status) {
    switch (status) {
    case ServiceStatus::stopped:
        return QStringLiteral("ServiceStatus.stopped");
    case ServiceStatus::starting:
        return QStringLiteral("ServiceStatus.starting");
    case ServiceStatus::running:
        return QStringLiteral("ServiceStatus.running");
    case ServiceStatus::error:
        return QStringLiteral("ServiceStatus.error");
    }
    return {};
}

json ProxyGroupMapping::toJson() const {
    json map = json::object();
    map[group.toStdString()] = proxy.toStdString();
    return map;
}

// The administrator passwords an operation holds. Whatever repeats one (sudo's prompt, a failing
// tool, a reply of the core) while it is held reaches no log line as itself, whoever writes the
// line, and lastError() keeps it masked after the operation.
class ClashManager::PasswordsInUse {
public:
    explicit PasswordsInUse(ClashManager &manager) : _manager(manager) {}
    ~PasswordsInUse() { _manager._lastError = AppLogger::getInstance().masked(_manager._lastError); }
    PasswordsInUse(const PasswordsInUse &) = delete;
    PasswordsInUse &operator=(const PasswordsInUse &) = delete;

    void hold(const std::optional<QString> &password) {
        if (password && !password->isEmpty())
            _scopes.push_back(std::make_unique<AppLogger::SecretScope>(*password));
    }

private:
    ClashManager &_manager;
    std::vector<std::unique_ptr<AppLogger::SecretScope>> _scopes;
};

ClashManager &ClashManager::getInstance() {
    static ClashManager instance;
    return instance;
}

ClashManager::ListenerPorts ClashManager::ListenerPorts::of(const AppConfigModel &settings) {
    return {settings.mixedPort, settings.port, settings.socksPort};
}

void ClashManager::holdListenerPorts() {
    _heldPorts = ListenerPorts::of(AppConfigManager::getInstance().config());
    logger().info(QStringLiteral("代理启动，锁定监听端口: mixed %1, http %2, socks %3")
                      .arg(_heldPorts->mixed ? QString::number(*_heldPorts->mixed) : QStringLiteral("-"),
                           _heldPorts->http ? QString::number(*_heldPorts->http) : QStringLiteral("-"),
                           _heldPorts->socks ? QString::number(*_heldPorts->socks) : QStringLiteral("-")));
}

ClashManager::ListenerPorts ClashManager::listenerPorts() const {
    return _heldPorts ? *_heldPorts : ListenerPorts::of(AppConfigManager::getInstance().config());
}

void ClashManager::resetForTests() {
    _timings = Timings{};
    _heldPorts.reset();
    _isRunning = false;
    _isTunMode = false;
    _listenersCore = 0;
    _lastError.clear();
    _currentMode = QStringLiteral("rule");
    _profileId = QStringLiteral("tarnel");
    _status = ServiceStatus::stopped;
}

void ClashManager::markProcessStopped() {
    _status = ServiceStatus::stopped;
    _isRunning = false;
    setListenersStarted(false);
}

void ClashManager::setListenersStarted(bool started) {
    _listenersCore = started ? ClashService::getInstance().liveCoreGeneration() : 0;
}

QString ClashManager::lastError() const {
    return AppLogger::getInstance().masked(_lastError);
}

bool ClashManager::listenersStarted() const {
    // A core that exited took its listeners with it, whether or not anyone has looked since.
    return _listenersCore != 0 && _listenersCore == ClashService::getInstance().liveCoreGeneration();
}

// ---------------------------------------------------------------------------------------------
// Control

QCoro::Task<bool> ClashManager::initializeWithDefaultSettings() {
    try {
        logger().info(QStringLiteral("初始化服务并恢复默认设置"));
        auto &store = AppConfigManager::getInstance();
        const AppConfigModel settings = store.config();

        std::optional<json> newTun;
        const auto &tun = settings.tun;
        if (tun && tun->is_object() && tun->contains("enable") && tun->at("enable") == true) {
            logger().info(QStringLiteral("本地配置中TUN已启用，将在初始化时禁用"));
            // Only the switch goes back to off; the user's other TUN settings stay.
            json disabled = *tun;
            disabled["enable"] = false;
            newTun = disabled;
        }
        std::optional<QString> newMode;
        if (settings.mode && *settings.mode != QStringLiteral("rule")) {
            logger().info(QStringLiteral("本地配置中模式为%1，将在初始化时切换到规则模式").arg(*settings.mode));
            newMode = QStringLiteral("rule");
        }

        if (newTun || newMode) {
            logger().info(QStringLiteral("更新本地配置为默认设置（仅配置更新，不触发UI）"));
            AppConfigModel reset = settings;
            if (newTun)
                reset.tun = newTun;
            if (newMode)
                reset.mode = newMode;
            startDetached(QStringLiteral("静默保存默认设置"),
                          [reset]() -> QCoro::Task<void> { co_await AppConfigManager::getInstance().updateConfigSilently(reset); });
            _currentMode = QStringLiteral("rule");
            _isTunMode = false;
            logger().info(QStringLiteral("已静默将配置恢复为默认设置（规则模式，关闭TUN）"));
        } else {
            logger().info(QStringLiteral("当前已是默认设置，无需更新"));
        }
        co_return true;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("初始化并恢复默认设置失败: %1").arg(errorText(e)));
        co_return false;
    }
}

QCoro::Task<bool> ClashManager::isServiceAvailable() {
    auto &service = ClashService::getInstance();
    try {
        if (!service.isInitialized()) {
            _status = ServiceStatus::stopped;
            setListenersStarted(false);
            co_return false;
        }
        const bool coreRunning = co_await service.isCoreRunning();
        if (!coreRunning) {
            markProcessStopped();
            co_return false;
        }
        try {
            // The reply is not examined: a core that answers at all is alive.
            co_await service.invokeAction(ActionMethod::getIsRunning, std::nullopt, _timings.probeTimeoutMs);
        } catch (const std::exception &) {
            _status = ServiceStatus::starting;
            _isRunning = false;
            co_return false;
        }
        _status = ServiceStatus::running;
        _isRunning = true;
        co_return true;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("服务可用性检查异常: %1").arg(errorText(e)));
        _status = ServiceStatus::error;
        _isRunning = false;
        co_return false;
    }
}

QCoro::Task<void> ClashManager::initialize() {
    auto &service = ClashService::getInstance();
    try {
        if (service.isInitialized()) {
            logger().info(QStringLiteral("ClashService 已初始化，跳过"));
            co_return;
        }
        logger().info(QStringLiteral("初始化 ClashService..."));
        const bool initialized = co_await service.initialize();
        if (!initialized)
            throw ManagerError(QStringLiteral("ClashService 初始化失败"));
        logger().info(QStringLiteral("ClashService 初始化成功"));
    } catch (const std::exception &e) {
        const QString text = QStringLiteral("初始化 ClashService 失败: %1").arg(errorText(e));
        logger().error(text);
        throw ManagerError(text);
    }
}

QCoro::Task<bool> ClashManager::startClash() {
    _lastError.clear();
    auto &service = ClashService::getInstance();
    // Whatever ran before, only this start's success says the listeners run now.
    setListenersStarted(false);
    try {
        if (!service.isInitialized()) {
            logger().error(kNotInitialized);
            throw ManagerError(kNotInitialized);
        }
        _isRunning = co_await service.isCoreRunning();
        logger().info(QStringLiteral("Clash Core 运行状态: %1").arg(boolText(_isRunning)));
        logger().info(QStringLiteral("启动Clash监听器..."));
        const bool listening = co_await service.startListener();
        if (!listening)
            throw ManagerError(QStringLiteral("启动Clash监听失败"));
        logger().info(QStringLiteral("Clash 监听器启动成功"));
        _isRunning = true;
        setListenersStarted(true);
        co_return true;
    } catch (const std::exception &e) {
        _lastError = errorText(e);
        logger().error(QStringLiteral("启动 Clash 失败: %1").arg(_lastError));
        co_return false;
    }
}

QCoro::Task<bool> ClashManager::stopClash() {
    auto &service = ClashService::getInstance();
    // Even a stop the core did not confirm leaves no listener the client may count on.
    setListenersStarted(false);
    try {
        if (!service.isInitialized())
            throw ManagerError(kNotInitialized);
        const bool stopped = co_await service.stopListener();
        if (!stopped)
            throw ManagerError(QStringLiteral("停止 Clash 监听失败"));
        _isRunning = false;
        // The proxy is off: the next start takes the ports from the settings again.
        _heldPorts.reset();
        co_return true;
    } catch (const std::exception &e) {
        _lastError = errorText(e);
        co_return false;
    }
}

QCoro::Task<bool> ClashManager::updateConfig(bool tunMode, bool isPatch, std::optional<ProxyGroupMapping> selectedMap) {
    co_return co_await loadConfig(tunMode, isPatch, std::move(selectedMap), std::nullopt);
}

QCoro::Task<bool> ClashManager::loadConfig(bool tunMode, bool isPatch, std::optional<ProxyGroupMapping> selectedMap,
                                           std::optional<QString> mode) {
    // A failed load names its cause in lastError, so the start and restart messages quote it.
    auto fail = [this](const QString &logLine, const QString &cause) {
        logger().error(logLine);
        _lastError = cause;
        return false;
    };
    try {
        auto &store = AppConfigManager::getInstance();
        auto &service = ClashService::getInstance();
        logger().info(QStringLiteral("更新 Clash 配置，补丁模式: %1, TUN模式: %2").arg(boolText(isPatch), boolText(tunMode)));
        const AppConfigModel settings = store.config();
        const std::optional<json> stored = settings.tun;
        logger().info(QStringLiteral("当前 appConfig 中的 TUN 配置: %1")
                          .arg(stored ? jsonText(*stored) : QStringLiteral("null")));

        const std::optional<NodeModel> selected = co_await store.getSelectedNode();
        if (selected)
            logger().info(QStringLiteral("使用选中的节点: %1 (ID: %2)")
                              .arg(selected->name.value_or(QStringLiteral("null")),
                                   selected->id ? QString::number(*selected->id) : QStringLiteral("null")));
        else
            logger().warning(QStringLiteral("未找到选中的节点，可能导致配置异常"));

        const QList<NodeModel> nodes = store.nodeList.get();
        logger().info(QStringLiteral("节点列表包含 %1 个节点").arg(nodes.size()));
        if (nodes.isEmpty()) {
            const QString cause = QStringLiteral("节点列表为空，无法生成配置");
            co_return fail(cause, cause);
        }

        auto storedValue = [&](const char *key) -> std::optional<json> {
            if (stored && stored->is_object() && stored->contains(key) && !(*stored)[key].is_null())
                return (*stored)[key];
            return std::nullopt;
        };
        json tun = json::object();
        if (tunMode) {
            tun["enable"] = true;
            tun["stack"] = storedValue("stack").value_or("system");
            if (auto device = storedValue("device"))
                tun["device"] = *device;
            tun["auto-route"] = storedValue("auto-route").value_or(true);
            tun["auto-redirect"] = storedValue("auto-redirect").value_or(true);
            tun["auto-detect-interface"] = storedValue("auto-detect-interface").value_or(true);
            tun["dns-hijack"] = storedValue("dns-hijack").value_or(json::array({"any:53"}));
            if (auto exclude = storedValue("inet4-route-exclude-address"))
                tun["inet4-route-exclude-address"] = *exclude;
            const json &stack = tun["stack"];
            logger().info(QStringLiteral("TUN 模式已启用，使用 appConfig 配置，操作系统: %1，栈: %2")
                              .arg(kPlatform, stack.is_string() ? QString::fromStdString(stack.get<std::string>())
                                                                : jsonText(stack)));
        } else if (stored && stored->is_object()) {
            tun = *stored;
            tun["enable"] = false;
            logger().info(QStringLiteral("TUN 模式已禁用，使用配置中的 TUN 设置"));
        } else {
            tun["enable"] = false;
            tun["stack"] = "system";
            tun["auto-route"] = true;
            logger().info(QStringLiteral("TUN 模式已禁用，使用默认 TUN 配置，操作系统: %1，栈: system").arg(kPlatform));
        }

        AppConfigModel effective = settings;
        effective.tun = tun;
        if (_heldPorts) {
            // A running proxy stays on the ports the system proxy points at.
            effective.mixedPort = _heldPorts->mixed;
            effective.port = _heldPorts->http;
            effective.socksPort = _heldPorts->socks;
        }
        if (mode)
            effective.mode = *mode;
        std::optional<QString> selectedId;
        if (selected && selected->id)
            selectedId = QString::number(*selected->id);
        const clash::ClashConfig config = NodeAdapter::getInstance().convertToClashConfig(nodes, effective, selectedId);

        QString fileName = _profileId + QStringLiteral(".yaml");
        const QString path = co_await ConfigGenerator::getInstance().generateConfig(config, std::move(fileName));
        logger().info(QStringLiteral("配置文件已生成: %1").arg(path));

        ProxyGroupMapping mapping;
        if (selectedMap)
            mapping = *selectedMap;
        else if (selected && selected->name)
            mapping = ProxyGroupMapping{QStringLiteral("Proxy"), *selected->name};

        co_await service.forceGc();

        json request = json::object();
        request["profile-id"] = _profileId.toStdString();
        request["config"] = config.toJson();
        json params = json::object();
        params["is-patch"] = isPatch;
        params["selected-map"] = mapping.toJson();
        params["test-url"] = ClashService::delayTestUrl().toStdString();
        params["override-dns"] = false;
        request["params"] = params;

        if (!service.isInitialized())
            co_return fail(kNotInitialized, kNotInitialized);

        co_await service.getProfile();
        QString requestText = jsonText(request);
        const QString answer = co_await service.updateConfig(std::move(requestText));
        if (!answer.isEmpty())
            co_return fail(QStringLiteral("更新配置失败: %1").arg(answer), refusalReason(answer));
        logger().info(QStringLiteral("配置更新成功"));
        co_return true;
    } catch (const std::exception &e) {
        co_return fail(QStringLiteral("更新配置失败: %1").arg(errorText(e)), errorText(e));
    }
}

QCoro::Task<ProxyGroupMapping> ClashManager::getProxyGroupMapping(std::optional<QString> nodeName,
                                                                  std::optional<QString> mode) {
    try {
        const QString effectiveMode = mode.value_or(_currentMode);
        QString name;
        if (nodeName) {
            name = *nodeName;
        } else {
            const auto selected = co_await AppConfigManager::getInstance().getSelectedNode();
            if (!selected || !selected->name) {
                logger().warning(QStringLiteral("未找到选中节点，返回空映射"));
                co_return ProxyGroupMapping{};
            }
            name = *selected->name;
            logger().info(QStringLiteral("使用当前选中节点: %1").arg(name));
        }
        if (effectiveMode == QStringLiteral("rule")) {
            logger().info(QStringLiteral("规则模式，映射: Proxy -> %1").arg(name));
            co_return ProxyGroupMapping{QStringLiteral("Proxy"), name};
        }
        if (effectiveMode == QStringLiteral("global")) {
            logger().info(QStringLiteral("全局模式，映射: GLOBAL -> %1").arg(name));
            co_return ProxyGroupMapping{QStringLiteral("GLOBAL"), name};
        }
        logger().warning(QStringLiteral("模式 %1 不支持代理组映射，返回空映射").arg(effectiveMode));
        co_return ProxyGroupMapping{};
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("获取代理组映射失败: %1").arg(errorText(e)));
        co_return ProxyGroupMapping{};
    }
}

QCoro::Task<bool> ClashManager::switchProxy(QString group, QString proxy) {
    _lastError.clear();
    auto &service = ClashService::getInstance();
    try {
        if (!service.isInitialized())
            throw ManagerError(kNotInitialized);
        if (!_isRunning)
            throw ManagerError(QStringLiteral("Clash 未运行，无法切换代理"));
        logger().info(QStringLiteral("切换代理: %1 -> %2").arg(group, proxy));
        const QString answer = co_await service.changeProxy(group, proxy);
        if (!answer.isEmpty())
            throw ManagerError(QStringLiteral("切换代理失败: %1").arg(answer));

        auto &store = AppConfigManager::getInstance();
        const QList<NodeModel> nodes = store.nodeList.get();
        for (const NodeModel &node : nodes) {
            if (node.name == proxy) {
                logger().info(QStringLiteral("找到匹配的节点（ID: %1，名称: %2），保存为选中节点")
                                  .arg(node.id ? QString::number(*node.id) : QStringLiteral("null"), proxy));
                co_await store.setSelectedNode(node);
                break;
            }
        }
        logger().info(QStringLiteral("代理切换成功: %1 -> %2").arg(group, proxy));
        co_return true;
    } catch (const std::exception &e) {
        _lastError = errorText(e);
        logger().error(QStringLiteral("切换代理失败: %1").arg(_lastError));
        co_return false;
    }
}

QCoro::Task<bool> ClashManager::reapplySelectedNode() {
    try {
        const auto selected = co_await AppConfigManager::getInstance().getSelectedNode();
        if (!selected || !selected->name) {
            logger().warning(QStringLiteral("未找到选中的节点，跳过代理切换"));
            co_return true;
        }
        const QString name = *selected->name;
        logger().info(QStringLiteral("重新应用选中节点：%1").arg(name));
        const ProxyGroupMapping mapping = co_await getProxyGroupMapping(name);
        if (mapping.isNone()) {
            logger().warning(QStringLiteral("当前模式不支持代理组映射或无节点，跳过切换"));
            co_return true;
        }
        const bool switched = co_await switchProxy(mapping.group, mapping.proxy);
        if (switched) {
            logger().info(QStringLiteral("成功将节点 %1 应用到 %2 组").arg(mapping.proxy, mapping.group));
            co_return true;
        }
        logger().error(QStringLiteral("将节点应用到 %1 组失败: %2").arg(mapping.group, _lastError));
        co_return false;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("重新应用选中节点失败: %1").arg(errorText(e)));
        co_return false;
    }
}

QCoro::Task<bool> ClashManager::switchMode(QString mode, bool tunMode) {
    if (mode != QStringLiteral("rule") && mode != QStringLiteral("global") && mode != QStringLiteral("direct")) {
        _lastError = QStringLiteral("无效的模式: %1").arg(mode);
        co_return false;
    }
    _lastError.clear();
    auto &service = ClashService::getInstance();
    if (!service.isInitialized()) {
        _lastError = QStringLiteral("Exception: %1").arg(kNotInitialized);
        co_return false;
    }
    try {
        auto &store = AppConfigManager::getInstance();
        const auto selected = co_await store.getSelectedNode();
        const bool named = selected && selected->name;
        logger().info(named ? QStringLiteral("从 AppConfigManager 获取选中节点: %1").arg(*selected->name)
                            : QStringLiteral("未选中节点"));
        logger().info(QStringLiteral("没有缓存配置，只更新模式为: %1").arg(mode));

        ProxyGroupMapping mapping;
        if (named)
            mapping = co_await getProxyGroupMapping(*selected->name, mode);

        co_await service.closeConnections();

        // The core must have taken the new mode before it counts as switched: a refused patch
        // leaves both the stored mode and currentMode as they were.
        const bool patched = co_await loadConfig(tunMode, true, mapping, mode);
        if (!patched) {
            logger().error(QStringLiteral("切换到模式 %1 失败: %2").arg(mode, _lastError));
            co_return false;
        }
        AppConfigModel updated = store.config();
        updated.mode = mode.toLower();
        startDetached(QStringLiteral("保存路由模式"),
                      [updated]() -> QCoro::Task<void> { co_await AppConfigManager::getInstance().updateConfig(updated); });

        _currentMode = mode;
        logger().info(QStringLiteral("切换到模式: %1").arg(mode));

        if (mode == QStringLiteral("global") && named) {
            try {
                co_await reapplySelectedNode();
            } catch (const std::exception &e) {
                logger().error(QStringLiteral("模式切换后重新应用节点失败: %1").arg(errorText(e)));
            }
        } else {
            logger().info(QStringLiteral("刷新代理组数据完成"));
        }
        co_return true;
    } catch (const std::exception &e) {
        _lastError = errorText(e);
        co_return false;
    }
}

QCoro::Task<bool> ClashManager::restartClash(bool tunMode, std::optional<QString> password) {
    PasswordsInUse held(*this);
    held.hold(password);
    _lastError.clear();
    // Every way through a restart stops or reloads the listeners; only its end starts them again.
    setListenersStarted(false);
    try {
        logger().info(QStringLiteral("重启Clash服务，TUN模式: %1，操作系统: %2").arg(boolText(tunMode), kPlatform));
        clearStatusCache();
        logger().info(QStringLiteral("已清除状态缓存，强制重新检查进程状态"));

        auto &service = ClashService::getInstance();
        if (!service.isInitialized())
            co_await service.initialize();

        if (tunMode) {
            const bool permitted = co_await restartWithTun(tunMode, password, held);
            if (!permitted)
                co_return false;
        }

        // Only the switch and the stack change; the user's other TUN settings stay.
        auto &store = AppConfigManager::getInstance();
        AppConfigModel updated = store.config();
        json tun = (updated.tun && updated.tun->is_object()) ? *updated.tun : AppConfigModel::defaultTun();
        tun["enable"] = tunMode;
        tun["stack"] = "system";
        updated.tun = tun;
        startDetached(QStringLiteral("保存TUN状态"),
                      [updated]() -> QCoro::Task<void> { co_await AppConfigManager::getInstance().updateConfig(updated); });

        bool restart = false;
        try {
            logger().info(QStringLiteral("开始检查进程状态..."));
            const bool coreRunning = co_await service.isCoreRunning();
            logger().info(QStringLiteral("isCoreRunning结果: %1").arg(boolText(coreRunning)));
            const bool available = co_await isServiceAvailable();
            logger().info(QStringLiteral("isServiceAvailable结果: %1").arg(boolText(available)));
            restart = !coreRunning || !available;
            logger().info(restart ? QStringLiteral("检测到进程未运行或服务不可用，需要重启进程")
                                  : QStringLiteral("进程正常运行，只需更新配置"));
        } catch (const std::exception &e) {
            logger().warning(QStringLiteral("检查进程状态失败: %1，默认执行重启").arg(errorText(e)));
            restart = true;
        }

        if (restart) {
            logger().info(QStringLiteral("执行完整重启流程"));
            if (_isRunning) {
                logger().info(QStringLiteral("停止现有的Clash服务..."));
                co_await service.stopListener();
                co_await service.shutdown();
            }
            logger().info(QStringLiteral("重新启动Clash服务..."));
            QString homeDir = PathManager::getInstance().mihomoPath();
            const bool started = co_await service.startup(std::move(homeDir), kRestartLogLevel);
            if (!started) {
                _lastError = QStringLiteral("重新启动Clash服务失败");
                logger().error(_lastError);
                co_return false;
            }
        } else if (tunMode) {
            logger().info(QStringLiteral("TUN模式启用，先停止监听器以释放TUN接口"));
            co_await service.stopListener();
            co_await Clock::instance().sleep(_timings.listenerReleaseMs);
        }
        if (!restart)
            logger().info(QStringLiteral("进程正常运行，更新配置"));
        const QString listenerLine = restart ? QStringLiteral("确保Clash监听器正在运行...")
                                             : QStringLiteral("确保Clash监听器正常工作...");
        const bool reloaded = co_await reloadAndListen(tunMode, listenerLine);
        if (!reloaded)
            co_return false;

        _isRunning = true;
        setListenersStarted(true);
        _isTunMode = tunMode;
        try {
            co_await reapplySelectedNode();
        } catch (const std::exception &e) {
            logger().error(QStringLiteral("重启后切换代理失败: %1").arg(errorText(e)));
        }
        logger().info(QStringLiteral("Clash服务已成功重启"));
        co_return true;
    } catch (const std::exception &e) {
        _lastError = QStringLiteral("重启Clash服务时出错: %1").arg(errorText(e));
        logger().error(_lastError);
        co_return false;
    }
}

// The last stage of a restart: the configuration with the wanted TUN state, then the listeners.
QCoro::Task<bool> ClashManager::reloadAndListen(bool tunMode, QString listenerLine) {
    const bool loaded = co_await updateConfig(tunMode, false);
    if (!loaded) {
        _lastError = QStringLiteral("更新配置失败: %1").arg(_lastError);
        logger().error(_lastError);
        co_return false;
    }
    logger().info(listenerLine);
    const bool listening = co_await startClash();
    if (!listening) {
        _lastError = QStringLiteral("启动Clash监听器失败");
        logger().error(_lastError);
        co_return false;
    }
    co_return true;
}

// Makes sure the core executable may open the TUN device, restarting the core around the
// permission change; up to kTunAttempts attempts with growing pauses.
QCoro::Task<bool> ClashManager::restartWithTun(bool tunMode, std::optional<QString> password, PasswordsInUse &held) {
    for (int attempt = 1; attempt <= kTunAttempts; ++attempt) {
        const TunAttempt outcome = co_await tunAttempt(attempt, tunMode, password, held);
        if (outcome == TunAttempt::succeeded)
            co_return true;
        if (outcome == TunAttempt::gaveUp)
            co_return false;
        if (_lastError.contains(QStringLiteral("StreamSink is bound to a stream")))
            co_await closeStuckService();
        if (attempt < kTunAttempts) {
            logger().info(QStringLiteral("将在 %1 秒后重试...").arg(_timings.tunRetryUnitMs * attempt / 1000));
            co_await Clock::instance().sleep(_timings.tunRetryUnitMs * attempt);
        }
    }
    _lastError = QStringLiteral("在macOS下设置TUN模式失败，超过最大重试次数");
    logger().error(_lastError);
    co_return false;
}

QCoro::Task<ClashManager::TunAttempt> ClashManager::tunAttempt(int attempt, bool tunMode,
                                                               std::optional<QString> password, PasswordsInUse &held) {
    auto &service = ClashService::getInstance();
    std::optional<QString> secret = std::move(password);
    try {
        const bool permitted = co_await checkTunPermission();
        if (permitted) {
            logger().info(QStringLiteral("macOS环境下已有TUN权限，无需重新设置"));
            co_return TunAttempt::succeeded;
        }
        logger().info(QStringLiteral("macOS环境下设置TUN权限... (尝试 %1/%2)").arg(attempt).arg(kTunAttempts));
        if (!secret || secret->isEmpty()) {
            auto &passwords = PasswordManager::getInstance();
            const bool stored = co_await passwords.hasPassword();
            if (stored) {
                secret = co_await passwords.getPassword();
                held.hold(secret);
            }
        }
        if (!secret || secret->isEmpty()) {
            _lastError = QStringLiteral("TUN模式需要管理员权限，请提供管理员密码");
            logger().error(_lastError);
            co_return TunAttempt::gaveUp;
        }

        logger().info(QStringLiteral("停止现有的Clash服务..."));
        setListenersStarted(false);
        co_await service.stopListener();
        co_await service.shutdown();
        co_await Clock::instance().sleep(_timings.tunStopPauseMs);

        const bool granted = co_await ensureTunPermission(*secret);
        if (!granted) {
            // A remembered password that sudo refuses would fail every attempt, now and at every
            // later start: it is forgotten, so the next need asks the user.
            auto forgetting = PasswordManager::getInstance().forgetIfRefused(*secret);
            const bool forgotten = co_await std::move(forgetting);
            if (forgotten) {
                _lastError = QStringLiteral("保存的管理员密码不正确，已清除，请重新输入");
                logger().error(_lastError);
                co_return TunAttempt::gaveUp;
            }
            throw ManagerError(QStringLiteral("设置TUN权限失败"));
        }

        co_await Clock::instance().sleep(_timings.tunStartPauseMs);
        logger().info(QStringLiteral("重新初始化ClashService..."));
        co_await service.initialize();
        logger().info(QStringLiteral("启动Clash服务..."));
        QString homeDir = PathManager::getInstance().mihomoPath();
        const bool started = co_await service.startup(std::move(homeDir), kRestartLogLevel);
        if (!started)
            throw ManagerError(QStringLiteral("启动Clash服务失败"));

        logger().info(QStringLiteral("更新Clash配置..."));
        const bool loaded = co_await updateConfig(tunMode, false);
        if (!loaded)
            throw ManagerError(QStringLiteral("更新配置失败: %1").arg(_lastError));

        if (!_isRunning) {
            logger().info(QStringLiteral("Clash未运行，启动Clash监听器..."));
            const bool listening = co_await startClash();
            if (!listening) {
                _lastError = QStringLiteral("启动Clash监听器失败");
                logger().error(_lastError);
                co_return TunAttempt::gaveUp;
            }
        }
        logger().info(QStringLiteral("macOS下TUN模式设置成功"));
        co_return TunAttempt::succeeded;
    } catch (const std::exception &e) {
        _lastError = errorText(e);
        logger().error(
            QStringLiteral("在macOS下设置TUN模式失败 (尝试 %1/%2): %3").arg(attempt).arg(kTunAttempts).arg(_lastError));
    }
    co_return TunAttempt::failed;
}

// A core whose writer got stuck is closed completely before the next attempt.
QCoro::Task<void> ClashManager::closeStuckService() {
    logger().warning(QStringLiteral("检测到StreamSink错误，将在重试前完全关闭服务"));
    setListenersStarted(false);
    try {
        auto &service = ClashService::getInstance();
        co_await service.stopListener();
        co_await service.shutdown();
        co_await Clock::instance().sleep(_timings.streamSinkPauseMs);
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("关闭服务时发生错误: %1").arg(errorText(e)));
    }
}

void ClashManager::setTunMode(bool enabled) {
    if (_isTunMode == enabled)
        return;
    auto word = [](bool on) { return on ? QStringLiteral("启用") : QStringLiteral("禁用"); };
    const bool old = _isTunMode;
    _isTunMode = enabled;
    logger().info(QStringLiteral("TUN模式状态变更: %1 -> %2").arg(word(old), word(enabled)));
    logger().info(QStringLiteral("TUN模式状态设置成功"));
}

QCoro::Task<bool> ClashManager::checkTunPermission() {
    try {
        QString corePath = PathManager::getInstance().getClashCorePath();
        const bool permitted = co_await ClashService::getInstance().checkTunPermission(std::move(corePath));
        if (permitted) {
            logger().info(QStringLiteral("核心已有 TUN 所需权限"));
            co_return true;
        }
    } catch (const std::exception &) {
    }
    co_return false;
}

QCoro::Task<bool> ClashManager::ensureTunPermission(QString password) {
    PasswordsInUse held(*this);
    held.hold(password);
    try {
        auto &service = ClashService::getInstance();
        const QString corePath = PathManager::getInstance().getClashCorePath();
        const bool permitted = co_await service.checkTunPermission(corePath);
        if (permitted) {
            logger().info(QStringLiteral("核心已有 TUN 所需权限"));
            co_return true;
        }
        logger().info(QStringLiteral("设置核心 TUN 权限"));
        const bool granted = co_await service.setTunPermission(corePath, password);
        if (!granted) {
            logger().error(QStringLiteral("设置 TUN 权限失败"));
            co_return false;
        }
        co_return true;
    } catch (const std::exception &e) {
        const QString text =
            AppLogger::getInstance().masked(QStringLiteral("确保 TUN 权限失败: %1").arg(errorText(e)));
        logger().error(text);
        throw ManagerError(text);
    }
}

void ClashManager::clearStatusCache() {
    logger().info(QStringLiteral("状态缓存已清除，下次检查将强制重新获取"));
}

// ---------------------------------------------------------------------------------------------
// Status, traffic and connections

QCoro::Task<json> ClashManager::getServiceStatusInfo() {
    auto &service = ClashService::getInstance();
    try {
        json info = json::object();
        info["isInitialized"] = service.isInitialized();
        info["isRunning"] = _isRunning;
        info["isTunMode"] = _isTunMode;
        info["currentMode"] = _currentMode.toStdString();
        info["platform"] = kPlatform.toStdString();
        info["status"] = "";
        info["errorMessage"] = _lastError.toStdString();
        info["ports"] = json::object();
        info["connection"] = json::object();

        auto answer = [&](const char *status, std::optional<QString> error) {
            info["isRunning"] = _isRunning;
            info["status"] = status;
            const bool connected = !error.has_value();
            info["connection"] = connectionState(connected, std::move(error));
        };

        if (!service.isInitialized()) {
            _isRunning = false;
            _status = ServiceStatus::stopped;
            setListenersStarted(false);
            answer("not_initialized", QStringLiteral("服务未初始化"));
            co_return info;
        }
        const bool coreRunning = co_await service.isCoreRunning();
        if (!coreRunning) {
            markProcessStopped();
            answer("process_stopped", QStringLiteral("底层进程未运行"));
            co_return info;
        }
        try {
            co_await service.invokeAction(ActionMethod::getIsRunning, std::nullopt, _timings.probeTimeoutMs);
        } catch (const std::exception &) {
            _isRunning = false;
            _status = ServiceStatus::starting;
            answer("starting", QStringLiteral("Socket连接失败，进程可能正在启动"));
            co_return info;
        }
        _isRunning = true;
        _status = ServiceStatus::running;
        const AppConfigModel settings = AppConfigManager::getInstance().config();
        const ListenerPorts listening = listenerPorts();
        json ports = json::object();
        ports["mixed"] = listening.mixed.value_or(0);
        ports["http"] = listening.http.value_or(0);
        ports["socks"] = listening.socks.value_or(0);
        ports["external_controller"] = settings.externalController.value_or(QString()).toStdString();
        info["ports"] = ports;
        answer("running", std::nullopt);
        co_return info;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("获取服务状态信息失败: %1").arg(errorText(e)));
        json info = json::object();
        info["isInitialized"] = false;
        info["isRunning"] = false;
        info["isTunMode"] = false;
        info["currentMode"] = _currentMode.toStdString();
        info["platform"] = kPlatform.toStdString();
        info["status"] = "error";
        info["errorMessage"] = errorText(e).toStdString();
        info["ports"] = json::object();
        info["connection"] = connectionState(false, errorText(e));
        co_return info;
    }
}

QCoro::Task<std::optional<json>> ClashManager::getTrafficInfo() {
    co_return co_await readTraffic(false);
}

QCoro::Task<std::optional<json>> ClashManager::getTotalTrafficInfo() {
    co_return co_await readTraffic(true);
}

QCoro::Task<std::optional<json>> ClashManager::readTraffic(bool total) {
    const QString notRunning = total ? QStringLiteral("无法获取总流量信息：Clash未运行")
                                     : QStringLiteral("无法获取流量信息：Clash未运行");
    const QString empty = total ? QStringLiteral("获取总流量信息返回为空") : QStringLiteral("获取流量信息返回为空");
    const QString failed = total ? QStringLiteral("获取总流量信息失败: ") : QStringLiteral("获取流量信息失败: ");
    if (!_isRunning) {
        logger().warning(notRunning);
        co_return std::nullopt;
    }
    try {
        auto &service = ClashService::getInstance();
        QString answer;
        if (total)
            answer = co_await service.getTotalTraffic();
        else
            answer = co_await service.getTraffic();
        if (answer.isEmpty()) {
            logger().warning(empty);
            co_return std::nullopt;
        }
        const json decoded = json::parse(answer.toStdString());
        if (!decoded.is_object())
            throw ManagerError(QStringLiteral("流量信息不是对象: %1").arg(answer));
        // A failure reply must not read as a core that moves nothing.
        if (auto failure = failureOf(decoded))
            throw ManagerError(*failure);
        co_return decoded;
    } catch (const std::exception &e) {
        _lastError = failed + errorText(e);
        logger().error(_lastError);
        co_return std::nullopt;
    }
}

QString ClashManager::formatTraffic(qint64 bytes) {
    return formatScaled(bytes, "B");
}

QString ClashManager::formatSpeed(qint64 bytesPerSecond) {
    return formatScaled(bytesPerSecond, "B/s");
}

QCoro::Task<QString> ClashManager::getConnections() {
    const QString none = QStringLiteral("{}");
    if (!_isRunning) {
        logger().warning(QStringLiteral("Clash未运行，无法获取连接信息"));
        co_return none;
    }
    try {
        const QString answer = co_await ClashService::getInstance().getConnections();
        if (answer.isEmpty())
            throw ManagerError(QStringLiteral("返回为空"));
        if (auto failure = failureOf(json::parse(answer.toStdString(), nullptr, false)))
            throw ManagerError(*failure);
        co_return answer;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("获取连接信息失败: %1").arg(errorText(e)));
        co_return none;
    }
}

QCoro::Task<ConnectionsSnapshot> ClashManager::getConnectionsSnapshot(int keepLast) {
    if (!_isRunning) {
        logger().warning(QStringLiteral("Clash未运行，无法获取连接信息"));
        ConnectionsSnapshot none;
        none.failure = QStringLiteral("Clash未运行");
        co_return none;
    }
    ConnectionsSnapshot snapshot = co_await ClashService::getInstance().getConnectionsSnapshot(keepLast);
    if (snapshot.failure)
        logger().error(QStringLiteral("获取连接信息失败: %1").arg(*snapshot.failure));
    co_return snapshot;
}

QCoro::Task<bool> ClashManager::closeConnection(QString id) {
    if (!_isRunning) {
        logger().warning(QStringLiteral("Clash未运行，无法关闭连接"));
        co_return false;
    }
    try {
        const bool closed = co_await ClashService::getInstance().closeConnection(id);
        co_return closed;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("关闭连接失败: %1").arg(errorText(e)));
        co_return false;
    }
}

QCoro::Task<bool> ClashManager::closeConnections() {
    if (!_isRunning) {
        logger().warning(QStringLiteral("Clash未运行，无法关闭连接"));
        co_return false;
    }
    try {
        const bool closed = co_await ClashService::getInstance().closeConnections();
        co_return closed;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("关闭所有连接失败: %1").arg(errorText(e)));
        co_return false;
    }
}

QCoro::Task<bool> ClashManager::resetTrafficStats() {
    if (!_isRunning) {
        logger().warning(QStringLiteral("无法重置流量统计：Clash未运行"));
        co_return false;
    }
    try {
        const bool reset = co_await ClashService::getInstance().resetTraffic();
        if (reset)
            logger().info(QStringLiteral("流量统计已重置"));
        else
            logger().warning(QStringLiteral("重置流量统计失败"));
        co_return reset;
    } catch (const std::exception &e) {
        _lastError = QStringLiteral("重置流量统计失败: %1").arg(errorText(e));
        logger().error(_lastError);
        co_return false;
    }
}

QCoro::Task<int> ClashManager::testNodeLatency(QString proxyName) {
    _lastError.clear();
    if (!_isRunning) {
        logger().error(QStringLiteral("测试节点延迟失败：Clash 未运行"));
        _lastError = QStringLiteral("Clash 未运行");
        co_return -1;
    }
    try {
        logger().info(QStringLiteral("测试节点延迟: %1").arg(proxyName));
        const QString answer = co_await ClashService::getInstance().asyncTestDelay(proxyName);
        json decoded;
        try {
            decoded = json::parse(answer.toStdString());
            if (!decoded.is_object())
                throw ManagerError(QStringLiteral("结果不是对象: %1").arg(answer));
            auto value = decoded.find("value");
            if (value != decoded.end() && !value->is_number_integer())
                throw ManagerError(QStringLiteral("延迟不是整数: %1").arg(jsonText(*value)));
        } catch (const std::exception &e) {
            logger().error(QStringLiteral("解析延迟测试结果失败: %1").arg(errorText(e)));
            _lastError = QStringLiteral("解析结果失败");
            co_return -1;
        }
        auto value = decoded.find("value");
        if (value == decoded.end()) {
            logger().error(QStringLiteral("测试节点延迟失败: 返回结果格式错误"));
            _lastError = QStringLiteral("返回结果格式错误");
            co_return -1;
        }
        const int delay = value->get<int>();
        logger().info(QStringLiteral("节点[%1]延迟: %2ms").arg(proxyName).arg(delay));
        co_return delay;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("测试节点延迟失败: %1").arg(errorText(e)));
        _lastError = errorText(e);
        co_return -1;
    }
}

QCoro::Task<bool> ClashManager::isNetworkReady() {
    const std::optional<std::int64_t> port = listenerPorts().mixed;
    if (!port || *port <= 0 || *port > 65535)
        co_return false;

    const bool ready = co_await PortUtils::acceptsConnection(QHostAddress(QHostAddress::LocalHost),
                                                             static_cast<int>(*port), _timings.portProbeTimeoutMs);
    co_return ready;
}
