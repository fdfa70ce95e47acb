#include "engine/manager/CoreRestart.h"

#include "engine/manager/ClashManagerCommon.h"
#include "engine/manager/CoreLiveness.h"
#include "engine/manager/CoreProfileWriter.h"
#include "engine/manager/CoreStartStop.h"
#include "engine/manager/CoreState.h"
#include "engine/manager/ModeAndNodeSwitch.h"
#include "engine/manager/PasswordsInUse.h"
#include "engine/manager/TunSetup.h"
#include "engine/service/ClashService.h"
#include "foundation/Clock.h"
#include "foundation/Detached.h"
#include "settings/AppConfigManager.h"

using json = nlohmann::ordered_json;
using namespace clash_manager;

QCoro::Task<bool> CoreRestart::run(bool tunMode, std::optional<QString> password) {
    PasswordsInUse held(_state.lastError);
    held.hold(password);
    _state.lastError.clear();
    _state.tunPasswordCheck = TunPasswordCheck::notChecked;
    // Every way through a restart stops or reloads the listeners; only its end starts them again.
    _state.setListenersStarted(false);
    try {
        logger().info(QStringLiteral("重启Clash服务，TUN模式: %1，操作系统: %2").arg(boolText(tunMode), kPlatform));
        _liveness.clearStatusCache();
        logger().info(QStringLiteral("已清除状态缓存，强制重新检查进程状态"));

        auto &service = ClashService::getInstance();
        if (!service.isInitialized())
            co_await service.initialize();

        if (tunMode) {
            const bool permitted = co_await _tun.grantAroundRestart(tunMode, password, held);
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
            const bool available = co_await _liveness.isServiceAvailable();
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
            if (_state.isRunning) {
                logger().info(QStringLiteral("停止现有的Clash服务..."));
                co_await CoreStartStop::shutDownCore();
            }
            logger().info(QStringLiteral("重新启动Clash服务..."));
            const bool started = co_await CoreStartStop::startCore();
            if (!started) {
                _state.lastError = QStringLiteral("重新启动Clash服务失败");
                logger().error(_state.lastError);
                co_return false;
            }
        } else if (tunMode) {
            logger().info(QStringLiteral("TUN模式启用，先停止监听器以释放TUN接口"));
            co_await service.stopListener();
            co_await Clock::instance().sleep(_state.timings.listenerReleaseMs);
        }
        if (!restart)
            logger().info(QStringLiteral("进程正常运行，更新配置"));
        const QString listenerLine = restart ? QStringLiteral("确保Clash监听器正在运行...")
                                             : QStringLiteral("确保Clash监听器正常工作...");
        const bool reloaded = co_await reloadAndListen(tunMode, listenerLine);
        if (!reloaded)
            co_return false;

        _state.isRunning = true;
        _state.setListenersStarted(true);
        _state.isTunMode = tunMode;
        try {
            co_await _nodes.reapplySelectedNode();
        } catch (const std::exception &e) {
            logger().error(QStringLiteral("重启后切换代理失败: %1").arg(errorText(e)));
        }
        logger().info(QStringLiteral("Clash服务已成功重启"));
        co_return true;
    } catch (const std::exception &e) {
        _state.lastError = QStringLiteral("重启Clash服务时出错: %1").arg(errorText(e));
        logger().error(_state.lastError);
        co_return false;
    }
}

// The last stage of a restart: the configuration with the wanted TUN state, then the listeners.
QCoro::Task<bool> CoreRestart::reloadAndListen(bool tunMode, QString listenerLine) {
    const bool loaded = co_await _profile.load(tunMode, false, std::nullopt, std::nullopt);
    if (!loaded) {
        _state.lastError = QStringLiteral("更新配置失败: %1").arg(_state.lastError);
        logger().error(_state.lastError);
        co_return false;
    }
    logger().info(listenerLine);
    const bool listening = co_await _startStop.startListeners();
    if (!listening) {
        _state.lastError = QStringLiteral("启动Clash监听器失败");
        logger().error(_state.lastError);
        co_return false;
    }
    co_return true;
}
