#pragma once

#include <QStringList>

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
};

} // namespace system_proxy
