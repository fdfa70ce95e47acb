#include "engine/service/ControlRequests.h"

#include "engine/service/ActionReplies.h"
#include "engine/service/ControlSender.h"
#include "engine/service/DomJson.h"
#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/ErrorText.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <simdjson.h>

namespace {

AppLogger &logger() {
    return AppLogger::getInstance();
}

// The snapshot of a connections reply's data: a map with a "connections" list, or the JSON text
// of one. Only the kept records become ordered trees.
ConnectionsSnapshot readSnapshot(const simdjson::dom::element &data, int keepLast, simdjson::dom::parser &inner) {
    ConnectionsSnapshot snapshot;
    simdjson::dom::element reply = data;
    if (data.is_string()) {
        const std::string_view text(data);
        if (text.empty()) {
            snapshot.failure = QStringLiteral("返回为空");
            return snapshot;
        }
        if (inner.parse(text.data(), text.size()).get(reply)) {
            snapshot.failure = QStringLiteral("返回内容不是JSON: ") + QString::fromUtf8(text.data(), qsizetype(text.size()));
            return snapshot;
        }
    }
    if (!reply.is_object()) {
        snapshot.failure = QStringLiteral("返回内容不是对象: ") + QString::fromStdString(simdjson::minify(reply));
        return snapshot;
    }
    const simdjson::dom::object object(reply);
    simdjson::dom::element success;
    if (!object.at_key("success").get(success) && success.is_bool() && !bool(success)) {
        simdjson::dom::element error;
        if (!object.at_key("error").get(error) && error.is_string())
            snapshot.failure = QString::fromUtf8(std::string_view(error).data(), qsizetype(std::string_view(error).size()));
        else
            snapshot.failure = QString::fromStdString(simdjson::minify(reply));
        return snapshot;
    }
    simdjson::dom::array connections;
    if (object.at_key("connections").get(connections))
        return snapshot; // missing, null or not a list: no connections
    snapshot.hasConnections = true;
    snapshot.total = qint64(connections.size());
    const qint64 skip = std::max<qint64>(0, snapshot.total - keepLast);
    snapshot.records.reserve(std::size_t(snapshot.total - skip));
    qint64 index = 0;
    for (const auto record : connections) {
        if (index++ >= skip)
            snapshot.records.push_back(domToJson(record));
    }
    return snapshot;
}

// Whether "method", "id" or "data" is written more than once. The matching here reads the first
// of them and a listener's tree the last: such a line has no one reading.
bool repeatsAProtocolKey(const simdjson::dom::object &object) {
    int method = 0;
    int id = 0;
    int data = 0;
    for (const auto field : object) {
        method += field.key == "method";
        id += field.key == "id";
        data += field.key == "data";
    }
    return method > 1 || id > 1 || data > 1;
}

} // namespace

ControlRequests::ControlRequests(const ClashServiceTimings &timings, ControlSender &sender, Hooks hooks)
    : _timings(timings), _sender(sender), _hooks(std::move(hooks)) {}

QString ControlRequests::_actionKey(ActionMethod method, const std::optional<Json> &data) const {
    const QString name = actionMethodText(method);
    if (!data || (data->is_string() && data->get_ref<const std::string &>().empty()))
        return name;
    const std::string text = data->is_string() ? data->get<std::string>()
                                               : data->dump(-1, ' ', false, Json::error_handler_t::replace);
    // The data itself, not a short hash of it: two different requests never share one reply. A
    // long one (a whole configuration) by its SHA-256 instead, which no two different texts
    // share either, so the key does not keep another copy of it while the reply is awaited.
    constexpr std::size_t kLongestKeptData = 1024;
    if (text.size() <= kLongestKeptData)
        return name + QLatin1Char('_') + QString::fromStdString(text);
    const QByteArray digest = QCryptographicHash::hash(QByteArrayView(text.data(), qsizetype(text.size())),
                                                       QCryptographicHash::Sha256);
    return name + QStringLiteral("_sha256_") + QString::fromLatin1(digest.toHex());
}

QCoro::Task<ActionResult> ControlRequests::invoke(ActionMethod method, std::optional<Json> data,
                                                 std::optional<qint64> timeoutMs, int keepLastConnections) {
    QPointer<ControlRequests> self(this);
    const qint64 timeout = timeoutMs.value_or(_timings.reply);

    if (method != ActionMethod::initClash && method != ActionMethod::getIsInit && !_hooks.coreInitialized()) {
        if (method == ActionMethod::getProxies || method == ActionMethod::getRunTime) {
            logger().info(QStringLiteral("尝试自动重新连接..."));
            QTimer::singleShot(0, this, [this] { _hooks.reconnect(); });
        }
        co_return ActionResult::failure(method, QStringLiteral("ClashService 未初始化"));
    }

    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A snapshot keeps its own reply: a plain request for the same action must not share it.
    const QString key = keepLastConnections >= 0 ? QStringLiteral("snapshot_") + id : _actionKey(method, data);
    if (const auto pending = _pendingActions.find(key); pending != _pendingActions.end()) {
        Completer<ActionResult> shared = pending->second.done;
        co_return co_await shared;
    }

    const bool isProbe = method == ActionMethod::getIsRunning || method == ActionMethod::getIsInit;
    const qint64 now = Clock::instance().monotonicMs();
    if (isProbe) {
        const auto last = _lastRequestTime.find(key);
        if (last != _lastRequestTime.end() && now - last->second < _timings.rateLimit)
            co_return ActionResult::failure(method, QStringLiteral("请求频率过高"));
        _lastRequestTime[key] = now;
    }

    const quint64 serial = ++_nextPendingSerial;
    Completer<ActionResult> done;
    _pendingActions[key] = PendingAction{serial, done};
    Completer<std::optional<ActionResult>> reply;
    _callbacks[id] = reply;
    if (keepLastConnections >= 0)
        _snapshotRequests[id] = keepLastConnections;

    const auto finish = [&](ActionResult result) {
        if (self) {
            _callbacks.erase(id);
            _snapshotRequests.erase(id);
            const auto pending = _pendingActions.find(key);
            if (pending != _pendingActions.end() && pending->second.serial == serial)
                _pendingActions.erase(pending);
        }
        done.complete(result);
        return result;
    };

    std::optional<ClashServiceError> sendError;
    try {
        // The action is written out and let go: a configuration it carries is not kept while
        // the reply is awaited.
        QString line = QString::fromStdString(Action(method, std::move(data), id).toLine());
        QString caller = actionMethodText(method);
        co_await _sender.send(std::move(line), std::move(caller));
    } catch (const ClashServiceError &e) {
        sendError = e;
    } catch (const std::exception &e) {
        sendError.emplace(errorText(e));
    }
    if (sendError) {
        const QString error = sendError->message();
        if (self) {
            logger().error(QStringLiteral("发送Action失败: ") + actionMethodText(method) + QStringLiteral(", ID: ") + id +
                           QStringLiteral(", 错误: ") + error);
            if (sendError->kind() == ClashServiceError::Kind::timeout || error.contains(QLatin1String("Socket")))
                _sender.resetConnection();
        }
        co_return finish(ActionResult::failure(method, error, id));
    }

    auto timer = Clock::instance().schedule(timeout, false, [reply]() mutable { reply.complete(std::nullopt); });
    std::optional<ActionResult> answer = co_await reply;
    timer.reset();
    if (answer)
        co_return finish(std::move(*answer));
    if (method == ActionMethod::getIsInit)
        co_return finish(ActionResult(method, std::nullopt, id));
    co_return finish(ActionResult::failure(method, ActionReplies::kReplyTimedOut, id));
}

// ---------------------------------------------------------------- replies

void ControlRequests::handleLine(const ControlLineReader::Line &line) {
    const simdjson::dom::object object(line.root);
    if (repeatsAProtocolKey(object))
        return; // dropped like any line that does not decode: its caller runs into its time-out
    std::string_view methodName;
    if (object.at_key("method").get(methodName))
        return; // not a line of the protocol: its caller runs into its time-out
    const auto method = actionMethodFromWireName(methodName);
    if (!method)
        return;
    QString id;
    simdjson::dom::element idValue;
    if (!object.at_key("id").get(idValue) && !idValue.is_null()) {
        if (!idValue.is_string())
            return;
        const std::string_view text(idValue);
        id = QString::fromUtf8(text.data(), qsizetype(text.size()));
    }

    if (const auto callback = _callbacks.find(id); !id.isEmpty() && callback != _callbacks.end()) {
        auto reply = callback->second;
        _callbacks.erase(callback);
        simdjson::dom::element data;
        const bool hasData = !object.at_key("data").get(data) && !data.is_null();
        std::optional<Json> kept;
        if (const auto snapshot = _snapshotRequests.find(id); snapshot != _snapshotRequests.end()) {
            if (hasData) {
                simdjson::dom::parser inner;
                _snapshots[id] = readSnapshot(data, snapshot->second, inner);
            }
        } else if (hasData) {
            kept = domToJson(data);
        }
        reply.complete(ActionResult(*method, std::move(kept), id));
    }
    ControlMessage message(line.bytes, QString::fromUtf8(methodName.data(), qsizetype(methodName.size())));
    _hooks.received(std::move(message));
}

std::optional<ConnectionsSnapshot> ControlRequests::takeSnapshot(const QString &id) {
    if (auto kept = _snapshots.extract(id))
        return std::move(kept.mapped());
    return std::nullopt;
}

void ControlRequests::reset() {
    _pendingActions.clear();
    _lastRequestTime.clear();
    _callbacks.clear();
}
