#include "desktop/proxy/PortUtils.h"

#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/Completer.h"

#include <QStringList>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

PortUtils *g_instance = nullptr;

// A bind that fails for a reason other than the socket layer saying no.
class PortTestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Binds as a listening server would: with SO_REUSEADDR, so a port whose last connection still
// lingers in TIME_WAIT counts as free (the core can listen there), while a port with a live
// listener does not.
bool bindLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw PortTestError(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<quint16>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return bound;
}

bool isFresh(const std::map<int, qint64> &cache, int port, qint64 now) {
    const auto it = cache.find(port);
    return it != cache.end() && now - it->second < PortUtils::kCacheMs;
}

} // namespace

PortUtils &PortUtils::getInstance() {
    if (!g_instance)
        g_instance = new PortUtils();
    return *g_instance;
}

void PortUtils::resetForTests() {
    delete g_instance;
    g_instance = new PortUtils();
}

bool PortUtils::tryBind(int port) {
    ++_bindCount;
    return bindLoopback(port);
}

QCoro::Task<bool> PortUtils::acceptsConnection(QHostAddress address, int port, qint64 timeoutMs) {
    auto socket = std::make_unique<QTcpSocket>();
    Completer<bool> connected;
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [connected]() mutable { connected.complete(true); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                     [connected](QAbstractSocket::SocketError) mutable { connected.complete(false); });
    auto deadline = Clock::instance().schedule(timeoutMs, false, [connected]() mutable { connected.complete(false); });
    socket->connectToHost(address, static_cast<quint16>(port));
    const bool accepted = co_await connected;
    socket->abort();
    co_return accepted;
}

QCoro::Task<bool> PortUtils::hasLiveListener(int port) {
    // BSD lets a bind with SO_REUSEADDR succeed beside a listener on the wildcard address, and an
    // IPv6-only listener never conflicts with an IPv4 bind: only a connection shows them.
    for (const auto special : {QHostAddress::LocalHost, QHostAddress::LocalHostIPv6}) {
        const bool accepted = co_await acceptsConnection(QHostAddress(special), port, kConnectProbeMs);
        if (accepted)
            co_return true;
    }
    co_return false;
}

QCoro::Task<bool> PortUtils::isPortOccupied(int port) {
    auto &log = AppLogger::getInstance();
    const QString p = QString::number(port);
    if (port < kMinPort || port > kMaxPort) {
        log.warning(QStringLiteral("端口 ") + p + QStringLiteral(" 不是有效的端口号 (1-65535)"));
        co_return true;
    }
    const qint64 now = Clock::instance().monotonicMs();
    if (freeCache.contains(port)) {
        if (isFresh(freeCache, port, now))
            co_return false;
        freeCache.erase(port);
    }
    if (occupiedCache.contains(port)) {
        if (isFresh(occupiedCache, port, now))
            co_return true;
        occupiedCache.erase(port);
    }
    log.info(QStringLiteral("使用SOCKSet方式检查端口 ") + p + QStringLiteral(" 是否被占用"));
    try {
        bool free = tryBind(port);
        if (free) {
            const bool listened = co_await hasLiveListener(port);
            free = !listened;
        }
        if (free) {
            log.info(QStringLiteral("端口 ") + p + QStringLiteral(" 未被占用"));
            freeCache[port] = now;
            co_return false;
        }
        log.info(QStringLiteral("端口 ") + p + QStringLiteral(" 已被占用"));
        occupiedCache[port] = now;
        co_return true;
    } catch (const std::exception &e) {
        log.error(QStringLiteral("检查端口 ") + p + QStringLiteral(" 时发生错误"), QString::fromUtf8(e.what()));
    }
    co_return true;
}

QCoro::Task<int> PortUtils::getAvailablePort(int startPort) {
    auto &log = AppLogger::getInstance();
    const int start = std::clamp(startPort, kMinPort, kMaxPort);
    const int end = kMaxPort;
    log.info(QStringLiteral("查找可用端口，范围 ") + QString::number(start) + QLatin1Char('-') + QString::number(end));
    for (int port = start; port <= end; ++port) {
        // Stored before it is tested: GCC 12 miscompiles a co_await inside a condition.
        const bool occupied = co_await isPortOccupied(port);
        if (!occupied) {
            log.info(QStringLiteral("找到可用端口: ") + QString::number(port));
            co_return port;
        }
    }
    log.warning(QStringLiteral("所有端口都被占用"));
    co_return -1;
}

QCoro::Task<QList<int>> PortUtils::getAvailablePorts(int startPort, int endPort, bool sequential) {
    auto &log = AppLogger::getInstance();
    int start = std::clamp(startPort, kMinPort, kMaxPort);
    int end = std::clamp(endPort, kMinPort, kMaxPort);
    if (start > end)
        std::swap(start, end);
    log.info(QStringLiteral("查找 ") + QString::number(kWanted) + QStringLiteral(" 个") +
             (sequential ? QStringLiteral("连续") : QString()) + QStringLiteral("可用端口，范围 ") +
             QString::number(start) + QLatin1Char('-') + QString::number(end));

    QList<int> ports;
    if (sequential) {
        for (int base = start; base <= end - (kWanted - 1); ++base) {
            bool allFree = true;
            for (int port = base; port < base + kWanted; ++port) {
                const bool occupied = co_await isPortOccupied(port);
                if (occupied) {
                    allFree = false;
                    break;
                }
            }
            if (allFree) {
                for (int port = base; port < base + kWanted; ++port)
                    ports << port;
                log.info(QStringLiteral("找到 ") + QString::number(kWanted) + QStringLiteral(" 个连续可用端口，从 ") +
                         QString::number(base) + QStringLiteral(" 开始"));
                break;
            }
        }
    } else {
        for (int port = start; port <= end && ports.size() < kWanted; ++port) {
            const bool occupied = co_await isPortOccupied(port);
            if (!occupied) {
                ports << port;
                log.info(QStringLiteral("找到可用端口 #") + QString::number(ports.size()) + QStringLiteral(": ") +
                         QString::number(port));
            }
        }
    }

    if (ports.size() < kWanted) {
        log.warning(QStringLiteral("无法找到 ") + QString::number(kWanted) + QStringLiteral(" 个可用端口，仅找到 ") +
                    QString::number(ports.size()) + QStringLiteral(" 个"));
    } else {
        QStringList texts;
        for (int port : ports)
            texts << QString::number(port);
        log.info(QStringLiteral("成功找到 ") + QString::number(kWanted) + QStringLiteral(" 个可用端口: ") +
                 texts.join(QStringLiteral(", ")));
    }
    co_return ports;
}
