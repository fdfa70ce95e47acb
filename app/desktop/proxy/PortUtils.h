#pragma once

#include <QHostAddress>
#include <QList>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <map>

// Finds free TCP ports on the loopback interface for the core's listeners. A port is free when
// it can be bound and nothing accepts connections on it at the loopback address; answers are
// remembered for a short while, since one search tests the same port several times.
class PortUtils {
public:
    static constexpr qint64 kCacheMs = 2000;
    static constexpr int kMinPort = 1;
    static constexpr int kMaxPort = 65535;
    static constexpr int kWanted = 3;
    // Bound of the connect that looks for a live listener.
    static constexpr qint64 kConnectProbeMs = 300;

    static PortUtils &getInstance();
    // Forgets both caches.
    static void resetForTests();

    // True when the port cannot be used: taken, invalid, or the test failed.
    QCoro::Task<bool> isPortOccupied(int port);
    // The lowest free port from startPort up to 65535, or -1.
    QCoro::Task<int> getAvailablePort(int startPort);
    // Up to three free ports in ascending order (consecutive when sequential), fewer when not
    // enough are free.
    QCoro::Task<QList<int>> getAvailablePorts(int startPort, int endPort = kMaxPort, bool sequential = false);

    // Whether something accepts a TCP connection at address:port within timeoutMs (on the clock).
    static QCoro::Task<bool> acceptsConnection(QHostAddress address, int port, qint64 timeoutMs);

    // How many bind attempts were made: a test's window on the caches.
    int bindCount() const { return _bindCount; }

private:
    PortUtils() = default;
    bool tryBind(int port);
    // A listener on the port at 127.0.0.1 or ::1, whatever address it was bound to.
    QCoro::Task<bool> hasLiveListener(int port);

    std::map<int, qint64> occupiedCache;
    std::map<int, qint64> freeCache;
    int _bindCount = 0;
};
