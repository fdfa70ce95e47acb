#include "modules/nodes/controllers/NodesController.h"

#include "engine/manager/ClashManager.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "models/NodeListError.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/nodes/widgets/NodeStatus.h"
#include "network/ApiService.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "widgets/SnackbarHost.h"

#include <QPointer>
#include <QTimer>

namespace {

AppLogger &logger() { return AppLogger::getInstance(); }

QCoro::Task<void> saveSelection(NodeModel node) {
    const bool saved = co_await AppConfigManager::getInstance().setSelectedNode(node);
    if (!saved)
        logger().error(QStringLiteral("保存选中节点到AppConfigManager失败"));
}

} // namespace

NodesController::NodesController()
    : apiService(ApiService::instance()), appConfigManager(AppConfigManager::getInstance()),
      clashManager(ClashManager::getInstance()),
      dashboardController(DependencyContainer::instance().find<DashboardController>()) {}

NodesController::~NodesController() = default;

void NodesController::onInit() {
    isCoreRunning.set(clashManager.isRunning());
    // The poll belongs to the page: it ends when the page closes.
    _runningPoll = Clock::instance().schedule(kRunningPollMs, true, [this] { isCoreRunning.set(clashManager.isRunning()); });
    QTimer::singleShot(0, this, [this] {
        if (isClosed())
            return;
        QPointer<NodesController> self(this);
        startDetached(QStringLiteral("节点页面初始化"), [self]() -> QCoro::Task<void> {
            if (self)
                co_await self->firstLoad();
        });
    });
}

void NodesController::onClose() {
    _runningPoll.reset();
}

QCoro::Task<void> NodesController::firstLoad() {
    QPointer<NodesController> self(this);
    try {
        isInitializing.set(true);
        co_await loadSelectedNode();
        if (!self || self->isClosed())
            co_return;
        co_await fetchNodes();
        if (!self || self->isClosed())
            co_return;
        isInitializing.set(false);
        logger().info(QStringLiteral("节点页面初始化完成"));
    } catch (...) {
        if (!self)
            co_return;
        isInitializing.set(false);
        logger().error(QStringLiteral("节点页面初始化失败: ") + errorText(std::current_exception()));
    }
}

QCoro::Task<void> NodesController::loadSelectedNode() {
    const QString name = appConfigManager.getSelectedNodeName();
    if (!name.isEmpty() && name != AppConfigManager::kNoNodeSelected) {
        dashboardController->selectedNodeName.set(name);
        logger().info(QStringLiteral("从配置中加载选中节点: ") + name);
    }
    co_return;
}

QCoro::Task<void> NodesController::fetchNodes() {
    isLoading.set(true);
    logger().info(QStringLiteral("正在获取节点列表..."));
    const std::optional<Loaded> loaded = co_await loadNodes();
    if (!loaded)
        co_return;
    if (loaded->count) {
        logger().info(QStringLiteral("成功获取节点列表: ") + QString::number(*loaded->count) + QStringLiteral("个节点"));
        isLoading.set(false);
    } else {
        isLoading.set(false);
        logger().error(QStringLiteral("获取节点列表失败: ") + loaded->error);
        SnackbarHost::show(QStringLiteral("错误"), failureMessage(*loaded));
    }
}

QCoro::Task<std::optional<NodesController::Loaded>> NodesController::loadNodes() {
    QPointer<NodesController> self(this);
    try {
        QList<NodeModel> fetched = co_await apiService.fetchNodes();
        if (!self || self->isClosed())
            co_return std::nullopt;
        const auto count = fetched.size();
        loadError.set(QString());
        nodes.set(std::move(fetched));
        updateSelectedNode();
        co_return Loaded{count, {}};
    } catch (const NodeListError &refused) {
        // Asking again brings the same list: the page says what is wrong with it instead.
        const QString reason = refused.reason();
        if (!self || self->isClosed())
            co_return std::nullopt;
        loadError.set(reason);
        co_return Loaded{std::nullopt, reason, true};
    } catch (...) {
        const QString error = errorText(std::current_exception());
        if (!self || self->isClosed())
            co_return std::nullopt;
        co_return Loaded{std::nullopt, error};
    }
}

QString NodesController::failureMessage(const Loaded &loaded) {
    return loaded.refused ? QStringLiteral("无法读取节点列表：") + loaded.error : QStringLiteral("获取节点列表失败，请重试");
}

void NodesController::updateSelectedNode() {
    const QString name = dashboardController->selectedNodeName.get();
    selectedNodeId.set(-1);
    for (const NodeModel &node : nodes.get()) {
        if (node.name == name && node.id) {
            selectedNodeId.set(*node.id);
            // Saved in the background: the list does not wait for the preferences.
            const NodeModel chosen = node;
            startDetached(QStringLiteral("保存选中节点"), [chosen]() -> QCoro::Task<void> {
                co_await AppConfigManager::getInstance().setSelectedNode(chosen);
            });
            return;
        }
    }
}

QCoro::Task<void> NodesController::refreshNodes() {
    logger().info(QStringLiteral("手动刷新节点列表"));
    isRefreshing.set(true);
    const std::optional<Loaded> loaded = co_await loadNodes();
    if (!loaded)
        co_return;
    if (loaded->count) {
        const QString count = QString::number(*loaded->count);
        logger().info(QStringLiteral("成功刷新节点列表: ") + count + QStringLiteral("个节点"));
        SnackbarHost::show(QStringLiteral("刷新成功"), QStringLiteral("已获取") + count + QStringLiteral("个节点"),
                           SnackbarOptions{std::nullopt, std::nullopt, 2000});
    } else {
        logger().error(QStringLiteral("刷新节点列表失败: ") + loaded->error);
        SnackbarHost::show(QStringLiteral("刷新失败"), failureMessage(*loaded));
    }
    isRefreshing.set(false);
}

void NodesController::selectNode(const NodeModel &node) {
    if (!node.id)
        return;
    selectedNodeId.set(*node.id);
    if (node.name && !node.name->isEmpty()) {
        const QString name = *node.name;
        // The save and the switch outlive the page, which closes at once: they touch only the
        // engine's singletons and the app-wide dashboard controller.
        const NodeModel chosen = node;
        const QPointer<DashboardController> dashboard(dashboardController.get());
        // While traffic goes through the core, the dashboard names the node it goes through: the
        // new one only once the core took it, and a refusal keeps the node in use and says why.
        // Before that the choice is simply what the next start uses.
        const bool inUse = clashManager.listenersStarted();
        if (!inUse) {
            dashboardController->selectedNodeName.set(name);
            startDetached(QStringLiteral("保存选中节点"), [chosen]() -> QCoro::Task<void> { co_await saveSelection(chosen); });
        }
        if (clashManager.isRunning()) {
            const QString group = appConfigManager.config().mode == QStringLiteral("global") ? QStringLiteral("GLOBAL")
                                                                                             : QStringLiteral("Proxy");
            startDetached(QStringLiteral("切换Clash代理"), [group, name, chosen, dashboard, inUse]() -> QCoro::Task<void> {
                auto &manager = ClashManager::getInstance();
                const bool switched = co_await manager.switchProxy(group, name);
                if (!switched) {
                    logger().error(QStringLiteral("切换Clash代理失败: ") + manager.lastError());
                    if (!inUse)
                        co_return;
                    // The user reads the core's words, not the prefix of a raised error.
                    QString reason = manager.lastError();
                    if (const QString raised = QStringLiteral("Exception: "); reason.startsWith(raised))
                        reason = reason.mid(raised.size());
                    SnackbarHost::show(QStringLiteral("切换节点失败"), reason, SnackbarOptions::warning());
                    co_return;
                }
                logger().info(QStringLiteral("已切换Clash代理: ") + group + QStringLiteral(" -> ") + name);
                if (!inUse)
                    co_return;
                if (dashboard)
                    dashboard->selectedNodeName.set(name);
                co_await saveSelection(chosen);
            });
        }
        logger().info(QStringLiteral("已选择节点: ") + name);
    }
    if (Navigator *navigator = Navigator::current())
        navigator->pop();
}

void NodesController::storeLatency(const NodeModel &node, int latency) {
    if (!node.id)
        return;
    latencies.update([&](QHash<qint64, int> &all) { all.insert(*node.id, latency); });
}

std::optional<int> NodesController::latencyOf(const NodeModel &node) const {
    if (!node.id)
        return std::nullopt;
    const auto found = latencies.get().constFind(*node.id);
    if (found == latencies.get().constEnd())
        return std::nullopt;
    return *found;
}

QCoro::Task<void> NodesController::testNodeLatency(NodeModel node) {
    QPointer<NodesController> self(this);
    if (!isCoreRunning.get()) {
        logger().error(QStringLiteral("测试节点延迟失败: Clash 服务未运行"));
        storeLatency(node, -1);
        co_return;
    }
    if (!node.name || node.name->isEmpty()) {
        logger().error(QStringLiteral("测试节点延迟失败: 节点名称为空"));
        storeLatency(node, -1);
        co_return;
    }
    const QString name = *node.name;
    try {
        logger().info(QStringLiteral("测试节点延迟: ") + name);
        const int delay = co_await clashManager.testNodeLatency(name);
        if (!self || self->isClosed() || !node.id)
            co_return;
        if (delay <= 0) {
            storeLatency(node, -1);
            logger().info(QStringLiteral("节点[") + name + QStringLiteral("]延迟测试超时"));
        } else {
            storeLatency(node, delay);
            logger().info(QStringLiteral("节点[") + name + QStringLiteral("]延迟: ") + QString::number(delay) + QStringLiteral("ms"));
        }
    } catch (...) {
        if (!self || self->isClosed())
            co_return;
        logger().error(QStringLiteral("测试节点延迟失败: ") + errorText(std::current_exception()));
        storeLatency(node, -1);
    }
}

QCoro::Task<void> NodesController::testAllNodesLatency() {
    QPointer<NodesController> self(this);
    if (!isCoreRunning.get()) {
        logger().error(QStringLiteral("测试节点延迟失败: Clash 服务未运行"));
        SnackbarHost::show(QStringLiteral("延迟测试失败"), QStringLiteral("Clash 服务未运行，无法测试延迟"));
        co_return;
    }
    logger().info(QStringLiteral("开始批量测试所有节点延迟"));
    const QList<NodeModel> all = nodes.get();
    for (const NodeModel &node : all) {
        if (!node.id)
            continue;
        co_await testNodeLatency(node);
        // A page that left starts no further test.
        if (!self || self->isClosed())
            co_return;
    }
    logger().info(QStringLiteral("所有节点延迟测试完成"));
    SnackbarHost::show(QStringLiteral("延迟测试"), QStringLiteral("所有节点延迟测试完成"));
}

QString NodesController::getNodeTypeText(const NodeModel &node) {
    return NodeStatus::typeText(node);
}
