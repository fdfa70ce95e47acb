#pragma once

#include <QList>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace system_proxy {

// Points the system proxy of every network service at a local port, and switches it off.
class ProxyPlatform {
public:
    virtual ~ProxyPlatform() = default;
    // True when every network service was configured.
    virtual QCoro::Task<bool> startProxy(int port, QStringList bypass) = 0;
    // True when every network service was switched off.
    virtual QCoro::Task<bool> stopProxy() = 0;
    // The network services the last set or clear could not configure; empty when it failed
    // before reaching any (or none failed).
    virtual QStringList failedServices() const { return {}; }
    // The network services whose web, secure-web or SOCKS proxy is on and points at host on one
    // of the ports; nothing when the system's settings could not be read.
    virtual QCoro::Task<std::optional<QStringList>> servicesProxiedTo(QString host, QList<int> ports) = 0;
    // Switches the proxies of these services off, and no others; true when every one went off.
    virtual QCoro::Task<bool> stopProxyOf(QStringList services) = 0;
};

} // namespace system_proxy
