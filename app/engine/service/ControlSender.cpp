#include "engine/service/ControlSender.h"

#include "engine/service/ControlSocket.h"
#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/Detached.h"

#include <QLocalSocket>
#include <QPointer>

namespace {

AppLogger &logger() {
    return AppLogger::getInstance();
}

} // namespace

ClashServiceError::ClashServiceError(const QString &message, Kind kind)
    : std::runtime_error(message.toStdString()), _kind(kind) {}

ControlSender::ControlSender(const ClashServiceTimings &timings, ControlSocket &socket)
    : _timings(timings), _socket(socket) {}

ControlSender::~ControlSender() = default;

QCoro::Task<void> ControlSender::send(QString line, QString caller) {
    if (caller.isEmpty())
        caller = QStringLiteral("Unknown");
    std::optional<ClashServiceError> error;
    if (_inFlight < kMaxInFlight) {
        error = co_await _sendMessageInternal(std::move(line), std::move(caller));
    } else {
        QueuedSend queued{std::move(line), std::move(caller), {}};
        auto done = queued.done;
        _requestQueue.push_back(std::move(queued));
        _processRequestQueue();
        error = co_await done;
    }
    if (error)
        throw *error;
}

void ControlSender::_processRequestQueue() {
    if (_isProcessingQueue || _requestQueue.empty())
        return;
    _isProcessingQueue = true;
    QPointer<ControlSender> self(this);
    const quint64 epoch = _epoch;
    startDetached(QString::fromUtf8("请求队列"), [self, epoch]() -> QCoro::Task<void> {
        while (self && self->_epoch == epoch && !self->_requestQueue.empty() && self->_inFlight < kMaxInFlight) {
            QueuedSend send = std::move(self->_requestQueue.front());
            self->_requestQueue.pop_front();
            startDetached(QString::fromUtf8("队列发送"), [self, send]() mutable -> QCoro::Task<void> {
                std::optional<ClashServiceError> error;
                if (self)
                    error = co_await self->_sendMessageInternal(std::move(send.line), send.caller);
                else
                    error.emplace(QStringLiteral("Socket已重置"), ClashServiceError::Kind::socket);
                send.done.complete(std::move(error));
            });
            co_await Clock::instance().sleep(self ? self->_timings.queueSpacing : 0);
        }
        if (!self || self->_epoch != epoch)
            co_return;
        self->_isProcessingQueue = false;
        if (!self->_requestQueue.empty()) {
            ControlSender *sender = self.data();
            self->_queueRepassTimer = Clock::instance().schedule(self->_timings.queueRepass, false,
                                                                 [sender] { sender->_processRequestQueue(); });
        }
    });
}

QCoro::Task<quint64> ControlSender::_acquireWriteLock() {
    if (_lockHolder == 0) {
        _lockHolder = ++_nextLockToken;
        co_return _lockHolder;
    }
    Completer<quint64> granted;
    _writeWaiters.push_back(granted);
    co_return co_await granted;
}

void ControlSender::_releaseWriteLock(quint64 token) {
    if (token == 0 || _lockHolder != token)
        return;
    if (_writeWaiters.empty()) {
        _lockHolder = 0;
        return;
    }
    auto next = _writeWaiters.front();
    _writeWaiters.pop_front();
    _lockHolder = ++_nextLockToken;
    next.complete(_lockHolder);
}

QCoro::Task<std::optional<ClashServiceError>> ControlSender::_sendMessageInternal(QString line, QString caller) {
    QPointer<ControlSender> self(this);
    const quint64 epoch = _epoch;
    ++_inFlight;
    const quint64 token = co_await _acquireWriteLock();
    if (!self)
        co_return ClashServiceError(QStringLiteral("发送消息失败: Socket已重置"), ClashServiceError::Kind::socket);

    std::optional<ClashServiceError> failure;
    bool writerBusy = false;
    if (token == 0)
        failure.emplace(QStringLiteral("Socket已重置"), ClashServiceError::Kind::socket);
    else
        failure = co_await _writeLine(std::move(line), &writerBusy);
    if (!self)
        co_return ClashServiceError(QStringLiteral("发送消息失败: Socket已重置"), ClashServiceError::Kind::socket);

    if (failure) {
        QString error = failure->message();
        auto kind = failure->kind();
        if (writerBusy) {
            logger().error(QStringLiteral("检测到StreamSink绑定错误，重置Socket连接 [调用者: ") + caller +
                           QLatin1Char(']'));
            _forceResetSocket();
            error = QStringLiteral("StreamSink绑定冲突，已重置连接");
        }
        _socket.setConnected(false);
        logger().error(QStringLiteral("发送消息失败 [调用者: ") + caller + QStringLiteral("]: ") + error);
        if (kind == ClashServiceError::Kind::socket && !_isResetting && !writerBusy && token != 0)
            resetConnection();
        failure.emplace(QStringLiteral("发送消息失败: ") + error, kind);
    }
    if (epoch == _epoch) {
        --_inFlight;
        _releaseWriteLock(token);
    }
    co_return failure;
}

QCoro::Task<std::optional<ClashServiceError>> ControlSender::_writeLine(QString line, bool *writerBusy) {
    using Kind = ClashServiceError::Kind;
    QPointer<ControlSender> self(this);
    if (_isResetting)
        co_return ClashServiceError(QStringLiteral("Socket正在重置中，请稍后重试"));
    QPointer<QLocalSocket> socket = (_socket.isConnected() && _socket.connection()) ? _socket.connection() : nullptr;
    if (!socket) {
        socket = co_await _socket.waitForConnection(_timings.connectionWait);
        if (!self)
            co_return ClashServiceError(QStringLiteral("Socket已重置"), Kind::socket);
        if (!socket) {
            // Only a wait that ran out ends without a connection.
            co_return ClashServiceError(QStringLiteral("等待Socket连接超时"), Kind::timeout);
        }
    }
    if (!socket)
        co_return ClashServiceError(QStringLiteral("Socket连接为空"), Kind::socket);
    if (socket->bytesToWrite() > 0) {
        // The bytes of an earlier line whose flush ran out are still queued on this connection.
        *writerBusy = true;
        co_return ClashServiceError(QStringLiteral("Socket写入冲突"), Kind::socket);
    }
    QByteArray bytes = line.toUtf8();
    line.clear();
    bytes.append('\n');
    if (socket->write(bytes) != bytes.size())
        co_return ClashServiceError(QStringLiteral("Socket写入失败: ") + socket->errorString(), Kind::socket);
    const bool flushed = co_await _flush(socket, _timings.flush);
    if (!self)
        co_return ClashServiceError(QStringLiteral("Socket已重置"), Kind::socket);
    if (!flushed)
        co_return ClashServiceError(QStringLiteral("Socket flush超时"), Kind::timeout);
    _socket.setConnected(true);
    co_return std::nullopt;
}

QCoro::Task<bool> ControlSender::_flush(QLocalSocket *socket, qint64 timeoutMs) {
    QPointer<QLocalSocket> guard(socket);
    socket->flush();
    if (socket->bytesToWrite() == 0)
        co_return true;
    Completer<bool> flushed;
    const auto written = connect(socket, &QLocalSocket::bytesWritten, socket, [socket, flushed]() mutable {
        if (socket->bytesToWrite() == 0)
            flushed.complete(true);
    });
    const auto gone = connect(socket, &QLocalSocket::disconnected, socket, [flushed]() mutable { flushed.complete(false); });
    auto timer = Clock::instance().schedule(timeoutMs, false, [flushed]() mutable { flushed.complete(false); });
    const bool result = co_await flushed;
    if (guard) {
        disconnect(written);
        disconnect(gone);
    }
    co_return result && guard;
}

void ControlSender::resetConnection() {
    if (_isResetting)
        return;
    _isResetting = true;
    _socket.drop();
    _socket.setConnected(false);
    _socket.resetReader();
    logger().info(QStringLiteral("Socket连接已重置，等待重新连接"));
    _isResetting = false;
}

void ControlSender::_forceResetSocket() {
    if (_isResetting)
        return;
    _isResetting = true;
    logger().warning(QStringLiteral("强制重置Socket连接以解决StreamSink绑定问题"));
    _socket.setConnected(false);
    _socket.drop();
    _socket.resetReader();
    for (auto &waiter : std::exchange(_writeWaiters, {}))
        waiter.complete(0);
    logger().info(QStringLiteral("Socket连接强制重置完成，等待重新连接"));
    _isResetting = false;
    _lockHolder = 0;
}

void ControlSender::resetState() {
    // Sends of the old epoch that are still running neither uncount themselves nor release the
    // lock; whoever still waits in a queue or for the lock ends now as a failure.
    ++_epoch;
    _isResetting = false;
    _isProcessingQueue = false;
    _queueRepassTimer.reset();
    _inFlight = 0;
    _lockHolder = 0;
    for (auto &waiter : std::exchange(_writeWaiters, {}))
        waiter.complete(0);
    for (auto &queued : std::exchange(_requestQueue, {}))
        queued.done.complete(ClashServiceError(QStringLiteral("发送消息失败: Socket已重置"), ClashServiceError::Kind::socket));
}
