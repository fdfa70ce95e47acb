#include "engine/service/ClashService.h"

#include "engine/process/TunPermission.h"
#include "foundation/Detached.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <memory>

namespace {

std::unique_ptr<ClashService> g_instance;

} // namespace

ClashService &ClashService::getInstance() {
    if (!g_instance) {
        // Released with the application object, while sockets can still be closed properly.
        static const bool releasedAtExit = [] {
            qAddPostRoutine([] { g_instance.reset(); });
            return true;
        }();
        Q_UNUSED(releasedAtExit);
        g_instance.reset(new ClashService);
    }
    return *g_instance;
}

void ClashService::resetForTests() {
    g_instance.reset();
}

ClashService::ClashService()
    : _channel(
          _timings, [this] { return _core.isInitialized(); },
          [this](const ControlLineReader::Line &line) { _requests.handleLine(line); }),
      _sender(_timings, _channel),
      _requests(_timings, _sender,
                ControlRequests::Hooks{
                    [this] { return _core.isInitialized(); },
                    [this] {
                        startDetached(QString::fromUtf8("自动重新连接"),
                                      [this]() -> QCoro::Task<void> { co_await initialize(); });
                    },
                    [this](ControlMessage message) {
                        QMetaObject::invokeMethod(
                            this, [this, message = std::move(message)] { emit messageStream(message); },
                            Qt::QueuedConnection);
                    }}),
      _core(_timings, _channel, _sender, _requests, onProcessExit) {
    // The socket file serves every core of the run and goes when the client goes.
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &ClashService::closeServer);
    _channel.bind();
}

ClashService::~ClashService() = default;

void ClashService::closeServer() {
    _channel.close();
}

void ClashService::removeLeftBehindSockets() {
    _channel.removeLeftBehindSockets();
}

QString ClashService::delayTestUrl() {
    return QStringLiteral("http://www.gstatic.com/generate_204");
}

// ---------------------------------------------------------------- channel

QCoro::Task<ActionResult> ClashService::invokeAction(ActionMethod method, std::optional<Json> data,
                                                     std::optional<qint64> timeoutMs) {
    return _requests.invoke(method, std::move(data), timeoutMs);
}

QCoro::Task<void> ClashService::sendMessage(QString line, QString caller) {
    return _sender.send(std::move(line), std::move(caller));
}

bool ClashService::isReplyTimeout(const ActionResult &result) {
    return ActionReplies::isReplyTimeout(result);
}

bool ClashService::extractBool(const ActionResult &result) {
    return ActionReplies::asBool(result);
}

QString ClashService::extractText(const ActionResult &result) {
    return ActionReplies::asText(result);
}

// ---------------------------------------------------------------- lifecycle

QCoro::Task<bool> ClashService::startup(QString homeDir, int logLevel) {
    return _core.startup(std::move(homeDir), logLevel);
}

QCoro::Task<bool> ClashService::initialize(std::function<void()> onSocketReady) {
    return _core.initialize(std::move(onSocketReady));
}

QCoro::Task<bool> ClashService::preload() {
    return _core.preload();
}

QCoro::Task<bool> ClashService::start(int logLevel, std::function<void()> onStarted) {
    return _core.start(logLevel, std::move(onStarted));
}

QCoro::Task<bool> ClashService::initCore(QString homeDir) {
    return _core.initCore(std::move(homeDir));
}

QCoro::Task<void> ClashService::shutdown() {
    return _core.shutdown();
}

QCoro::Task<bool> ClashService::isCoreRunning() {
    return _core.isCoreRunning();
}

QCoro::Task<bool> ClashService::checkTunPermission(QString corePath) {
    return TunPermission::check(std::move(corePath));
}

QCoro::Task<bool> ClashService::setTunPermission(QString corePath, QString password) {
    return TunPermission::grant(std::move(corePath), std::move(password));
}

// ---------------------------------------------------------------- one call per action

QCoro::Task<bool> ClashService::_invokeBool(ActionMethod method, std::optional<Json> data) {
    const ActionResult result = co_await invokeAction(method, std::move(data));
    co_return extractBool(result);
}

QCoro::Task<QString> ClashService::_invokeText(ActionMethod method, std::optional<Json> data) {
    const ActionResult result = co_await invokeAction(method, std::move(data));
    co_return extractText(result);
}

QCoro::Task<bool> ClashService::getIsInit() { return _invokeBool(ActionMethod::getIsInit); }
QCoro::Task<bool> ClashService::forceGc() { return _invokeBool(ActionMethod::forceGc); }
QCoro::Task<bool> ClashService::startListener() { return _invokeBool(ActionMethod::startListener); }
QCoro::Task<bool> ClashService::stopListener() { return _invokeBool(ActionMethod::stopListener); }
QCoro::Task<bool> ClashService::resetTraffic() { return _invokeBool(ActionMethod::resetTraffic); }
QCoro::Task<bool> ClashService::closeConnections() { return _invokeBool(ActionMethod::closeConnections); }

QCoro::Task<bool> ClashService::closeConnection(QString id) {
    return _invokeBool(ActionMethod::closeConnection, Json(id.toStdString()));
}

QCoro::Task<QString> ClashService::getTraffic() { return _invokeText(ActionMethod::getTraffic); }
QCoro::Task<QString> ClashService::getTotalTraffic() { return _invokeText(ActionMethod::getTotalTraffic); }
QCoro::Task<QString> ClashService::getConnections() { return _invokeText(ActionMethod::getConnections); }

QCoro::Task<ConnectionsSnapshot> ClashService::getConnectionsSnapshot(int keepLast) {
    QPointer<ClashService> self(this);
    const ActionResult result = co_await _requests.invoke(ActionMethod::getConnections, std::nullopt, std::nullopt,
                                                          std::max(0, keepLast));
    if (self) {
        if (auto kept = _requests.takeSnapshot(result.id()))
            co_return std::move(*kept);
    }
    ConnectionsSnapshot failed;
    const QString text = extractText(result);
    failed.failure = text.isEmpty() ? QStringLiteral("返回为空") : text;
    co_return failed;
}

QCoro::Task<QString> ClashService::changeProxy(QString groupName, QString proxyName) {
    Json params = Json::object();
    params["group-name"] = groupName.toStdString();
    params["proxy-name"] = proxyName.toStdString();
    return _invokeText(ActionMethod::changeProxy, Json(params.dump()));
}

QCoro::Task<QString> ClashService::asyncTestDelay(QString proxyName) {
    Json params = Json::object();
    params["proxy-name"] = proxyName.toStdString();
    params["test-url"] = delayTestUrl().toStdString();
    params["timeout"] = 5000;
    return _invokeText(ActionMethod::asyncTestDelay, Json(params.dump()));
}

QCoro::Task<QString> ClashService::updateConfig(QString params) {
    // The whole configuration: its text is kept once, in the request, not again here.
    Json data(params.toStdString());
    params.clear();
    return _invokeText(ActionMethod::updateConfig, std::move(data));
}

QCoro::Task<QString> ClashService::getProfile() {
    return _invokeText(ActionMethod::getProfile, Json("tarnel"));
}
