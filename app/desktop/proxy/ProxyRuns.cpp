#include "desktop/proxy/ProxyRuns.h"

#include <algorithm>
#include <iterator>

namespace system_proxy {

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

// The options of one of the three proxies, and its name in System Settings.
struct Kind {
    ProxySetting ServiceProxies::*setting;
    const char *set;
    const char *state;
    const char *label;
};

const Kind kKinds[] = {
    {&ServiceProxies::web, "-setwebproxy", "-setwebproxystate", "网页代理(HTTP)"},
    {&ServiceProxies::secureWeb, "-setsecurewebproxy", "-setsecurewebproxystate", "安全网页代理(HTTPS)"},
    {&ServiceProxies::socks, "-setsocksfirewallproxy", "-setsocksfirewallproxystate", "SOCKS代理"},
};

QStringList bypassRun(const QString &service, const QStringList &domains) {
    // "Empty" is networksetup's word for clearing the list; an empty argument is not. Each entry
    // is an argument of its own: one comma-joined argument would be one bogus entry.
    if (domains.isEmpty())
        return {QStringLiteral("-setproxybypassdomains"), service, QStringLiteral("Empty")};
    return QStringList{QStringLiteral("-setproxybypassdomains"), service} + domains;
}

} // namespace

bool atClient(const ProxySetting &proxy, const QList<int> &ownPorts) {
    return proxy.server == kLoopback && ownPorts.contains(proxy.port);
}

bool anyAt(const ServiceProxies &proxies, const QList<int> &ports) {
    return std::any_of(std::begin(kKinds), std::end(kKinds),
                       [&](const Kind &kind) { return atClient(proxies.*kind.setting, ports); });
}

namespace {

// The give-back puts the recorded server back on a proxy that is the client's, when the record
// has a server of the user's for it.
bool givesServerBack(const ProxySetting &now, const ProxySetting &held, const QList<int> &ownPorts) {
    return atClient(now, ownPorts) && !held.server.isEmpty() && !atClient(held, ownPorts);
}

} // namespace

bool unfinishedGiveBack(const ProxySetting &proxy, const ProxySetting &recorded) {
    return proxy.enabled && !recorded.enabled && !recorded.server.isEmpty() && proxy.server == recorded.server &&
           proxy.port == recorded.port;
}

ServiceProxies asFoundBefore(const ServiceProxies &found, const ServiceProxies *recorded, const QList<int> &ownPorts,
                             const QStringList &ownBypass) {
    ServiceProxies before = found;
    for (const Kind &kind : kKinds) {
        const ProxySetting &now = found.*kind.setting;
        const ProxySetting held = recorded ? recorded->*kind.setting : ProxySetting{};
        if (atClient(now, ownPorts) || (recorded && unfinishedGiveBack(now, held)))
            before.*kind.setting = held;
    }
    if (found.bypass == ownBypass)
        before.bypass = recorded ? recorded->bypass : QStringList{};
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

Waves giveBackWaves(const QString &service, const ServiceProxies &current, const ServiceProxies *recorded,
                    const QList<int> &ownPorts, const QStringList &ownBypass) {
    std::vector<QStringList> first;
    std::vector<QStringList> then;
    for (const Kind &kind : kKinds) {
        const ProxySetting &now = current.*kind.setting;
        const ProxySetting held = recorded ? recorded->*kind.setting : ProxySetting{};
        const QStringList off{QString::fromLatin1(kind.state), service, QStringLiteral("off")};
        if (givesServerBack(now, held, ownPorts)) {
            first.push_back({QString::fromLatin1(kind.set), service, held.server, QString::number(held.port)});
            // The user's latest choice holds: one switched off by hand since the set stays off.
            if (!(held.enabled && now.enabled))
                then.push_back(off);
        } else if (atClient(now, ownPorts)) {
            // No server of the user's to give back (none recorded, or a record that itself names
            // the client): it only goes off.
            if (now.enabled)
                first.push_back(off);
        } else if (recorded && unfinishedGiveBack(now, held)) {
            first.push_back(off);
        }
    }
    if (current.bypass == ownBypass)
        first.push_back(bypassRun(service, recorded ? recorded->bypass : QStringList{}));
    Waves waves;
    if (!first.empty())
        waves.push_back(first);
    if (!then.empty())
        waves.push_back(then);
    return waves;
}

QStringList passwordsToEnterAgain(const ServiceProxies &current, const ServiceProxies *recorded,
                                  const QList<int> &ownPorts) {
    QStringList labels;
    if (!recorded)
        return labels;
    for (const Kind &kind : kKinds) {
        const ProxySetting &held = recorded->*kind.setting;
        if (held.authenticated && givesServerBack(current.*kind.setting, held, ownPorts))
            labels << QString::fromUtf8(kind.label);
    }
    return labels;
}

} // namespace system_proxy
