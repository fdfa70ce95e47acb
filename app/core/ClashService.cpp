#include "core/ClashService.h"

#include "core/AppLogger.h"
#include "core/DomJson.h"
#include "core/PathManager.h"
#include "core/ProcessManager.h"
#include "utils/Clock.h"
#include "utils/CommandRunner.h"
#include "utils/Detached.h"
#include "utils/ShutdownFlag.h"
#include "utils/SystemTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QUuid>

#include <simdjson.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Owns the single service; `getInstance` creates it lazily, and it is destroyed either by the post
// routine or by `resetForTests`.
std::unique_ptr<ClashService> g_instance;

AppLogger &logger() {
    return AppLogger::getInstance();
}

// Turns `what()` into a QString, treating the bytes as UTF-8 because the messages thrown in this
// file are built with `toStdString`.
QString errorText(const std::exception &e) {
    return QString::fromUtf8(e.what());
}

// One shell word whatever the path holds: double quotes, with \ " $ ` escaped.
QString shellQuoted(const QString &value) {
    QString out;
    out.reserve(value.size() + 2);
    out += QLatin1Char('"');
    // Example: the path a"b$c becomes "a\"b\$c"; characters other than the four listed, spaces and
    // single quotes included, stay literal inside double quotes.
    for (const QChar c : value) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('$') || c == QLatin1Char('`'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

// True only for an object whose "success" is the boolean false: {"success":false} matches,
// {"success":"false"} and {} do not.
bool isFailureMap(const nlohmann::ordered_json &data) {
    if (!data.is_object())
        return false;
    const auto it = data.find("success");
    return it != data.end() && it->is_boolean() && !it->get<bool>();
}

} // namespace

// The kind lets callers tell a timeout from a socket failure without parsing the message text.
ClashServiceError::ClashServiceError(const QString &message, Kind kind)
    : std::runtime_error(message.toStdString()), _kind(kind) {}

// The static flag runs its lambda once per process, so the post routine is registered a single
// time even when `resetForTests` has cleared the instance and a new one is made.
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

// The next `getInstance` builds a fresh service, which binds its socket again in the constructor.
void ClashService::resetForTests() {
    g_instance.reset();
}

// Whether a socket file still has a listener: a connect to a socket nobody listens on is refused
// at once. Anything else (a listener with a full backlog, an error) counts as alive.
static bool socketRefusesConnections(const QByteArray &path) {
    // Non-blocking: a listener whose backlog is full answers EAGAIN instead of blocking the
    // caller, and that is not counted as a refusal.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `sun_path` must keep room for the terminating NUL; a path that does not fit cannot be probed
    // and is treated as alive, so it is never deleted.
    if (static_cast<std::size_t>(path.size()) >= sizeof(address.sun_path)) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // Only ECONNREFUSED proves the socket is dead; a missing file, a permission error or a
    // successful connect all leave the file in place.
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// The folder of `_socketFolder` is added only when it differs from the current one, so no folder
// is scanned twice.
void ClashService::removeLeftBehindSockets() {
    // The socket is bound before the paths are known: its folder then, and the one they name now.
    QStringList folders{QFileInfo(PathManager::getInstance().getSocketPath()).absolutePath()};
    if (!_socketFolder.isEmpty() && !folders.contains(_socketFolder))
        folders << _socketFolder;
    for (const QString &folder : folders)
        removeLeftBehindSocketsIn(folder);
}

void ClashService::removeLeftBehindSocketsIn(const QString &folder) {
    // Sockets are not regular files to QDir, so `QDir::System` is needed for them to be listed at
    // all.
    const QStringList names = QDir(folder).entryList({QStringLiteral("pelko_*.sock")}, QDir::System | QDir::Hidden | QDir::Files);
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(QDir(folder).filePath(name));
        struct stat info {};
        // `lstat` does not follow links, so a link named like a socket is skipped, as is any
        // socket owned by another user.
        if (::lstat(path.constData(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        // A socket with a live listener, this process's own server among them, is left alone.
        if (!socketRefusesConnections(path))
            continue;
        if (::unlink(path.constData()) == 0)
            logger().info(QStringLiteral("已删除残留的Socket文件: ") + QFile::decodeName(path));
        else
            logger().warning(QStringLiteral("删除残留的Socket文件失败: ") + QFile::decodeName(path) + QStringLiteral(", ") +
                             QString::fromLocal8Bit(std::strerror(errno)));
    }
}

// The server is bound right here, so `_waitForServer` usually finds `_server` already set;
// `closeServer` is tied to `aboutToQuit` so the socket file goes before the application object.
ClashService::ClashService() {
    // The socket file serves every core of the run and goes when the client goes.
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &ClashService::closeServer);
    _initializeServer();
}

// The retry timer is dropped first so a pending retry cannot bind a new server after this close.
void ClashService::closeServer() {
    _bindRetryTimer.reset();
    if (!_server)
        return;
    // QLocalServer removes the socket file it created when it closes.
    _server->close();
    delete _server;
    _server = nullptr;
    // `rmdir` only removes the short directory once it is empty, which it is after the server
    // removed its socket file.
    if (!_shortSocketDir.isEmpty())
        QDir().rmdir(_shortSocketDir);
    logger().info(QStringLiteral("已关闭服务器Socket: ") + _socketPath);
}

// Signals are disconnected before `abort` so the disconnected and error handlers do not run
// against an object being destroyed; `_server` is a child of this object, so Qt deletes it
// afterwards.
ClashService::~ClashService() {
    _bindRetryTimer.reset();
    _queueRepassTimer.reset();
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
    if (_server)
        _server->close();
    if (!_shortSocketDir.isEmpty())
        QDir().rmdir(_shortSocketDir);
}

// The fixed URL placed in every `asyncTestDelay` request as its test target.
QString ClashService::delayTestUrl() {
    return QStringLiteral("http://www.gstatic.com/generate_204");
}

// ---------------------------------------------------------------- binding and accepting

// A directory of our own with a short path, for a socket whose usual path is too long to bind.
// Made fresh by mkdtemp (0700, ours, never an existing file or link) and checked all the same.
static QString makeShortSocketDirectory(QString *error) {
    // `mkdtemp` replaces the trailing X characters in place, so the buffer must be writable and
    // afterwards holds the created directory's name.
    QByteArray pattern("/tmp/pelko-XXXXXX");
    if (!::mkdtemp(pattern.data())) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    struct stat info {};
    // Any bit in 077 would give the group or others access; such a directory, or one that is not
    // ours, is removed and reported as an error.
    if (::lstat(pattern.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        *error = QStringLiteral("目录不是当前用户的私有目录");
        ::rmdir(pattern.constData());
        return {};
    }
    return QFile::decodeName(pattern);
}

// Example on Linux: `sun_path` holds 108 bytes, so `kMaxPathBytes` is 107; a 120-byte socket path
// is rebound as /tmp/pelko-XXXXXX/<same file name>. On failure `_bindError` is set, waiters
// receive 0 and a retry is scheduled.
void ClashService::_initializeServer() {
    QString path = PathManager::getInstance().getSocketPath();
    _socketFolder = QFileInfo(path).absolutePath();
    // A Unix socket's path has a hard limit (104 bytes on macOS, 108 on Linux, the final NUL
    // included); a long temporary directory (a sandboxed app's container) exceeds it.
    constexpr qsizetype kMaxPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;
    if (QFile::encodeName(path).size() > kMaxPathBytes) {
        QString error;
        // A retry reuses the directory made earlier, so repeated bind attempts do not leave extra
        // directories behind.
        const QString shortDir = _shortSocketDir.isEmpty() ? makeShortSocketDirectory(&error) : _shortSocketDir;
        // Without a short directory the long path is kept; `listen` then fails on it and the
        // failure path schedules a retry.
        if (shortDir.isEmpty()) {
            logger().error(QStringLiteral("Socket路径过长 (") + QString::number(QFile::encodeName(path).size()) +
                           QStringLiteral(" 字节)，且无法创建短路径目录: ") + error);
        } else {
            logger().warning(QStringLiteral("Socket路径过长 (") + QString::number(QFile::encodeName(path).size()) +
                             QStringLiteral(" 字节，上限 ") + QString::number(kMaxPathBytes) +
                             QStringLiteral(")，改用私有短路径目录: ") + shortDir);
            _shortSocketDir = shortDir;
            path = QDir(shortDir).filePath(QFileInfo(path).fileName());
        }
    }
    // `isSymLink` also catches a dangling link, for which `exists()` is false.
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
        QFile old(path);
        if (!old.remove())
            logger().warning(QStringLiteral("删除旧Socket文件失败: ") + old.errorString());
    }
    try {
        const QString dir = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(dir))
            throw std::runtime_error(("无法创建目录 " + dir).toStdString());
        // Parented to the service, so Qt deletes the server with it.
        auto *server = new QLocalServer(this);
        // Qt binds in a private directory and moves the socket into place, so nobody else can
        // connect in between; only the owner may connect.
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server->listen(path)) {
            // Qt reports some refusals with a stale errno ("Unknown error 17"): name the path too.
            const QString error = server->errorString() + QStringLiteral("，路径: ") + path + QStringLiteral(" (") +
                                  QString::number(QFile::encodeName(path).size()) + QStringLiteral(" 字节)");
            delete server;
            throw std::runtime_error(error.toStdString());
        }
        ::chmod(QFile::encodeName(server->fullServerName()).constData(), S_IRUSR | S_IWUSR);
        _server = server;
        _socketPath = server->fullServerName();
        connect(server, &QLocalServer::newConnection, this, &ClashService::_onNewConnection);
        logger().info(QStringLiteral("服务器Socket绑定成功，使用端口: 0"));
        // Clearing the error matters: `_waitForServer` answers 0 at once while `_bindError` is
        // non-empty.
        _bindError.clear();
        // `std::exchange` empties the list before any waiter resumes, so a waiter that queues
        // itself again lands in the new list; 1 means bound.
        for (auto &waiter : std::exchange(_serverWaiters, {}))
            waiter.complete(1);
    } catch (const std::exception &e) {
        _bindError = errorText(e);
        logger().error(QStringLiteral("绑定服务器Socket失败: ") + _bindError);
        // Waiters receive 0, the bind-failure answer, which `preload` and `start` treat as a
        // failed bind.
        for (auto &waiter : std::exchange(_serverWaiters, {}))
            waiter.complete(0);
        _scheduleBindRetry();
    }
}

// The callback does nothing once a server exists or the core is initialized, so a retry that is no
// longer needed does no harm.
void ClashService::_scheduleBindRetry() {
    _bindRetryTimer = Clock::instance().schedule(_timings.bindRetry, false, [this] {
        if (_isInitialized || _server)
            return;
        logger().warning(QStringLiteral("尝试重新初始化服务器Socket"));
        _initializeServer();
    });
}

// Answers 1 when bound, 0 when the latest bind failed and -1 when `timeoutMs` ran out first; with
// no timeout the caller waits for the next bind attempt to report.
QCoro::Task<int> ClashService::_waitForServer(std::optional<qint64> timeoutMs) {
    if (_server)
        co_return 1;
    // The last bind failed and its retry has not come yet: that failure is the answer.
    if (!_bindError.isEmpty())
        co_return 0;
    Completer<int> bound;
    _serverWaiters.push_back(bound);
    std::unique_ptr<ClockTimer> timer;
    if (timeoutMs)
        timer = Clock::instance().schedule(*timeoutMs, false, [bound]() mutable { bound.complete(-1); });
    co_return co_await bound;
}

void ClashService::_onNewConnection() {
    // Drains every pending connection in one pass; when several accepted peers arrive, the last
    // one replaces the others.
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        if (!_peerIsOurCore(socket)) {
            // A stranger must not take the core's place; the live connection stays.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        _destroySocket();
        _adoptSocket(socket);
    }
}

// Reads the peer's credentials from the kernel (`SO_PEERCRED`). With `_allowSameUserPeers`, any
// process of the same user is accepted; otherwise only the pid of ProcessManager's current child,
// so a stale core or another local program is refused.
bool ClashService::_peerIsOurCore(QLocalSocket *socket) const {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        logger().warning(QStringLiteral("拒绝Socket连接: 无法读取对端进程信息"));
        return false;
    }
    if (_allowSameUserPeers && peer.uid == ::geteuid())
        return true;
    const qint64 core = ProcessManager::getInstance().childPid();
    if (core > 0 && peer.pid == core)
        return true;
    logger().warning(QStringLiteral("拒绝Socket连接: 对端进程 ") + QString::number(peer.pid) +
                     QStringLiteral(" 不是本程序启动的核心进程"));
    return false;
}

// The reader is reset so bytes of a line half-read from a previous connection are not joined to
// this one; socket waiters resume with the new socket.
void ClashService::_adoptSocket(QLocalSocket *socket) {
    _reader.reset();
    _socket = socket;
    _isConnected = true;
    for (auto &waiter : std::exchange(_socketWaiters, {}))
        waiter.complete(socket);
    logger().info(QStringLiteral("客户端Socket连接成功"));

    // Every handler compares against `_socket`, so signals from a socket that was already replaced
    // or dropped change nothing.
    const auto forget = [this, socket] {
        if (_socket != socket)
            return;
        _socket = nullptr;
        _isConnected = false;
        _reader.reset();
        socket->deleteLater();
    };
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (_socket == socket)
            _handleData(socket->readAll());
    });
    // Only `socket` and `forget` are captured; `forget` carries the service pointer and the same
    // staleness check.
    connect(socket, &QLocalSocket::errorOccurred, this, [socket, forget](QLocalSocket::LocalSocketError error) {
        if (error == QLocalSocket::PeerClosedError)
            return; // the end of the connection follows as disconnected
        logger().error(QStringLiteral("Socket错误: ") + socket->errorString());
        forget();
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket, forget] {
        if (_socket == socket)
            logger().info(QStringLiteral("Socket连接已关闭"));
        forget();
    });
}

// Handlers are disconnected before `abort`, so the abort does not come back through `forget`;
// `deleteLater` is used because this may run inside one of the socket's own signals. Returns
// whether there was a socket to drop.
bool ClashService::_dropSocket() {
    if (!_socket)
        return false;
    QLocalSocket *socket = _socket;
    _socket = nullptr;
    _isConnected = false;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    _reader.reset();
    return true;
}

void ClashService::_destroySocket() {
    if (_dropSocket())
        logger().info(QStringLiteral("已关闭现有Socket连接"));
}

// Resolves at once with the current socket, else with the next adopted one, or with nullptr when
// `timeoutMs` passes, which `_writeLine` reports as a timeout.
QCoro::Task<QLocalSocket *> ClashService::_waitForConnection(qint64 timeoutMs) {
    if (_socket)
        co_return _socket.data();
    Completer<QLocalSocket *> connected;
    _socketWaiters.push_back(connected);
    auto timer = Clock::instance().schedule(timeoutMs, false, [connected]() mutable { connected.complete(nullptr); });
    co_return co_await connected;
}

// ---------------------------------------------------------------- reader

void ClashService::_handleData(const QByteArray &chunk) {
    // `feed` calls `_processLine` for each complete line and returns false when a single line
    // outgrows `kMaxLineBytes`; the connection is then dropped, because the rest of that line
    // cannot be resynchronized.
    try {
        const bool withinLimit = _reader.feed(chunk, [this](const ControlLineReader::Line &line) { _processLine(line); });
        if (!withinLimit) {
            logger().error(QStringLiteral("服务器数据解析错误: ") + QStringLiteral("单行数据超过 ") +
                           QString::number(kMaxLineBytes) + QStringLiteral(" 字节，断开连接"));
            _destroySocket();
        }
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("服务器数据解析错误: ") + errorText(e));
        // After a parse error the reader is told to keep 1024 bytes of its tail instead of being
        // reset, so the session carries on with the bytes that follow.
        _reader.keepTail(1024);
    }
}

namespace {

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
    // simdjson's `get` returns an error code, so `!get(...)` means the key exists; only a boolean
    // false counts as a failure.
    if (!object.at_key("success").get(success) && success.is_bool() && !bool(success)) {
        simdjson::dom::element error;
        if (!object.at_key("error").get(error) && error.is_string())
            snapshot.failure = QString::fromUtf8(std::string_view(error).data(), qsizetype(std::string_view(error).size()));
        else
            snapshot.failure = QString::fromStdString(simdjson::minify(reply));
        return snapshot;
    }
    simdjson::dom::array connections;
    // `get` into an array fails for a missing key, a null or any non-array, and `hasConnections`
    // then stays false.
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

} // namespace

// Lines without a known "method" are dropped silently. An "id" must be a string, or be null or
// absent; any other type drops the line. Every line that passes, whether a reply or an unsolicited
// push, is emitted on `messageStream`.
void ClashService::_processLine(const ControlLineReader::Line &line) {
    const simdjson::dom::object object(line.root);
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

    // An empty id never matches, so pushes without an id only reach `messageStream`; the completer
    // is copied before its entry is erased, so it can still be completed.
    if (const auto callback = _callbacks.find(id); !id.isEmpty() && callback != _callbacks.end()) {
        auto reply = callback->second;
        _callbacks.erase(callback);
        simdjson::dom::element data;
        const bool hasData = !object.at_key("data").get(data) && !data.is_null();
        std::optional<Json> kept;
        // For a snapshot request the data go into `_snapshots` under the same id and the result
        // carries none; `getConnectionsSnapshot` takes them out by that id.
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
    // Queued, so slots run after the current parse instead of re-entering the reader from inside
    // `feed`.
    QMetaObject::invokeMethod(
        this, [this, message = std::move(message)] { emit messageStream(message); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------- requests

QString ClashService::_actionKey(ActionMethod method, const std::optional<Json> &data) const {
    const QString name = actionMethodText(method);
    if (!data || (data->is_string() && data->get_ref<const std::string &>().empty()))
        return name;
    const std::string text = data->is_string() ? data->get<std::string>()
                                               : data->dump(-1, ' ', false, Json::error_handler_t::replace);
    // The data itself, not a hash of it: two different requests never share one reply.
    return name + QLatin1Char('_') + QString::fromStdString(text);
}

// -1 marks a request that is not a snapshot, so the key comes from the method and data and equal
// requests share one reply.
QCoro::Task<ActionResult> ClashService::invokeAction(ActionMethod method, std::optional<Json> data,
                                                     std::optional<qint64> timeoutMs) {
    return _invokeAction(method, std::move(data), timeoutMs, -1);
}

// Resolves with the core's reply, a failure result or a timeout result. Before the core is marked
// initialized, only `initClash` and `getIsInit` pass; `getProxies` and `getRunTime` additionally
// start a reconnect, deferred with a zero timer so it runs after this call has returned its
// failure.
QCoro::Task<ActionResult> ClashService::_invokeAction(ActionMethod method, std::optional<Json> data,
                                                      std::optional<qint64> timeoutMs, int keepLastConnections) {
    QPointer<ClashService> self(this);
    const qint64 timeout = timeoutMs.value_or(_timings.reply);

    if (method != ActionMethod::initClash && method != ActionMethod::getIsInit && !_isInitialized) {
        if (method == ActionMethod::getProxies || method == ActionMethod::getRunTime) {
            logger().info(QStringLiteral("尝试自动重新连接..."));
            QTimer::singleShot(0, this, [this] {
                startDetached(QString::fromUtf8("自动重新连接"), [this]() -> QCoro::Task<void> { co_await initialize(); });
            });
        }
        co_return ActionResult::failure(method, QStringLiteral("ClashService 未初始化"));
    }

    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A snapshot keeps its own reply: a plain request for the same action must not share it.
    const QString key = keepLastConnections >= 0 ? QStringLiteral("snapshot_") + id : _actionKey(method, data);
    // A request whose key is already in flight waits on the first one's completer and gets its
    // result, id included, and sends nothing itself.
    if (const auto pending = _pendingActions.find(key); pending != _pendingActions.end()) {
        Completer<ActionResult> shared = pending->second.done;
        co_return co_await shared;
    }

    const bool isProbe = method == ActionMethod::getIsRunning || method == ActionMethod::getIsInit;
    const qint64 now = Clock::instance().monotonicMs();
    // Only the two probe methods are rate-limited: a second probe with the same key within
    // `_timings.rateLimit` ms fails at once and does not move the timestamp.
    if (isProbe) {
        const auto last = _lastRequestTime.find(key);
        if (last != _lastRequestTime.end() && now - last->second < _timings.rateLimit)
            co_return ActionResult::failure(method, QStringLiteral("请求频率过高"));
        _lastRequestTime[key] = now;
    }

    const Action action(method, std::move(data), id);
    // The serial ties the `_pendingActions` entry to this request: after `_resetState` clears the
    // map, a newer request may store the same key, and this request's `finish` must not remove it.
    const quint64 serial = ++_nextPendingSerial;
    Completer<ActionResult> done;
    _pendingActions[key] = PendingAction{serial, done};
    Completer<std::optional<ActionResult>> reply;
    _callbacks[id] = reply;
    if (keepLastConnections >= 0)
        _snapshotRequests[id] = keepLastConnections;

    // Captures by reference into this coroutine's frame; the maps are only touched while the
    // service still exists, but `done` is always completed so requests that joined this one
    // resume.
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
        QString line = QString::fromStdString(action.toLine());
        QString caller = actionMethodText(method);
        co_await sendMessage(std::move(line), std::move(caller));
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
            // A send timeout, or any error text containing "Socket", drops the connection so the
            // core's next connect starts clean.
            if (sendError->kind() == ClashServiceError::Kind::timeout || error.contains(QLatin1String("Socket")))
                _resetSocketConnection();
        }
        co_return finish(ActionResult::failure(method, error, id));
    }

    // The timer resolves the reply with nullopt; a `getIsInit` timeout becomes a result with no
    // data, which `extractBool` reads as false, while any other method gets the `kReplyTimedOut`
    // failure that `isReplyTimeout` recognizes.
    auto timer = Clock::instance().schedule(timeout, false, [reply]() mutable { reply.complete(std::nullopt); });
    std::optional<ActionResult> answer = co_await reply;
    timer.reset();
    if (answer)
        co_return finish(std::move(*answer));
    if (method == ActionMethod::getIsInit)
        co_return finish(ActionResult(method, std::nullopt, id));
    co_return finish(ActionResult::failure(method, kReplyTimedOut, id));
}

// ---------------------------------------------------------------- sender

QCoro::Task<void> ClashService::sendMessage(QString line, QString caller) {
    // Below `kMaxInFlight` sends the line directly; otherwise the line is queued and the caller
    // waits for the queue to send it. Either way a failure is rethrown as ClashServiceError.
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

// `_isProcessingQueue` keeps a single drain loop alive. The loop starts one detached send per
// item, spaced by `queueSpacing`, and stops when the cap is reached; items left over are tried
// again after `queueRepass`.
void ClashService::_processRequestQueue() {
    if (_isProcessingQueue || _requestQueue.empty())
        return;
    _isProcessingQueue = true;
    QPointer<ClashService> self(this);
    const quint64 epoch = _epoch;
    startDetached(QString::fromUtf8("请求队列"), [self, epoch]() -> QCoro::Task<void> {
        // A loop from an older epoch stops here, because `_resetState` already cleared the queue
        // and the flag, and a newer loop may be running.
        while (self && self->_epoch == epoch && !self->_requestQueue.empty() && self->_inFlight < kMaxInFlight) {
            QueuedSend send = std::move(self->_requestQueue.front());
            self->_requestQueue.pop_front();
            // Each send runs on its own, so a slow write does not hold up the spacing; its result
            // reaches the caller waiting in `sendMessage` through `done`.
            startDetached(QString::fromUtf8("队列发送"), [self, send]() mutable -> QCoro::Task<void> {
                std::optional<ClashServiceError> error;
                if (self)
                    error = co_await self->_sendMessageInternal(send.line, send.caller);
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
            ClashService *service = self.data();
            self->_queueRepassTimer = Clock::instance().schedule(self->_timings.queueRepass, false,
                                                                 [service] { service->_processRequestQueue(); });
        }
    });
}

// Token 0 means the lock is free; every grant gets a new, larger token. A waiter is resumed with 0
// when a reset fails all waiters, and the caller must then not write.
QCoro::Task<quint64> ClashService::_acquireWriteLock() {
    if (_lockHolder == 0) {
        _lockHolder = ++_nextLockToken;
        co_return _lockHolder;
    }
    Completer<quint64> granted;
    _writeWaiters.push_back(granted);
    co_return co_await granted;
}

// Releasing hands the lock directly to the oldest waiter with a fresh token, so it never looks
// free between two holders; a token that is 0 or stale, for example from before a forced reset, is
// ignored.
void ClashService::_releaseWriteLock(quint64 token) {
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

// `_inFlight` is raised before waiting for the lock, so the queue counts this send while it waits.
// Sends started before a `_resetState` neither lower the counter nor release the lock, because the
// reset already zeroed both.
QCoro::Task<std::optional<ClashServiceError>> ClashService::_sendMessageInternal(QString line, QString caller) {
    QPointer<ClashService> self(this);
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
        failure = co_await _writeLine(line, &writerBusy);
    if (!self)
        co_return ClashServiceError(QStringLiteral("发送消息失败: Socket已重置"), ClashServiceError::Kind::socket);

    if (failure) {
        QString error = failure->message();
        auto kind = failure->kind();
        // Leftover unwritten bytes force a full reset that also fails every lock waiter, since
        // they would all meet the same stuck connection.
        if (writerBusy) {
            logger().error(QStringLiteral("检测到StreamSink绑定错误，重置Socket连接 [调用者: ") + caller +
                           QLatin1Char(']'));
            _forceResetSocket();
            error = QStringLiteral("StreamSink绑定冲突，已重置连接");
        }
        _isConnected = false;
        logger().error(QStringLiteral("发送消息失败 [调用者: ") + caller + QStringLiteral("]: ") + error);
        // An ordinary socket failure drops the connection, unless a reset is already running, the
        // forced reset above already ran, or no lock was held.
        if (kind == ClashServiceError::Kind::socket && !_isResetting && !writerBusy && token != 0)
            _resetSocketConnection();
        failure.emplace(QStringLiteral("发送消息失败: ") + error, kind);
    }
    if (epoch == _epoch) {
        --_inFlight;
        _releaseWriteLock(token);
    }
    co_return failure;
}

// Reuses the connection when it is marked connected, otherwise waits up to `connectionWait` for
// the core to connect. Leftover bytes set `writerBusy` instead of writing, a short write fails,
// and a flush that does not finish in `_timings.flush` is reported as a timeout.
QCoro::Task<std::optional<ClashServiceError>> ClashService::_writeLine(const QString &line, bool *writerBusy) {
    using Kind = ClashServiceError::Kind;
    QPointer<ClashService> self(this);
    if (_isResetting)
        co_return ClashServiceError(QStringLiteral("Socket正在重置中，请稍后重试"));
    QPointer<QLocalSocket> socket = (_isConnected && _socket) ? _socket.data() : nullptr;
    if (!socket) {
        socket = co_await _waitForConnection(_timings.connectionWait);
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
    bytes.append('\n');
    if (socket->write(bytes) != bytes.size())
        co_return ClashServiceError(QStringLiteral("Socket写入失败: ") + socket->errorString(), Kind::socket);
    const bool flushed = co_await _flush(socket, _timings.flush);
    if (!self)
        co_return ClashServiceError(QStringLiteral("Socket已重置"), Kind::socket);
    if (!flushed)
        co_return ClashServiceError(QStringLiteral("Socket flush超时"), Kind::timeout);
    // A completed flush proves the connection works, so it is marked connected again after an
    // earlier failure.
    _isConnected = true;
    co_return std::nullopt;
}

// Resolves true once every queued byte is written, false on disconnect or after `timeoutMs`. The
// handlers are parented to the socket, so they vanish with it; they are disconnected only while
// the socket still exists, and a deleted socket makes the result false.
QCoro::Task<bool> ClashService::_flush(QLocalSocket *socket, qint64 timeoutMs) {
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

// Drops the connection only; the write lock, its waiters and the queue stay as they are, and the
// core is expected to connect again.
void ClashService::_resetSocketConnection() {
    if (_isResetting)
        return;
    _isResetting = true;
    _dropSocket();
    _isConnected = false;
    _reader.reset();
    logger().info(QStringLiteral("Socket连接已重置，等待重新连接"));
    _isResetting = false;
}

// Besides dropping the connection, every lock waiter is resumed with token 0 and the lock is
// freed, so no sender keeps waiting behind a stuck write.
void ClashService::_forceResetSocket() {
    if (_isResetting)
        return;
    _isResetting = true;
    logger().warning(QStringLiteral("强制重置Socket连接以解决StreamSink绑定问题"));
    _isConnected = false;
    _dropSocket();
    _reader.reset();
    for (auto &waiter : std::exchange(_writeWaiters, {}))
        waiter.complete(0);
    logger().info(QStringLiteral("Socket连接强制重置完成，等待重新连接"));
    _isResetting = false;
    _lockHolder = 0;
}

// ---------------------------------------------------------------- typed results

bool ClashService::isReplyTimeout(const ActionResult &result) {
    if (!result.data() || !result.data()->is_object())
        return false;
    const Json &data = *result.data();
    const auto error = data.find("error");
    return isFailureMap(data) && error != data.end() && error->is_string() &&
           QString::fromStdString(error->get<std::string>()) == kReplyTimedOut;
}

// Examples: "TRUE" and "1" give true, "yes" gives false; 0 gives false and 2.5 gives true;
// {"success":false} gives false; any other object or array, and a JSON null, gives true; no data
// gives false.
bool ClashService::extractBool(const ActionResult &result) {
    if (!result.data())
        return false;
    const Json &data = *result.data();
    if (data.is_boolean())
        return data.get<bool>();
    if (data.is_string()) {
        const QString text = QString::fromStdString(data.get<std::string>());
        return text.toLower() == QLatin1String("true") || text == QLatin1String("1");
    }
    if (data.is_number_integer() || data.is_number_unsigned())
        return data.get<qint64>() != 0;
    if (data.is_number_float())
        return data.get<double>() != 0.0;
    if (isFailureMap(data))
        return false;
    return true;
}

// A string is returned as is; anything else is dumped as compact JSON, with invalid UTF-8 replaced
// instead of thrown.
QString ClashService::extractText(const ActionResult &result) {
    if (!result.data())
        return {};
    const Json &data = *result.data();
    if (data.is_string())
        return QString::fromStdString(data.get<std::string>());
    return QString::fromStdString(data.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---------------------------------------------------------------- lifecycle

QCoro::Task<bool> ClashService::startup(QString homeDir, int logLevel) {
    QPointer<ClashService> self(this);
    try {
        // Awaited results are stored before they are tested, and arguments of awaited calls are
        // named locals: GCC 12 miscompiles conditions and temporaries (a std::function built from
        // a lambda above all) inside co_await expressions.
        bool alreadyUp = false;
        if (_isInitialized)
            alreadyUp = co_await getIsInit();
        if (alreadyUp)
            co_return true;
        if (!self)
            co_return false;

        Completer<bool> startupResult;
        // `startupResult` is a shared completer copied into each lambda, so whichever step
        // finishes first decides the result.
        const auto coreReady = [self, homeDir, startupResult]() mutable {
            startDetached(QString::fromUtf8("核心初始化"), [self, homeDir, startupResult]() mutable -> QCoro::Task<void> {
                try {
                    bool ok = false;
                    if (self)
                        ok = co_await self->initCore(homeDir);
                    if (!ok)
                        logger().error(QStringLiteral("核心初始化失败"));
                    startupResult.complete(ok);
                } catch (const std::exception &e) {
                    logger().error(QStringLiteral("在进程启动回调中初始化核心失败: ") + errorText(e));
                    startupResult.complete(false);
                }
            });
        };
        const auto socketReady = [self, logLevel, coreReady, startupResult]() mutable {
            startDetached(QString::fromUtf8("启动核心进程"),
                          [self, logLevel, coreReady, startupResult]() mutable -> QCoro::Task<void> {
                              try {
                                  bool ok = false;
                                  if (self) {
                                      std::function<void()> onStarted = coreReady;
                                      ok = co_await self->start(logLevel, std::move(onStarted));
                                  }
                                  if (!ok) {
                                      logger().error(QStringLiteral("进程启动失败"));
                                      startupResult.complete(false);
                                  }
                              } catch (const std::exception &e) {
                                  logger().error(QStringLiteral("在Socket回调中启动进程失败: ") + errorText(e));
                                  startupResult.complete(false);
                              }
                          });
        };

        std::function<void()> onSocketReady = socketReady;
        const bool socketUp = co_await initialize(std::move(onSocketReady));
        if (!socketUp) {
            logger().error(QStringLiteral("Socket初始化失败"));
            co_return false;
        }
        // The timer lives in this frame until the await ends; `complete` returns false when a
        // result is already set, so only a real timeout is logged.
        auto limit = Clock::instance().schedule(_timings.startup, false, [startupResult]() mutable {
            if (startupResult.complete(false))
                logger().error(QStringLiteral("启动ClashService超时"));
        });
        co_return co_await startupResult;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("启动ClashService失败: ") + errorText(e));
        co_return false;
    }
}

// When already initialized, binding is skipped but `onSocketReady` still runs, so `startup`
// carries on to start the core.
QCoro::Task<bool> ClashService::initialize(std::function<void()> onSocketReady) {
    try {
        if (_isInitialized) {
            logger().info(QStringLiteral("ClashService已经初始化，跳过"));
            if (onSocketReady)
                onSocketReady();
            co_return true;
        }
        logger().info(QStringLiteral("初始化ClashService"));
        const bool bound = co_await preload();
        if (!bound) {
            logger().error(QStringLiteral("Socket绑定失败，无法初始化"));
            co_return false;
        }
        logger().info(QStringLiteral("ClashService Socket初始化成功"));
        if (onSocketReady)
            onSocketReady();
        co_return true;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("初始化ClashService失败: ") + errorText(e));
        co_return false;
    }
}

// Waits up to `_timings.preload` for the bind. On a timeout with no server, the retry timer is
// dropped and a bind is tried right away for later callers, but this call still answers false.
QCoro::Task<bool> ClashService::preload() {
    QPointer<ClashService> self(this);
    const int outcome = co_await _waitForServer(_timings.preload);
    if (!self)
        co_return false;
    if (outcome == 1) {
        logger().info(QStringLiteral("预加载ClashService成功，Socket服务器已就绪"));
        co_return true;
    }
    QString error = _bindError;
    if (outcome == -1) {
        logger().error(QStringLiteral("预加载超时，重新初始化服务器"));
        if (!_server) {
            _bindRetryTimer.reset();
            _initializeServer();
        }
        error = QStringLiteral("预加载服务器Socket超时");
    }
    logger().error(QStringLiteral("预加载ClashService失败: ") + error);
    co_return false;
}

// Waits for the bind with no limit, then spawns the core with the socket path, the ffi log
// directory and the level. Each attempt takes a new generation captured by the exit callback, so
// exits of older cores are recognized. `_isInitialized` is set before the probe so the probe
// passes `_invokeAction`'s check.
QCoro::Task<bool> ClashService::start(int logLevel, std::function<void()> onStarted) {
    QPointer<ClashService> self(this);
    logger().info(QStringLiteral("启动Clash Core进程, 日志级别: ") + QString::number(logLevel));
    try {
        const int serverState = co_await _waitForServer(std::nullopt);
        if (serverState != 1)
            throw std::runtime_error(_bindError.toStdString());
        if (!self)
            co_return false;
        const QString socketPath = _socketPath;
        if (!PathManager::getInstance().hasDataDirectory())
            throw std::runtime_error("数据目录未初始化");
        const QString ffiDir = QDir(PathManager::getInstance().logPath()).filePath(QStringLiteral("ffi"));
        if (!QDir().mkpath(ffiDir))
            throw std::runtime_error(("无法创建目录 " + ffiDir).toStdString());

        // Example: generation 3 is running; a failed start of 4 sets the counter back to 3, so a
        // later crash of core 3 is still treated as the current core's.
        const quint64 generation = ++_coreGeneration;
        Completer<std::optional<Json>> started;
        const QStringList arguments{socketPath, ffiDir, QString::number(logLevel)};
        ProcessManager::ExitCallback onExit = [self, generation](int code) {
            if (self)
                self->_onCoreExit(generation, code);
        };
        startDetached(QString::fromUtf8("启动核心进程"), [started, arguments, onExit]() mutable -> QCoro::Task<void> {
            QString executable = PathManager::getInstance().getClashCorePath();
            Json result = co_await ProcessManager::getInstance().start(arguments, std::move(executable), onExit);
            started.complete(std::move(result));
        });
        auto limit = Clock::instance().schedule(_timings.processStart, false,
                                                [started]() mutable { started.complete(std::nullopt); });
        const std::optional<Json> result = co_await started;
        limit.reset();
        if (!self)
            co_return false;
        if (!result)
            throw std::runtime_error("启动Clash Core进程超时");
        if (!result->value("success", false)) {
            // Nothing was started: the core that runs (if one does) keeps its generation, or a
            // later crash of it would pass for the exit of an older core.
            if (_coreGeneration == generation)
                --_coreGeneration;
            throw std::runtime_error("启动Clash Core进程失败: " + result->value("error", std::string()));
        }

        _isInitialized = true;
        co_await Clock::instance().sleep(_timings.afterStart);
        if (!self)
            co_return false;
        // Only gives the core time to connect; whatever it answers is of no interest.
        std::optional<Json> probeData = Json("");
        co_await invokeAction(ActionMethod::getIsRunning, std::move(probeData), _timings.startProbe);
        if (!self)
            co_return false;
        if (onStarted)
            QTimer::singleShot(0, this, onStarted);
        logger().info(QStringLiteral("Clash Core进程已启动"));
        co_return true;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("启动Clash Core进程失败: ") + errorText(e));
        if (self)
            _isInitialized = false;
        co_return false;
    }
}

// `_exitedGeneration` only grows, so `shutdown` can tell whether the core it is stopping has
// already exited. The callback fires only for a non-zero exit of the current core that nobody
// asked to stop, and not while the client quits.
void ClashService::_onCoreExit(quint64 generation, int exitCode) {
    logger().info(QStringLiteral("libclash-helper进程退出，退出码: ") + QString::number(exitCode));
    _exitedGeneration = std::max(_exitedGeneration, generation);
    if (generation == _stoppingGeneration || generation != _coreGeneration)
        return; // the client ended it, or a newer core has taken its place
    if (exitCode == 0 || !onProcessExit || ShutdownFlag::isSet())
        return; // a core ending while the client quits is no crash to report
    logger().info(QStringLiteral("检测到libclash-helper进程意外退出，触发退出回调"));
    try {
        onProcessExit();
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("执行进程退出回调时发生错误: ") + errorText(e));
    }
}

// Creates the home directory when missing and sends it with `initClash`; success needs the reply
// data to be the boolean true, so a string "true" counts as failure here, unlike in `extractBool`.
QCoro::Task<bool> ClashService::initCore(QString homeDir) {
    try {
        logger().info(QStringLiteral("初始化Clash核心，主目录: ") + homeDir);
        if (!QDir(homeDir).exists()) {
            logger().info(QStringLiteral("创建Clash主目录: ") + homeDir);
            if (!QDir().mkpath(homeDir))
                throw std::runtime_error(("无法创建目录 " + homeDir).toStdString());
        }
        std::optional<Json> homeData = Json(homeDir.toStdString());
        const ActionResult result = co_await invokeAction(ActionMethod::initClash, std::move(homeData), _timings.initClash);
        const QString text = result.data() ? QString::fromStdString(result.data()->dump()) : QStringLiteral("null");
        logger().info(QStringLiteral("Clash核心初始化结果: ") + text);
        co_return result.data() && result.data()->is_boolean() && result.data()->get<bool>();
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("初始化Clash核心失败: ") + errorText(e));
        co_return false;
    }
}

// Does nothing when not initialized. Setting `_stoppingGeneration` first keeps `_onCoreExit` from
// reporting the exit that follows. Order: ask the core to shut down, stop the process, kill by
// name only if the core is still alive, drop the socket, wait, then reset state.
QCoro::Task<void> ClashService::shutdown() {
    if (!_isInitialized)
        co_return;
    QPointer<ClashService> self(this);
    const quint64 generation = _coreGeneration;
    _stoppingGeneration = generation;
    try {
        logger().info(QStringLiteral("关闭 ClashService"));
        logger().info(QStringLiteral("通过API通知Clash进程关闭..."));
        try {
            ActionResult result = co_await invokeAction(ActionMethod::shutdown, std::nullopt, _timings.shutdownAction);
            if (isReplyTimeout(result)) {
                logger().warning(QStringLiteral("调用shutdown方法超时"));
                result = ActionResult::failure(ActionMethod::shutdown, QStringLiteral("超时"));
            }
            logger().info(QStringLiteral("调用shutdown方法结果: ") + extractText(result));
        } catch (const std::exception &e) {
            logger().error(QStringLiteral("调用 Clash shutdown 失败: ") + errorText(e));
        }
        if (!self)
            co_return;

        logger().info(QStringLiteral("尝试正常停止 Clash Core 进程"));
        auto &processes = ProcessManager::getInstance();
        const Json stopped = co_await processes.stop();
        if (!self)
            co_return;
        if (stopped.value("success", false)) {
            logger().info(QStringLiteral("正常停止 Clash Core 进程成功"));
        } else if (_exitedGeneration >= generation) {
            // The core left by itself on "shutdown": there is nothing to kill, and a kill by
            // name would only hit cores that are not ours.
            logger().info(QStringLiteral("Clash Core 进程已自行退出"));
        } else {
            logger().warning(QStringLiteral("正常停止 Clash Core 进程失败: ") +
                             QString::fromStdString(stopped.value("error", std::string())));
            logger().info(QStringLiteral("尝试强制杀死 Clash Core 进程"));
            const Json killed = co_await processes.killByName();
            if (!killed.value("success", false) && killed.contains("error"))
                logger().error(QStringLiteral("强制杀死 Clash Core 进程失败: ") +
                               QString::fromStdString(killed.value("error", std::string())));
        }
        if (!self)
            co_return;

        logger().info(QStringLiteral("关闭 Socket 连接..."));
        _destroySocket();
        co_await Clock::instance().sleep(_timings.afterDisconnect);
        if (!self)
            co_return;
        _resetState();
        logger().info(QStringLiteral("ClashService 已关闭，所有状态已重置"));
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("关闭 ClashService 时发生错误: ") + errorText(e));
        if (self)
            _resetState();
    }
}

// Clearing `_callbacks` leaves outstanding `_invokeAction` calls waiting until their own timers
// end them as timeouts; clearing `_pendingActions` keeps new requests from joining replies of the
// old run.
void ClashService::_resetState() {
    // Sends of the old epoch that are still running neither uncount themselves nor release the
    // lock; whoever still waits in a queue or for the lock ends now as a failure.
    ++_epoch;
    _isInitialized = false;
    _isResetting = false;
    _isConnected = false;
    _isProcessingQueue = false;
    _queueRepassTimer.reset();
    _inFlight = 0;
    _lockHolder = 0;
    for (auto &waiter : std::exchange(_writeWaiters, {}))
        waiter.complete(0);
    for (auto &queued : std::exchange(_requestQueue, {}))
        queued.done.complete(ClashServiceError(QStringLiteral("发送消息失败: Socket已重置"), ClashServiceError::Kind::socket));
    _pendingActions.clear();
    _lastRequestTime.clear();
    _callbacks.clear();
    _reader.reset();
}

// False before initialization and whenever the process query throws.
QCoro::Task<bool> ClashService::isCoreRunning() {
    if (!_isInitialized)
        co_return false;
    try {
        co_return co_await ProcessManager::getInstance().isRunning();
    } catch (const std::exception &) {
        co_return false;
    }
}

// Asks `stat` for "owner:group mode". Index 3 of the mode is the owner's execute position:
// -rwxr-xr-x has 'x' there and gives false. A command that cannot start throws and is reported as
// false.
QCoro::Task<bool> ClashService::checkTunPermission(QString corePath) {
    try {
        logger().info(QStringLiteral("检查TUN模式权限，核心路径: ") + corePath);
        CommandSpec spec;
        spec.program = SystemTools::instance().stat;
        spec.arguments = QStringList{QStringLiteral("-f"), QStringLiteral("%Su:%Sg %Sp"), corePath};
        spec.timeoutMs = ProcessManager::getInstance().timings().command;
        const CommandResult result = co_await CommandRunner::instance().run(spec);
        if (!result.started())
            throw std::runtime_error(result.startError.toStdString());
        // "root:admin -rwsr-xr-x": the owner's execute position must carry the set-uid bit.
        const QString output = result.outputText().trimmed();
        const QString owners = output.section(QLatin1Char(' '), 0, 0);
        const QString mode = output.section(QLatin1Char(' '), 1, 1);
        const bool ready = owners == QLatin1String("root:admin") && mode.size() >= 4 && mode.at(3) == QLatin1Char('s');
        if (ready)
            logger().info(QStringLiteral("核心已有TUN所需权限"));
        else
            logger().warning(QStringLiteral("核心没有TUN所需权限，需要设置"));
        co_return ready;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("检查TUN权限失败: ") + errorText(e));
        co_return false;
    }
}

// Refuses a missing path, a link, a non-regular file, or a file owned by neither the user nor root
// before running chown and chmod through `sh -c` with the password. The result is decided by a
// fresh `checkTunPermission`, whatever the command reported.
QCoro::Task<bool> ClashService::setTunPermission(QString corePath, QString password) {
    try {
        logger().info(QStringLiteral("设置TUN模式权限，核心路径: ") + corePath);
        QString refusal;
        struct stat info {};
        if (::lstat(QFile::encodeName(corePath).constData(), &info) != 0)
            refusal = QStringLiteral("核心文件不存在");
        else if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode))
            refusal = QStringLiteral("核心路径不是普通文件");
        else if (info.st_uid != ::geteuid() && info.st_uid != 0)
            refusal = QStringLiteral("核心文件不属于当前用户");
        if (!refusal.isEmpty()) {
            logger().error(QStringLiteral("使用密码设置TUN模式权限失败: ") + refusal);
            co_return false;
        }
        const QString path = shellQuoted(corePath);
        const QString command = QStringLiteral("chown root:admin ") + path + QStringLiteral("; chmod +sx ") + path;
        const QStringList arguments{QStringLiteral("-c"), command};
        const Json result =
            co_await ProcessManager::getInstance().runCommand(arguments, SystemTools::instance().sh, true, password);
        if (result.value("success", false))
            logger().info(QStringLiteral("使用密码设置TUN模式权限成功"));
        else
            logger().error(QStringLiteral("使用密码设置TUN模式权限失败: ") +
                           QString::fromStdString(result.value("error", std::string())));
        co_return co_await checkTunPermission(corePath);
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("设置TUN模式权限失败: ") + errorText(e));
        co_return false;
    }
}

// ---------------------------------------------------------------- one call per action

QCoro::Task<bool> ClashService::_invokeBool(ActionMethod method, std::optional<Json> data) {
    const ActionResult result = co_await invokeAction(method, std::move(data));
    co_return extractBool(result);
}

// Failures come back as the compact JSON text of the failure map, not as an empty string.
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

// The id becomes string data, so two closes of the same id at once share one request.
QCoro::Task<bool> ClashService::closeConnection(QString id) {
    return _invokeBool(ActionMethod::closeConnection, Json(id.toStdString()));
}

QCoro::Task<QString> ClashService::getTraffic() { return _invokeText(ActionMethod::getTraffic); }
QCoro::Task<QString> ClashService::getTotalTraffic() { return _invokeText(ActionMethod::getTotalTraffic); }
QCoro::Task<QString> ClashService::getConnections() { return _invokeText(ActionMethod::getConnections); }

// A negative `keepLast` is clamped to 0. The snapshot is taken out of `_snapshots` by the reply's
// id; when there is none (a send failure, a timeout or a reply without data), the result's text
// becomes the failure, and an empty text gets a fixed message.
QCoro::Task<ConnectionsSnapshot> ClashService::getConnectionsSnapshot(int keepLast) {
    QPointer<ClashService> self(this);
    const ActionResult result = co_await _invokeAction(ActionMethod::getConnections, std::nullopt, std::nullopt,
                                                       std::max(0, keepLast));
    if (self) {
        if (auto kept = _snapshots.extract(result.id()))
            co_return std::move(kept.mapped());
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
    // The parameters travel as a JSON string holding the object's text; that text is also the
    // action key, so identical switches in flight share one request.
    return _invokeText(ActionMethod::changeProxy, Json(params.dump()));
}

QCoro::Task<QString> ClashService::asyncTestDelay(QString proxyName) {
    Json params = Json::object();
    params["proxy-name"] = proxyName.toStdString();
    // The proxy name is part of the key, so tests of different proxies run side by side while
    // repeated tests of one proxy share a reply.
    params["test-url"] = delayTestUrl().toStdString();
    params["timeout"] = 5000;
    return _invokeText(ActionMethod::asyncTestDelay, Json(params.dump()));
}

QCoro::Task<QString> ClashService::updateConfig(QString params) {
    // The caller's text is sent unchanged as string data and is also the action key.
    return _invokeText(ActionMethod::updateConfig, Json(params.toStdString()));
}

QCoro::Task<QString> ClashService::getProfile() {
    // The data is a fixed string, so every call has the same key and concurrent calls share one
    // reply.
    return _invokeText(ActionMethod::getProfile, Json("tarnel"));
}
