#include "desktop/proxy/ProxyManager.h"

#include "desktop/proxy/Proxy.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"

#include <exception>
#include <utility>

namespace {

std::unique_ptr<ProxyManager> &slot() {
    static std::unique_ptr<ProxyManager> manager;
    return manager;
}

// Holds the turn of one operation and hands it on when the operation ends, however it ends.
struct Turn {
    Completer<void> done;
    ~Turn() { done.complete(); }
};

} // namespace

ProxyManager &ProxyManager::getInstance() {
    auto &manager = slot();
    if (!manager)
        manager.reset(new ProxyManager(std::make_unique<system_proxy::Proxy>()));
    return *manager;
}

void ProxyManager::resetForTests(std::unique_ptr<system_proxy::ProxyPlatform> plugin) {
    if (!plugin)
        plugin = std::make_unique<system_proxy::Proxy>();
    std::unique_ptr<ProxyManager> fresh(new ProxyManager(std::move(plugin)));
    std::shared_ptr<ProxyManager> old(std::exchange(slot(), nullptr).release());
    if (old && !old->_lastOperation.isCompleted()) {
        // A set or clear still running writes to the old manager and runs its front-end: the old
        // manager lives until that work has ended, and the fresh one takes its turn after it, so
        // the system's services are never written by two runs at once.
        fresh->_lastOperation = old->_lastOperation;
        Completer<void> last = old->_lastOperation;
        startDetached(QStringLiteral("系统代理重置"), [old, last]() mutable -> QCoro::Task<void> { co_await last; });
    }
    slot() = std::move(fresh);
}

ProxyManager::ProxyManager(std::unique_ptr<system_proxy::ProxyPlatform> plugin) : _plugin(std::move(plugin)) {
    _lastOperation.complete();
}

QCoro::Task<bool> ProxyManager::setSystemProxy(int httpPort, int socksPort) {
    AppLogger::getInstance().info(QStringLiteral("设置系统代理，HTTP端口：") + QString::number(httpPort) +
                                  QStringLiteral("，SOCKS端口：") + QString::number(socksPort));
    _setTried = true;
    _lastSetRequest = ++_requests;
    // Named first, as the std::function the call takes: GCC 12 destroys temporaries made inside a
    // co_await expression (a std::function built from a lambda among them) twice.
    std::function<QCoro::Task<bool>()> operation = [this, httpPort] { return _plugin->startProxy(httpPort, bypass); };
    std::function<void()> onSuccess = [this, httpPort] {
        _enabled = true;
        _port = httpPort;
    };
    Texts texts{QStringLiteral("系统代理设置成功"), QStringLiteral("系统代理设置失败"),
                QStringLiteral("设置系统代理发生异常: ")};
    const bool ok = co_await _applyInTurn(std::move(operation), std::move(onSuccess), std::move(texts));
    co_return ok;
}

QCoro::Task<bool> ProxyManager::clearSystemProxy(std::shared_ptr<QStringList> uncleared) {
    AppLogger::getInstance().info(QStringLiteral("清除系统代理"));
    const quint64 request = ++_requests;
    // Read inside the turn, before the next set or clear can run the front-end again.
    std::function<QCoro::Task<bool>()> operation = [this, uncleared]() -> QCoro::Task<bool> {
        const bool cleared = co_await _plugin->stopProxy();
        if (!cleared && uncleared)
            *uncleared = _plugin->failedServices();
        co_return cleared;
    };
    std::function<void()> onSuccess = [this, request] {
        _enabled = false;
        _port.reset();
        if (_lastSetRequest < request)
            _setTried = false;
    };
    Texts texts{QStringLiteral("系统代理清除成功"), QStringLiteral("系统代理清除失败"),
                QStringLiteral("清除系统代理发生异常: ")};
    const bool ok = co_await _applyInTurn(std::move(operation), std::move(onSuccess), std::move(texts));
    co_return ok;
}

QCoro::Task<bool> ProxyManager::clearLeftBehind(QList<int> ownPorts) {
    auto &log = AppLogger::getInstance();
    QStringList portTexts;
    for (int port : ownPorts)
        portTexts << QString::number(port);
    log.info(QStringLiteral("检查残留的系统代理，本程序端口: ") + portTexts.join(QStringLiteral(", ")));
    std::function<QCoro::Task<bool>()> operation = [this, ownPorts]() -> QCoro::Task<bool> {
        auto &log = AppLogger::getInstance();
        const std::optional<QStringList> pointing =
            co_await _plugin->servicesProxiedTo(QStringLiteral("127.0.0.1"), ownPorts);
        if (!pointing)
            co_return false;
        if (pointing->isEmpty()) {
            log.info(QStringLiteral("没有残留的系统代理"));
            co_return true;
        }
        log.warning(QStringLiteral("系统代理仍指向本程序未运行的端口（上次未正常退出），清除: ") +
                    pointing->join(QStringLiteral(", ")));
        const bool cleared = co_await _plugin->stopProxyOf(*pointing);
        co_return cleared;
    };
    std::function<void()> onSuccess = [] {};
    Texts texts{QStringLiteral("残留系统代理检查完成"), QStringLiteral("残留系统代理清除失败"),
                QStringLiteral("清除残留系统代理发生异常: ")};
    const bool ok = co_await _applyInTurn(std::move(operation), std::move(onSuccess), std::move(texts));
    co_return ok;
}

QCoro::Task<bool> ProxyManager::_applyInTurn(std::function<QCoro::Task<bool>()> operation,
                                             std::function<void()> onSuccess, Texts texts) {
    auto &log = AppLogger::getInstance();
    Completer<void> previous = std::exchange(_lastOperation, Completer<void>());
    Turn turn{_lastOperation};
    co_await previous;
    std::exception_ptr failure;
    try {
        const bool applied = co_await operation();
        if (applied) {
            onSuccess();
            log.info(texts.succeeded);
            co_return true;
        }
        log.error(texts.failed);
        co_return false;
    } catch (...) {
        failure = std::current_exception();
    }
    log.error(texts.exceptionPrefix + errorText(failure));
    co_return false;
}

nlohmann::ordered_json ProxyManager::buildState() const {
    nlohmann::ordered_json state;
    if (_enabled && _port) {
        const std::string address = "127.0.0.1:" + std::to_string(*_port);
        state["enabled"] = true;
        state["http_proxy"] = "http://" + address;
        state["https_proxy"] = "http://" + address;
        state["socks_proxy"] = "socks://" + address;
        state["port"] = *_port;
    } else {
        state["enabled"] = false;
        state["http_proxy"] = nullptr;
        state["https_proxy"] = nullptr;
        state["socks_proxy"] = nullptr;
        state["port"] = nullptr;
    }
    return state;
}

QCoro::Task<nlohmann::ordered_json> ProxyManager::getSystemProxy() {
    try {
        co_return buildState();
    } catch (const std::exception &e) {
        AppLogger::getInstance().error(QStringLiteral("获取系统代理状态发生异常: ") + QString::fromUtf8(e.what()));
    }
    co_return nlohmann::ordered_json{{"enabled", false}};
}
