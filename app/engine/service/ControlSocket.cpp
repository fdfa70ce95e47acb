#include "engine/service/ControlSocket.h"

#include "engine/process/ProcessManager.h"
#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/ErrorText.h"
#include "foundation/PathManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

AppLogger &logger() {
    return AppLogger::getInstance();
}

} // namespace

ControlSocket::ControlSocket(const ClashServiceTimings &timings, std::function<bool()> coreInitialized,
                             LineHandler onLine)
    : _timings(timings), _coreInitialized(std::move(coreInitialized)), _onLine(std::move(onLine)) {}

ControlSocket::~ControlSocket() {
    _bindRetryTimer.reset();
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
    if (_server)
        _server->close();
    if (!_shortSocketDir.isEmpty())
        QDir().rmdir(_shortSocketDir);
}

// Whether a socket file still has a listener: a connect to a socket nobody listens on is refused
// at once. Anything else (a listener with a full backlog, an error) counts as alive.
static bool socketRefusesConnections(const QByteArray &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(path.size()) >= sizeof(address.sun_path)) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

void ControlSocket::removeLeftBehindSockets() {
    // The socket is bound before the paths are known: its folder then, and the one they name now.
    QStringList folders{QFileInfo(PathManager::getInstance().getSocketPath()).absolutePath()};
    if (!_socketFolder.isEmpty() && !folders.contains(_socketFolder))
        folders << _socketFolder;
    for (const QString &folder : folders)
        removeLeftBehindSocketsIn(folder, _socketPath);
}

void ControlSocket::removeLeftBehindSocketsIn(const QString &folder, const QString &ownSocket) {
    const QStringList names = QDir(folder).entryList({QStringLiteral("pelko_*.sock")}, QDir::System | QDir::Hidden | QDir::Files);
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(QDir(folder).filePath(name));
        // Our own socket listens, and a probe of it would reach our accept as a stranger.
        if (!ownSocket.isEmpty() && QFileInfo(QFile::decodeName(path)).absoluteFilePath() == QFileInfo(ownSocket).absoluteFilePath())
            continue;
        struct stat info {};
        if (::lstat(path.constData(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (!socketRefusesConnections(path))
            continue;
        if (::unlink(path.constData()) == 0)
            logger().info(QStringLiteral("已删除残留的Socket文件: ") + QFile::decodeName(path));
        else
            logger().warning(QStringLiteral("删除残留的Socket文件失败: ") + QFile::decodeName(path) + QStringLiteral(", ") +
                             QString::fromLocal8Bit(std::strerror(errno)));
    }
}

void ControlSocket::close() {
    _bindRetryTimer.reset();
    if (!_server)
        return;
    // QLocalServer removes the socket file it created when it closes.
    _server->close();
    delete _server;
    _server = nullptr;
    if (!_shortSocketDir.isEmpty())
        QDir().rmdir(_shortSocketDir);
    logger().info(QStringLiteral("已关闭服务器Socket: ") + _socketPath);
}

// ---------------------------------------------------------------- binding and accepting

// A directory of our own with a short path, for a socket whose usual path is too long to bind.
// Made fresh by mkdtemp (0700, ours, never an existing file or link) and checked all the same.
static QString makeShortSocketDirectory(QString *error) {
    QByteArray pattern("/tmp/pelko-XXXXXX");
    if (!::mkdtemp(pattern.data())) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    struct stat info {};
    if (::lstat(pattern.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        *error = QStringLiteral("目录不是当前用户的私有目录");
        ::rmdir(pattern.constData());
        return {};
    }
    return QFile::decodeName(pattern);
}

void ControlSocket::bind() {
    QString path = PathManager::getInstance().getSocketPath();
    _socketFolder = QFileInfo(path).absolutePath();
    // A Unix socket's path has a hard limit (104 bytes on macOS, 108 on Linux, the final NUL
    // included); a long temporary directory (a sandboxed app's container) exceeds it.
    constexpr qsizetype kMaxPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;
    if (QFile::encodeName(path).size() > kMaxPathBytes) {
        QString error;
        const QString shortDir = _shortSocketDir.isEmpty() ? makeShortSocketDirectory(&error) : _shortSocketDir;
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
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
        QFile old(path);
        if (!old.remove())
            logger().warning(QStringLiteral("删除旧Socket文件失败: ") + old.errorString());
    }
    try {
        const QString dir = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(dir))
            throw std::runtime_error(("无法创建目录 " + dir).toStdString());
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
        connect(server, &QLocalServer::newConnection, this, &ControlSocket::_onNewConnection);
        logger().info(QStringLiteral("服务器Socket绑定成功，使用端口: 0"));
        _bindError.clear();
        for (auto &waiter : std::exchange(_serverWaiters, {}))
            waiter.complete(1);
    } catch (const std::exception &e) {
        _bindError = errorText(e);
        logger().error(QStringLiteral("绑定服务器Socket失败: ") + _bindError);
        for (auto &waiter : std::exchange(_serverWaiters, {}))
            waiter.complete(0);
        _scheduleBindRetry();
    }
}

void ControlSocket::bindAgainIfUnbound() {
    if (_server)
        return;
    _bindRetryTimer.reset();
    bind();
}

void ControlSocket::_scheduleBindRetry() {
    _bindRetryTimer = Clock::instance().schedule(_timings.bindRetry, false, [this] {
        if (_coreInitialized() || _server)
            return;
        logger().warning(QStringLiteral("尝试重新初始化服务器Socket"));
        bind();
    });
}

QCoro::Task<int> ControlSocket::waitForServer(std::optional<qint64> timeoutMs) {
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

void ControlSocket::_onNewConnection() {
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        if (!_peerIsOurCore(socket)) {
            // A stranger must not take the core's place; the live connection stays.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        destroyConnection();
        _adoptSocket(socket);
    }
}

bool ControlSocket::_peerIsOurCore(QLocalSocket *socket) const {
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

void ControlSocket::_adoptSocket(QLocalSocket *socket) {
    _reader.reset();
    _socket = socket;
    _isConnected = true;
    for (auto &waiter : std::exchange(_socketWaiters, {}))
        waiter.complete(socket);
    logger().info(QStringLiteral("客户端Socket连接成功"));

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

bool ControlSocket::drop() {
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

void ControlSocket::destroyConnection() {
    if (drop())
        logger().info(QStringLiteral("已关闭现有Socket连接"));
}

QLocalSocket *ControlSocket::connection() const {
    return _socket.data();
}

QCoro::Task<QLocalSocket *> ControlSocket::waitForConnection(qint64 timeoutMs) {
    if (_socket)
        co_return _socket.data();
    Completer<QLocalSocket *> connected;
    _socketWaiters.push_back(connected);
    auto timer = Clock::instance().schedule(timeoutMs, false, [connected]() mutable { connected.complete(nullptr); });
    co_return co_await connected;
}

// ---------------------------------------------------------------- reader

void ControlSocket::_handleData(const QByteArray &chunk) {
    try {
        const bool withinLimit = _reader.feed(chunk, [this](const ControlLineReader::Line &line) { _onLine(line); });
        if (!withinLimit) {
            logger().error(QStringLiteral("服务器数据解析错误: ") + QStringLiteral("单行数据超过 ") +
                           QString::number(kMaxLineBytes) + QStringLiteral(" 字节，断开连接"));
            destroyConnection();
        }
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("服务器数据解析错误: ") + errorText(e));
        _reader.keepTail(1024);
    }
}
