#include "modules/connections/controllers/ConnectionsController.h"

#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "models/BoundedJson.h"

#include <QPointer>
#include <QTimer>

using Json = nlohmann::ordered_json;

ConnectionsController::ConnectionsController()
    : clashManager(ClashManager::getInstance()), clashService(ClashService::getInstance()),
      logger(AppLogger::getInstance()) {}

ConnectionsController::~ConnectionsController() = default;

void ConnectionsController::onInit() {
    _connections.reset({});
    // After the first frame: the page shows before the core is asked.
    QTimer::singleShot(0, this, [this] {
        if (!isClosed())
            start();
    });
}

void ConnectionsController::start() {
    QPointer<ConnectionsController> self(this);
    startDetached(QStringLiteral("刷新连接"), [self]() -> QCoro::Task<void> {
        if (self)
            co_await self->refreshConnections();
    });
    eventSubscription = connect(&clashService, &ClashService::messageStream, this, &ConnectionsController::handleMessage);
    logger.info(QStringLiteral("已开始监听连接事件"));
    cleanupTimer.reset();
    cleanupTimer = Clock::instance().schedule(kCleanupIntervalMs, true, [this] { cleanupOldConnections(); });
    logger.info(QStringLiteral("已启动连接自动清理，间隔: 120秒"));
}

void ConnectionsController::onClose() {
    cleanupTimer.reset();
    disconnect(eventSubscription);
}

void ConnectionsController::listChanged() {
    connectionCount.set(_connections.size());
    Q_EMIT connectionsData.changed();
}

QCoro::Task<void> ConnectionsController::refreshConnections() {
    QPointer<ConnectionsController> self(this);
    isLoading.set(true);
    try {
        const ConnectionsSnapshot snapshot = co_await clashManager.getConnectionsSnapshot(ConnectionList::kMaxConnections);
        if (!self || self->isClosed())
            co_return;
        if (snapshot.hasConnections) {
            _connections.reset(snapshot.records);
            if (snapshot.total > ConnectionList::kMaxConnections)
                logger.info(QStringLiteral("连接数量已限制为最大 40 个"));
        } else {
            // A failure, an empty reply and "{}" alike: no connections.
            _connections.clearToNone();
        }
        connectionCount.set(int(snapshot.total));
        Q_EMIT connectionsData.changed();
        logger.info(QStringLiteral("刷新连接成功，获取到") + QString::number(snapshot.total) + QStringLiteral("个连接"));
        closedConnectionIds.clear();
    } catch (...) {
        if (self)
            logger.error(QStringLiteral("刷新连接失败: ") + errorText(std::current_exception()));
    }
    if (self)
        isLoading.set(false);
}

void ConnectionsController::handleMessage(const ControlMessage &message) {
    // Replies and other events are never parsed here: the method is read ahead.
    if (message.method() != QLatin1String("message"))
        return;
    const Json &object = message.json();
    const auto data = object.find("data");
    if (data == object.end())
        return;
    std::optional<Json> decoded;
    const Json *event = nullptr;
    if (data->is_string()) {
        decoded = tryDecodeJson(data->get_ref<const std::string &>());
        if (!decoded || !decoded->is_object()) {
            const QString why = !decoded ? QStringLiteral("不是有效的JSON") : QStringLiteral("不是对象");
            logger.error(QStringLiteral("解析连接事件字符串失败: ") + why);
            return;
        }
        event = &*decoded;
    } else if (data->is_object()) {
        event = &*data;
    } else {
        return;
    }

    try {
        QString warning;
        const auto before = _connections.size();
        const auto outcome = _connections.applyEvent(*event, closedConnectionIds, &warning);
        if (!warning.isEmpty())
            logger.warning(warning);
        if (outcome == ConnectionList::EventOutcome::ignored)
            return;
        listChanged();
        if (outcome == ConnectionList::EventOutcome::closed && _connections.size() != before) {
            const QString id = ConnectionList::idOf((*event)["data"]).value_or(QString());
            logger.info(QStringLiteral("关闭连接: ") + id + QStringLiteral(", 移除前: ") + QString::number(before) +
                        QStringLiteral(", 移除后: ") + QString::number(_connections.size()));
        }
    } catch (...) {
        logger.error(QStringLiteral("处理连接事件失败: ") + errorText(std::current_exception()));
    }
}

void ConnectionsController::cleanupOldConnections() {
    try {
        if (!_connections.hasConnections() || _connections.size() == 0)
            return;
        const int before = _connections.cleanUp(Clock::instance().now(), closedConnectionIds);
        if (_connections.size() != before) {
            listChanged();
            logger.info(QStringLiteral("已清理过期连接，清理前: ") + QString::number(before) + QStringLiteral(", 清理后: ") +
                        QString::number(_connections.size()));
        }
        if (closedConnectionIds.size() > ConnectionList::kMaxClosedIds) {
            closedConnectionIds.clear();
            logger.info(QStringLiteral("已清理已关闭连接ID缓存"));
        }
    } catch (...) {
        logger.error(QStringLiteral("清理旧连接失败: ") + errorText(std::current_exception()));
    }
}

QCoro::Task<bool> ConnectionsController::closeConnection(QString id) {
    QPointer<ConnectionsController> self(this);
    bool closed = false;
    try {
        closed = co_await clashManager.closeConnection(id);
    } catch (...) {
        if (self)
            logger.error(QStringLiteral("关闭连接失败: ") + errorText(std::current_exception()));
        co_return false;
    }
    if (!self || self->isClosed())
        co_return closed;
    if (!closed) {
        logger.error(QStringLiteral("关闭连接失败: ") + QStringLiteral("core未确认关闭 ") + id);
        co_return false;
    }
    closedConnectionIds.insert(id);
    if (_connections.hasConnections() && _connections.removeId(id) > 0)
        listChanged();
    else
        connectionCount.set(_connections.size());
    co_return true;
}

QCoro::Task<bool> ConnectionsController::closeAllConnections() {
    QPointer<ConnectionsController> self(this);
    bool closed = false;
    try {
        closed = co_await clashManager.closeConnections();
    } catch (...) {
        if (self)
            logger.error(QStringLiteral("关闭所有连接失败: ") + errorText(std::current_exception()));
        co_return false;
    }
    if (!self || self->isClosed())
        co_return closed;
    if (!closed) {
        logger.error(QStringLiteral("关闭所有连接失败: ") + QStringLiteral("core未确认关闭"));
        co_return false;
    }
    _connections.reset({});
    listChanged();
    closedConnectionIds.clear();
    co_return true;
}
