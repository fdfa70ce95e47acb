#include "desktop/proxy/ProxyManager.h"

#include "desktop/proxy/PortUtils.h"
#include "desktop/proxy/Proxy.h"
#include "desktop/proxy/ProxyRuns.h"
#include "foundation/AppLogger.h"
#include "foundation/Detached.h"
#include "foundation/ErrorText.h"
#include "foundation/PathManager.h"
#include "settings/AppConfigManager.h"

#include <QDir>
#include <QFile>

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

// A service the user renamed since its entry was written is found by its device, and its entry
// goes on under the new name.
void followRenames(ProxyRecord &record, const QList<system_proxy::NetworkService> &listed) {
    QStringList superseded;
    for (const ProxyRecord::Rename &rename : record.followRenames(listed, &superseded))
        AppLogger::getInstance().info(QStringLiteral("网络服务 ") + rename.from + QStringLiteral(" 已改名为 ") + rename.to +
                                      QStringLiteral("（设备 ") + rename.device + QStringLiteral("），按新名称还原"));
    for (const QString &gone : superseded)
        AppLogger::getInstance().warning(QStringLiteral("网络服务已不在列表中，放弃还原: ") + gone);
}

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
    std::function<QCoro::Task<bool>()> operation = [this, httpPort] { return _pointServicesAt(httpPort); };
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
    // Filled inside the turn, before the next set or clear can run the front-end again.
    if (!uncleared)
        uncleared = std::make_shared<QStringList>();
    std::function<QCoro::Task<bool>()> operation = [this, uncleared]() -> QCoro::Task<bool> {
        const QList<int> skipped = co_await _servedByOthers(_skippedPorts);
        const bool givenBack = co_await _giveBackAll(uncleared, skipped);
        co_return givenBack;
    };
    std::function<void()> onSuccess = [this, request] {
        _enabled = false;
        _port.reset();
        _leftBehindUncleared.reset();
        if (_lastSetRequest < request)
            _setTried = false;
    };
    Texts texts{QStringLiteral("系统代理清除成功"), QStringLiteral("系统代理清除失败"),
                QStringLiteral("清除系统代理发生异常: ")};
    const bool ok = co_await _applyInTurn(std::move(operation), std::move(onSuccess), std::move(texts));
    co_return ok;
}

QCoro::Task<bool> ProxyManager::restoreLeftBehind() {
    AppLogger::getInstance().info(QStringLiteral("检查残留的系统代理"));
    // Filled inside the turn, before the next set or clear can run the front-end again.
    auto failed = std::make_shared<QStringList>();
    std::function<QCoro::Task<bool>()> operation = [this, failed]() -> QCoro::Task<bool> {
        auto &log = AppLogger::getInstance();
        _loadRecord();
        // Every clean-up that gave everything back removed the record: nothing to read. A record
        // that cannot be read, or that the client cannot have written, still says a run may have
        // ended without its clean-up: what points at the settings' ports goes off.
        if (_record.empty() && !QFile::exists(recordPath())) {
            log.info(QStringLiteral("没有残留的系统代理"));
            co_return true;
        }
        QStringList ports;
        for (int port : _record.ports)
            ports << QString::number(port);
        log.warning(QStringLiteral("上次运行未还原系统代理（未正常退出），按记录还原，端口: ") + ports.join(QStringLiteral(", ")));
        // The restore is for ports nobody serves. The killed run's core is gone by now, so a port
        // of the client's that still accepts a connection is another program's proxy.
        _skippedPorts = co_await _servedByOthers(_ownPorts());
        const bool restored = co_await _giveBackAll(failed, _skippedPorts);
        co_return restored;
    };
    std::function<void()> onSuccess = [] {};
    Texts texts{QStringLiteral("残留系统代理检查完成"), QStringLiteral("残留系统代理清除失败"),
                QStringLiteral("清除残留系统代理发生异常: ")};
    const bool ok = co_await _applyInTurn(std::move(operation), std::move(onSuccess), std::move(texts));
    if (!ok)
        _leftBehindUncleared = *failed;
    co_return ok;
}

bool ProxyManager::clearOwed() {
    _loadRecord();
    return _setTried || !_record.empty();
}

QString ProxyManager::recordPath() {
    return QDir(PathManager::getInstance().configPath()).filePath(QStringLiteral("system_proxy_record.json"));
}

void ProxyManager::_loadRecord() {
    if (_recordLoaded)
        return;
    _recordLoaded = true;
    QString error;
    QString distrusted;
    const std::optional<ProxyRecord> loaded = ProxyRecord::load(recordPath(), &error, &distrusted);
    if (loaded) {
        _record = *loaded;
        // Nothing of it is used, its ports neither: as a record that cannot be read.
        if (!distrusted.isEmpty())
            AppLogger::getInstance().warning(QStringLiteral("系统代理记录不是本用户写下的，已忽略: ") + distrusted);
        return;
    }
    // Only the settings' ports then say what is ours.
    AppLogger::getInstance().warning(QStringLiteral("系统代理记录无法读取，按无记录处理: ") + error);
    _record = ProxyRecord();
}

bool ProxyManager::_saveRecord() {
    QString error;
    const QString path = recordPath();
    const bool saved = QDir::isAbsolutePath(path) ? _record.save(path, &error)
                                                  : (error = QStringLiteral("数据目录未初始化"), false);
    if (!saved)
        AppLogger::getInstance().error(QStringLiteral("写入系统代理记录失败: ") + error);
    return saved;
}

QCoro::Task<QList<int>> ProxyManager::_servedByOthers(QList<int> ports) {
    const QList<int> ofThisRun = _corePorts ? _corePorts() : QList<int>();
    QList<int> served;
    for (int port : ports) {
        if (ofThisRun.contains(port))
            continue;
        const QHostAddress loopback(QHostAddress::LocalHost);
        const bool accepts = co_await PortUtils::acceptsConnection(loopback, port, PortUtils::kConnectProbeMs);
        if (!accepts)
            continue;
        served << port;
        AppLogger::getInstance().warning(QStringLiteral("端口 ") + QString::number(port) +
                                         QStringLiteral(" 仍有程序在监听，指向它的系统代理属于该程序，不还原"));
    }
    co_return served;
}

QList<int> ProxyManager::_ownPorts() const {
    QList<int> ports = _record.ports;
    const auto add = [&ports](std::int64_t port) {
        if (port > 0 && port <= 65535 && !ports.contains(static_cast<int>(port)))
            ports << static_cast<int>(port);
    };
    if (_port)
        add(*_port);
    const AppConfigModel &settings = AppConfigManager::getInstance().config();
    for (const std::optional<std::int64_t> &port : {settings.mixedPort, settings.port, settings.socksPort})
        if (port)
            add(*port);
    // Without a mixed or an HTTP port the client points the services at the HTTP default.
    if (!settings.mixedPort && !settings.port)
        add(7890);
    return ports;
}

QCoro::Task<bool> ProxyManager::_pointServicesAt(int port) {
    auto &log = AppLogger::getInstance();
    _loadRecord();
    const std::optional<QList<system_proxy::NetworkService>> listed = co_await _plugin->listServices();
    if (!listed)
        co_return false;
    // Only the active services are pointed at the client.
    QStringList active;
    QStringList devices;
    for (const system_proxy::NetworkService &service : *listed) {
        if (!service.active)
            continue;
        active << service.name;
        devices << service.device;
    }
    // What each service holds before the client's first change to it. What already points at the
    // client (a run before the record existed) is not the user's: it is recorded as off. A service
    // still recorded (a give-back that did not finish) keeps that record where it is still the
    // client's, and takes what the user changed since everywhere else.
    QList<int> ours = _ownPorts();
    if (!ours.contains(port))
        ours << port;
    ProxyRecord record = _record;
    followRenames(record, *listed);
    for (qsizetype i = 0; i < active.size(); ++i) {
        const QString &service = active.at(i);
        const std::optional<system_proxy::ServiceProxies> found = co_await _plugin->readService(service);
        if (!found)
            co_return false;
        ProxyRecord::Service entry = system_proxy::asFoundBefore(*found, record.entryOf(service), ours, bypass);
        record.drop(service);
        entry.device = devices.at(i);
        record.services.push_back(std::move(entry));
    }
    if (!record.ports.contains(port))
        record.ports << port;
    std::swap(_record, record);
    if (!_saveRecord()) {
        // Nothing is changed that the record on disk would not cover.
        std::swap(_record, record);
        co_return false;
    }
    for (qsizetype i = 0; i < active.size(); ++i) {
        const QString &service = active.at(i);
        system_proxy::Waves waves = system_proxy::pointAtWaves(service, port, bypass);
        const system_proxy::Outcomes outcomes = co_await _plugin->apply(service, std::move(waves));
        if (!system_proxy::allWentThrough(outcomes)) {
            // All or nothing: the caller reports the proxy as off, so every service the set has
            // reached, the one that failed half-way included, gets back what it held.
            log.warning(QStringLiteral("系统代理设置未完成，还原已设置的网络服务"));
            co_await _giveBack(active.first(i + 1), std::make_shared<QStringList>());
            _saveRecord();
            co_return false;
        }
    }
    // Every proxy points at the client now: a give-back the set kept begun, for a proxy it might
    // not reach, is over. Left in the record, it would take the user's own switch-on at that
    // server for the give-back's half-way state.
    bool anyBegun = false;
    for (ProxyRecord::Service &entry : _record.services) {
        if (active.contains(entry.name) && !entry.begun.empty()) {
            entry.begun = {};
            anyBegun = true;
        }
    }
    if (anyBegun)
        _saveRecord();
    co_return true;
}

QCoro::Task<bool> ProxyManager::_giveBackAll(std::shared_ptr<QStringList> failed, QList<int> skipped) {
    _loadRecord();
    const std::optional<QList<system_proxy::NetworkService>> listed = co_await _plugin->listServices();
    if (!listed)
        co_return false;
    followRenames(_record, *listed);
    // Every active service, and every inactive one the record holds: a service made inactive
    // since the set still holds the client's settings, and takes them up again when it is made
    // active.
    QStringList services;
    QStringList known;
    for (const system_proxy::NetworkService &service : *listed) {
        known << service.name;
        if (service.active || _record.find(service.name))
            services << service.name;
    }
    const bool allGivenBack = co_await _giveBack(services, failed, skipped);
    for (const ProxyRecord::Service &gone : std::vector<ProxyRecord::Service>(_record.services)) {
        if (known.contains(gone.name))
            continue;
        AppLogger::getInstance().warning(QStringLiteral("网络服务已不在列表中，放弃还原: ") + gone.name);
        _record.drop(gone.name);
    }
    // The ports stay while an entry does: they say what of that service is the client's.
    if (allGivenBack && _record.services.empty())
        _record.ports.clear();
    // A service without an entry (no record, or one that could not be used) that was not given
    // back still points at the client: its ports are kept, so the quit and the next start try again.
    else if (!allGivenBack && _record.ports.isEmpty())
        _record.ports = _ownPorts();
    _saveRecord();
    co_return allGivenBack;
}

QCoro::Task<bool> ProxyManager::_giveBack(QStringList services, std::shared_ptr<QStringList> failed, QList<int> skipped) {
    auto &log = AppLogger::getInstance();
    const QList<int> ours = _ownPorts();
    bool allGivenBack = true;
    for (const QString &service : services) {
        const std::optional<system_proxy::ServiceProxies> current = co_await _plugin->readService(service);
        // Pointed at a port another program serves now: the service is that program's until the
        // port is free, and keeps its entry for then; its bypass list too stays as it is.
        if (current && system_proxy::anyAt(*current, skipped)) {
            log.info(QStringLiteral("网络服务 ") + service + QStringLiteral(" 指向其他程序正在监听的端口，暂不还原，保留记录"));
            continue;
        }
        bool givenBack = current.has_value();
        if (current) {
            const ProxyRecord::Service recorded = _record.entryOf(service);
            const system_proxy::GiveBackPlan plan = system_proxy::giveBackPlan(service, *current, recorded, ours, bypass);
            const QStringList asking = system_proxy::passwordsToEnterAgain(*current, recorded, ours);
            givenBack = _recordBegun(service, plan.begun);
            if (!givenBack)
                log.warning(QStringLiteral("系统代理记录无法写入，暂不还原网络服务: ") + service);
            if (givenBack && !plan.waves.empty()) {
                system_proxy::Waves waves = plan.waves;
                const system_proxy::Outcomes outcomes = co_await _plugin->apply(service, std::move(waves));
                givenBack = system_proxy::allWentThrough(outcomes);
                if (ProxyRecord::Service *kept = _record.find(service); kept && !givenBack)
                    kept->begun = system_proxy::stillBegun(plan, outcomes);
            }
            if (givenBack)
                for (const QString &proxy : asking)
                    log.warning(QStringLiteral("网络服务 ") + service + QStringLiteral(" 的") + proxy +
                                QStringLiteral("已还原服务器和端口；该代理需要密码，请在系统设置中重新输入"));
        }
        if (givenBack) {
            _record.drop(service);
        } else {
            *failed << service;
            allGivenBack = false;
        }
    }
    co_return allGivenBack;
}

bool ProxyManager::_recordBegun(const QString &service, const ProxyRecord::GiveBacks &begun) {
    ProxyRecord::Service *entry = _record.find(service);
    // A give-back is begun only on a service the record holds.
    if (!entry || entry->begun == begun)
        return true;
    const ProxyRecord::GiveBacks written = std::exchange(entry->begun, begun);
    if (_saveRecord())
        return true;
    entry->begun = written;
    // Without a give-back to record, the runs need nothing on disk.
    return begun.empty();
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
