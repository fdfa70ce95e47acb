#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace system_proxy {

// One of a service's three proxies as the system holds it. authenticated: the proxy asks for a
// user name and password, which the system keeps and networksetup never shows.
struct ProxySetting {
    bool enabled = false;
    QString server;
    int port = 0;
    bool authenticated = false;
    bool operator==(const ProxySetting &) const = default;
};

// What the client changes on one network service: the web, secure-web and SOCKS proxies and the
// bypass list.
struct ServiceProxies {
    ProxySetting web;
    ProxySetting secureWeb;
    ProxySetting socks;
    QStringList bypass;
    bool operator==(const ServiceProxies &) const = default;
};

// A network service as the system lists it. An inactive one is listed with an asterisk; the
// asterisk is not part of the name, and the tool knows the service by its name alone. device is
// the network device the service is on ("en0"), which stays when the user renames the service;
// empty for a service without one (a VPN).
struct NetworkService {
    QString name;
    bool active = true;
    QString device;
    bool operator==(const NetworkService &) const = default;
};

// The runs of one service's change, in waves: the runs of a wave go out together, and a wave
// starts when the one before it has ended.
using Waves = std::vector<std::vector<QStringList>>;

// What became of one run: it went through; the tool refused it or it never ran (nothing of it
// was changed); or nobody knows (it was still running when its time was up).
enum class RunOutcome { wentThrough, refused, unknown };
// The outcome of each run of a change, wave by wave, in the order of its waves.
using Outcomes = std::vector<std::vector<RunOutcome>>;

inline bool allWentThrough(const Outcomes &outcomes) {
    for (const std::vector<RunOutcome> &wave : outcomes)
        for (RunOutcome outcome : wave)
            if (outcome != RunOutcome::wentThrough)
                return false;
    return true;
}

// The system's network services and their proxies, through the platform's tool.
class ProxyPlatform {
public:
    virtual ~ProxyPlatform() = default;
    // Every service, active or not, in the system's order; nothing when they could not be listed.
    virtual QCoro::Task<std::optional<QList<NetworkService>>> listServices() = 0;
    // The service's three proxies and its bypass list; nothing when a read failed.
    virtual QCoro::Task<std::optional<ServiceProxies>> readService(QString service) = 0;
    // Runs the waves of one service's change, every wave even when a run before it failed.
    virtual QCoro::Task<Outcomes> apply(QString service, Waves waves) = 0;
};

} // namespace system_proxy
