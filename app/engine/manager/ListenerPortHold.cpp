#include "engine/manager/ListenerPortHold.h"

#include "desktop/proxy/PortUtils.h"
#include "engine/manager/ClashManagerCommon.h"
#include "engine/manager/CoreState.h"
#include "settings/AppConfigManager.h"

#include <QHostAddress>

using clash_manager::logger;

ListenerPorts ListenerPorts::of(const AppConfigModel &settings) {
    return {settings.mixedPort, settings.port, settings.socksPort};
}

void ListenerPortHold::hold() {
    _held = ListenerPorts::of(AppConfigManager::getInstance().config());
    logger().info(QStringLiteral("代理启动，锁定监听端口: mixed %1, http %2, socks %3")
                      .arg(_held->mixed ? QString::number(*_held->mixed) : QStringLiteral("-"),
                           _held->http ? QString::number(*_held->http) : QStringLiteral("-"),
                           _held->socks ? QString::number(*_held->socks) : QStringLiteral("-")));
}

ListenerPorts ListenerPortHold::current() const {
    return _held ? *_held : ListenerPorts::of(AppConfigManager::getInstance().config());
}

QCoro::Task<bool> ListenerPortHold::isNetworkReady() {
    const std::optional<std::int64_t> port = current().mixed;
    if (!port || *port <= 0 || *port > 65535)
        co_return false;

    const bool ready = co_await PortUtils::acceptsConnection(QHostAddress(QHostAddress::LocalHost),
                                                             static_cast<int>(*port), _state.timings.portProbeTimeoutMs);
    co_return ready;
}
