#include "engine/manager/ClashManager.h"

#include "foundation/AppLogger.h"

// Every operation is done by the part that holds its concern; the manager keeps the parts and
// the state they share.

ClashManager &ClashManager::getInstance() {
    static ClashManager instance;
    return instance;
}

void ClashManager::holdListenerPorts() {
    _ports.hold();
}

ClashManager::ListenerPorts ClashManager::listenerPorts() const {
    return _ports.current();
}

void ClashManager::releaseListenerPorts() {
    _ports.release();
}

void ClashManager::resetForTests() {
    _state = CoreState{};
    _ports.release();
}

QString ClashManager::lastError() const {
    return AppLogger::getInstance().masked(_state.lastError);
}

bool ClashManager::listenersStarted() const {
    return _state.listenersStarted();
}

// ---------------------------------------------------------------------------------------------
// Control

QCoro::Task<bool> ClashManager::initializeWithDefaultSettings() {
    return _startStop.initializeWithDefaultSettings();
}

QCoro::Task<bool> ClashManager::isServiceAvailable() {
    return _liveness.isServiceAvailable();
}

QCoro::Task<void> ClashManager::initialize() {
    return _startStop.initialize();
}

QCoro::Task<bool> ClashManager::startClash() {
    return _startStop.startListeners();
}

QCoro::Task<bool> ClashManager::stopClash() {
    return _startStop.stopListeners();
}

QCoro::Task<bool> ClashManager::recheckListeners() {
    return _startStop.recheckListeners();
}

QCoro::Task<bool> ClashManager::updateConfig(bool tunMode, bool isPatch, std::optional<ProxyGroupMapping> selectedMap) {
    return _profile.load(tunMode, isPatch, std::move(selectedMap), std::nullopt);
}

QCoro::Task<ProxyGroupMapping> ClashManager::getProxyGroupMapping(std::optional<QString> nodeName,
                                                                  std::optional<QString> mode) {
    return _modeAndNode.getProxyGroupMapping(std::move(nodeName), std::move(mode));
}

QCoro::Task<bool> ClashManager::switchProxy(QString group, QString proxy) {
    return _modeAndNode.switchProxy(std::move(group), std::move(proxy));
}

QCoro::Task<bool> ClashManager::reapplySelectedNode() {
    return _modeAndNode.reapplySelectedNode();
}

QCoro::Task<bool> ClashManager::switchMode(QString mode, bool tunMode) {
    return _modeAndNode.switchMode(std::move(mode), tunMode);
}

QCoro::Task<bool> ClashManager::restartClash(bool tunMode, std::optional<QString> password) {
    return _restart.run(tunMode, std::move(password));
}

void ClashManager::setTunMode(bool enabled) {
    _state.setTunMode(enabled);
}

QCoro::Task<bool> ClashManager::checkTunPermission() {
    return _tun.check();
}

void ClashManager::clearStatusCache() {
    _liveness.clearStatusCache();
}

// ---------------------------------------------------------------------------------------------
// Status, traffic and connections

QCoro::Task<nlohmann::ordered_json> ClashManager::getServiceStatusInfo() {
    return _liveness.statusInfo();
}

QCoro::Task<std::optional<nlohmann::ordered_json>> ClashManager::getTrafficInfo() {
    return _polls.readTraffic(false);
}

QCoro::Task<std::optional<nlohmann::ordered_json>> ClashManager::getTotalTrafficInfo() {
    return _polls.readTraffic(true);
}

QString ClashManager::formatTraffic(qint64 bytes) {
    return CorePolls::formatTraffic(bytes);
}

QString ClashManager::formatSpeed(qint64 bytesPerSecond) {
    return CorePolls::formatSpeed(bytesPerSecond);
}

QCoro::Task<QString> ClashManager::getConnections() {
    return _polls.getConnections();
}

QCoro::Task<ConnectionsSnapshot> ClashManager::getConnectionsSnapshot(int keepLast) {
    return _polls.getConnectionsSnapshot(keepLast);
}

QCoro::Task<bool> ClashManager::closeConnection(QString id) {
    return _polls.closeConnection(std::move(id));
}

QCoro::Task<bool> ClashManager::closeConnections() {
    return _polls.closeConnections();
}

QCoro::Task<bool> ClashManager::resetTrafficStats() {
    return _polls.resetTrafficStats();
}

QCoro::Task<int> ClashManager::testNodeLatency(QString proxyName) {
    return _polls.testNodeLatency(std::move(proxyName));
}

QCoro::Task<bool> ClashManager::isNetworkReady() {
    return _ports.isNetworkReady();
}
