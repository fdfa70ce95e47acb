#include "desktop/proxy/ProxyRuns.h"

namespace system_proxy {

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

// The options of one of the three proxies.
struct Kind {
    ProxySetting ServiceProxies::*setting;
    const char *set;
    const char *state;
};

const Kind kKinds[] = {
    {&ServiceProxies::web, "-setwebproxy", "-setwebproxystate"},
    {&ServiceProxies::secureWeb, "-setsecurewebproxy", "-setsecurewebproxystate"},
    {&ServiceProxies::socks, "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
};

QStringList bypassRun(const QString &service, const QStringList &domains) {
    // "Empty" is networksetup's word for clearing the list; an empty argument is not. Each entry
    // is an argument of its own: one comma-joined argument would be one bogus entry.
    if (domains.isEmpty())
        return {QStringLiteral("-setproxybypassdomains"), service, QStringLiteral("Empty")};
    return QStringList{QStringLiteral("-setproxybypassdomains"), service} + domains;
}

} // namespace

bool pointsAtClient(const ProxySetting &proxy, const QList<int> &ownPorts) {
    return proxy.enabled && proxy.server == kLoopback && ownPorts.contains(proxy.port);
}

ServiceProxies asFoundBefore(const ServiceProxies &found, const QList<int> &ownPorts, const QStringList &ownBypass) {
    ServiceProxies before = found;
    for (const Kind &kind : kKinds)
        if (pointsAtClient(found.*kind.setting, ownPorts))
            before.*kind.setting = ProxySetting{};
    if (found.bypass == ownBypass)
        before.bypass.clear();
    return before;
}

Waves pointAtWaves(const QString &service, int port, const QStringList &bypass) {
    const QString portText = QString::number(port);
    // Setting a proxy's server turns it on. A run of its own that turns it on could, beside a
    // server run the tool refused, switch on the user's old server or none at all.
    std::vector<QStringList> runs;
    for (const Kind &kind : kKinds)
        runs.push_back({QString::fromLatin1(kind.set), service, kLoopback, portText});
    runs.push_back(bypassRun(service, bypass));
    return {runs};
}

Waves giveBackWaves(const QString &service, const ServiceProxies &current, const ServiceProxies *before,
                    const QList<int> &ownPorts) {
    std::vector<QStringList> first;
    std::vector<QStringList> then;
    for (const Kind &kind : kKinds) {
        if (!pointsAtClient(current.*kind.setting, ownPorts))
            continue;
        const ProxySetting held = before ? before->*kind.setting : ProxySetting{};
        const QStringList off{QString::fromLatin1(kind.state), service, QStringLiteral("off")};
        if (held.server.isEmpty()) {
            first.push_back(off);
            continue;
        }
        // Setting a proxy's server turns the proxy on: one that was off goes off again after.
        first.push_back({QString::fromLatin1(kind.set), service, held.server, QString::number(held.port)});
        if (!held.enabled)
            then.push_back(off);
    }
    if (first.empty())
        return {};
    first.push_back(bypassRun(service, before ? before->bypass : QStringList{}));
    Waves waves{first};
    if (!then.empty())
        waves.push_back(then);
    return waves;
}

} // namespace system_proxy
