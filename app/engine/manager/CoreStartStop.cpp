#include "engine/manager/CoreStartStop.h"

#include "engine/manager/ClashManagerCommon.h"
#include "engine/manager/CoreState.h"
#include "engine/manager/ListenerPortHold.h"
#include "engine/service/ClashService.h"
#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "settings/AppConfigManager.h"

using json = nlohmann::ordered_json;
using namespace clash_manager;

QCoro::Task<bool> CoreStartStop::initializeWithDefaultSettings() {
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
            _state.currentMode = QStringLiteral("rule");
            _state.isTunMode = false;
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

QCoro::Task<void> CoreStartStop::initialize() {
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

QCoro::Task<bool> CoreStartStop::startListeners() {
    _state.lastError.clear();
    auto &service = ClashService::getInstance();
    // Whatever ran before, only this start's success says the listeners run now.
    _state.setListenersStarted(false);
    try {
        if (!service.isInitialized()) {
            logger().error(kNotInitialized);
            throw ManagerError(kNotInitialized);
        }
        _state.isRunning = co_await service.isCoreRunning();
        logger().info(QStringLiteral("Clash Core 运行状态: %1").arg(boolText(_state.isRunning)));
        logger().info(QStringLiteral("启动Clash监听器..."));
        const bool listening = co_await service.startListener();
        if (!listening)
            throw ManagerError(QStringLiteral("启动Clash监听失败"));
        logger().info(QStringLiteral("Clash 监听器启动成功"));
        _state.isRunning = true;
        _state.setListenersStarted(true);
        co_return true;
    } catch (const std::exception &e) {
        _state.lastError = errorText(e);
        logger().error(QStringLiteral("启动 Clash 失败: %1").arg(_state.lastError));
        co_return false;
    }
}

QCoro::Task<bool> CoreStartStop::stopListeners() {
    auto &service = ClashService::getInstance();
    // Even a stop the core did not confirm leaves no listener the client may count on.
    _state.setListenersStarted(false);
    try {
        if (!service.isInitialized())
            throw ManagerError(kNotInitialized);
        const bool stopped = co_await service.stopListener();
        if (!stopped)
            throw ManagerError(QStringLiteral("停止 Clash 监听失败"));
        _state.isRunning = false;
        _ports.release();
        co_return true;
    } catch (const std::exception &e) {
        _state.lastError = errorText(e);
        co_return false;
    }
}

QCoro::Task<bool> CoreStartStop::recheckListeners() {
    auto &service = ClashService::getInstance();
    // A stop that failed or ran out of time may or may not have reached the core: only the core
    // that still lives, with its mixed port taking a connection, still serves.
    bool serving = false;
    if (service.isInitialized()) {
        const bool alive = co_await service.isCoreRunning();
        if (alive)
            serving = co_await _ports.isNetworkReady();
    }
    if (serving) {
        _state.isRunning = true;
        _state.setListenersStarted(true);
    } else {
        _state.setListenersStarted(false);
        _ports.release();
    }
    logger().info(QStringLiteral("停止未完成，重新检查监听器: %1").arg(serving ? QStringLiteral("仍在运行") : QStringLiteral("已停止")));
    co_return serving;
}

QCoro::Task<void> CoreStartStop::shutDownCore() {
    auto &service = ClashService::getInstance();
    co_await service.stopListener();
    co_await service.shutdown();
}

QCoro::Task<bool> CoreStartStop::startCore() {
    QString homeDir = PathManager::getInstance().mihomoPath();
    const bool started = co_await ClashService::getInstance().startup(std::move(homeDir), kCoreLogLevel);
    co_return started;
}
