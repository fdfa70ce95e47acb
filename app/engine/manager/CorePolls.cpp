#include "engine/manager/CorePolls.h"

#include "engine/manager/ClashManagerCommon.h"
#include "engine/manager/CoreState.h"
#include "engine/service/ClashService.h"
#include "models/BoundedJson.h"

using json = nlohmann::ordered_json;
using namespace clash_manager;

namespace {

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

QCoro::Task<std::optional<json>> CorePolls::readTraffic(bool total) {
    const QString notRunning = total ? QStringLiteral("无法获取总流量信息：Clash未运行")
                                     : QStringLiteral("无法获取流量信息：Clash未运行");
    const QString empty = total ? QStringLiteral("获取总流量信息返回为空") : QStringLiteral("获取流量信息返回为空");
    const QString failed = total ? QStringLiteral("获取总流量信息失败: ") : QStringLiteral("获取流量信息失败: ");
    if (!_state.isRunning) {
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
        const json decoded = decodeJson(answer.toStdString());
        if (!decoded.is_object())
            throw ManagerError(QStringLiteral("流量信息不是对象: %1").arg(answer));
        // A failure reply must not read as a core that moves nothing.
        if (auto failure = failureOf(decoded))
            throw ManagerError(*failure);
        co_return decoded;
    } catch (const std::exception &e) {
        _state.lastError = failed + errorText(e);
        logger().error(_state.lastError);
        co_return std::nullopt;
    }
}

QString CorePolls::formatTraffic(qint64 bytes) {
    return formatScaled(bytes, "B");
}

QString CorePolls::formatSpeed(qint64 bytesPerSecond) {
    return formatScaled(bytesPerSecond, "B/s");
}

QCoro::Task<QString> CorePolls::getConnections() {
    const QString none = QStringLiteral("{}");
    if (!_state.isRunning) {
        logger().warning(QStringLiteral("Clash未运行，无法获取连接信息"));
        co_return none;
    }
    try {
        const QString answer = co_await ClashService::getInstance().getConnections();
        if (answer.isEmpty())
            throw ManagerError(QStringLiteral("返回为空"));
        if (auto failure = failureOf(tryDecodeJson(answer.toStdString()).value_or(json())))
            throw ManagerError(*failure);
        co_return answer;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("获取连接信息失败: %1").arg(errorText(e)));
        co_return none;
    }
}

QCoro::Task<ConnectionsSnapshot> CorePolls::getConnectionsSnapshot(int keepLast) {
    if (!_state.isRunning) {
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

QCoro::Task<bool> CorePolls::closeConnection(QString id) {
    if (!_state.isRunning) {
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

QCoro::Task<bool> CorePolls::closeConnections() {
    if (!_state.isRunning) {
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

QCoro::Task<bool> CorePolls::resetTrafficStats() {
    if (!_state.isRunning) {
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
        _state.lastError = QStringLiteral("重置流量统计失败: %1").arg(errorText(e));
        logger().error(_state.lastError);
        co_return false;
    }
}

QCoro::Task<int> CorePolls::testNodeLatency(QString proxyName) {
    _state.lastError.clear();
    if (!_state.isRunning) {
        logger().error(QStringLiteral("测试节点延迟失败：Clash 未运行"));
        _state.lastError = QStringLiteral("Clash 未运行");
        co_return -1;
    }
    try {
        logger().info(QStringLiteral("测试节点延迟: %1").arg(proxyName));
        const QString answer = co_await ClashService::getInstance().asyncTestDelay(proxyName);
        json decoded;
        try {
            decoded = decodeJson(answer.toStdString());
            if (!decoded.is_object())
                throw ManagerError(QStringLiteral("结果不是对象: %1").arg(answer));
            auto value = decoded.find("value");
            if (value != decoded.end() && !value->is_number_integer())
                throw ManagerError(QStringLiteral("延迟不是整数: %1").arg(jsonText(*value)));
        } catch (const std::exception &e) {
            logger().error(QStringLiteral("解析延迟测试结果失败: %1").arg(errorText(e)));
            _state.lastError = QStringLiteral("解析结果失败");
            co_return -1;
        }
        auto value = decoded.find("value");
        if (value == decoded.end()) {
            logger().error(QStringLiteral("测试节点延迟失败: 返回结果格式错误"));
            _state.lastError = QStringLiteral("返回结果格式错误");
            co_return -1;
        }
        const int delay = value->get<int>();
        logger().info(QStringLiteral("节点[%1]延迟: %2ms").arg(proxyName).arg(delay));
        co_return delay;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("测试节点延迟失败: %1").arg(errorText(e)));
        _state.lastError = errorText(e);
        co_return -1;
    }
}
