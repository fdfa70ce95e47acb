#pragma once

#include "desktop/proxy/ProxyPlatform.h"

#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace system_proxy {

// The system proxy through networksetup. Services are handled one after another; the runs of
// one service go out together. A set is all or nothing: when a service fails, every service
// the set had reached is switched off again before it answers false. A clear goes on past a
// failing service and answers false at the end.
class Proxy final : public ProxyPlatform {
public:
    static constexpr int kRunTimeoutMs = 5000;

    QCoro::Task<bool> startProxy(int port, QStringList bypass) override;
    QCoro::Task<bool> stopProxy() override;
    QStringList failedServices() const override { return _failed; }
    QCoro::Task<std::optional<QStringList>> servicesProxiedTo(QString host, QList<int> ports) override;
    QCoro::Task<bool> stopProxyOf(QStringList services) override;

private:
    // The enabled services in the tool's order, or nothing when the listing failed.
    QCoro::Task<std::optional<QStringList>> _listNetworkServices();
    // Switches the proxies of the services off, one service after another; false when any failed.
    QCoro::Task<bool> _switchOff(QStringList services);
    // Runs every argument list at once and waits for all; false when any of them failed.
    QCoro::Task<bool> _runAll(QString service, std::vector<QStringList> runs);

    QStringList _failed;
};

} // namespace system_proxy
