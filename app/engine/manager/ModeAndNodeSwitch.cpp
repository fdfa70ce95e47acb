#include "engine/manager/ModeAndNodeSwitch.h"

#include "engine/manager/ClashManagerCommon.h"
#include "engine/manager/CoreState.h"
#include "engine/service/ClashService.h"
#include "foundation/Detached.h"
#include "settings/AppConfigManager.h"

using namespace clash_manager;

QCoro::Task<ProxyGroupMapping> ModeAndNodeSwitch::getProxyGroupMapping(std::optional<QString> nodeName,
                                                                       std::optional<QString> mode) {
    try {
        const QString effectiveMode = mode.value_or(_state.currentMode);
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

QCoro::Task<bool> ModeAndNodeSwitch::switchProxy(QString group, QString proxy) {
    _state.lastError.clear();
    auto &service = ClashService::getInstance();
    try {
        if (!service.isInitialized())
            throw ManagerError(kNotInitialized);
        if (!_state.isRunning)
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
        _state.lastError = errorText(e);
        logger().error(QStringLiteral("切换代理失败: %1").arg(_state.lastError));
        co_return false;
    }
}

QCoro::Task<bool> ModeAndNodeSwitch::reapplySelectedNode() {
    try {
        const auto selected = co_await AppConfigManager::getInstance().getSelectedNode();
        if (!selected || !selected->name) {
            logger().warning(QStringLiteral("未找到选中的节点，跳过代理切换"));
            co_return true;
        }
        const QString name = *selected->name;
        logger().info(QStringLiteral("重新应用选中节点：%1").arg(name));
        const ProxyGroupMapping mapping = co_await getProxyGroupMapping(name, std::nullopt);
        if (mapping.isNone()) {
            logger().warning(QStringLiteral("当前模式不支持代理组映射或无节点，跳过切换"));
            co_return true;
        }
        const bool switched = co_await switchProxy(mapping.group, mapping.proxy);
        if (switched) {
            logger().info(QStringLiteral("成功将节点 %1 应用到 %2 组").arg(mapping.proxy, mapping.group));
            co_return true;
        }
        logger().error(QStringLiteral("将节点应用到 %1 组失败: %2").arg(mapping.group, _state.lastError));
        co_return false;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("重新应用选中节点失败: %1").arg(errorText(e)));
        co_return false;
    }
}

QCoro::Task<bool> ModeAndNodeSwitch::switchMode(QString mode, bool tunMode) {
    if (mode != QStringLiteral("rule") && mode != QStringLiteral("global") && mode != QStringLiteral("direct")) {
        _state.lastError = QStringLiteral("无效的模式: %1").arg(mode);
        co_return false;
    }
    _state.lastError.clear();
    auto &service = ClashService::getInstance();
    if (!service.isInitialized()) {
        _state.lastError = QStringLiteral("Exception: %1").arg(kNotInitialized);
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
        const bool patched = co_await _profile.load(tunMode, true, mapping, mode);
        if (!patched) {
            logger().error(QStringLiteral("切换到模式 %1 失败: %2").arg(mode, _state.lastError));
            co_return false;
        }
        AppConfigModel updated = store.config();
        updated.mode = mode.toLower();
        startDetached(QStringLiteral("保存路由模式"),
                      [updated]() -> QCoro::Task<void> { co_await AppConfigManager::getInstance().updateConfig(updated); });

        _state.currentMode = mode;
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
        _state.lastError = errorText(e);
        co_return false;
    }
}
