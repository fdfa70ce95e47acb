#include "desktop/proxy/ProxyRuns.h"

#include <algorithm>
#include <iterator>

namespace system_proxy {

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

// The options of one of the three proxies, and its name in System Settings.
struct Kind {
    ProxySetting ServiceProxies::*setting;
    std::optional<ProxySetting> ProxyRecord::GiveBacks::*begun;
    const char *set;
    const char *state;
    const char *label;
};

const Kind kKinds[] = {
    {&ServiceProxies::web, &ProxyRecord::GiveBacks::web, "-setwebproxy", "-setwebproxystate", "网页代理(HTTP)"},
    {&ServiceProxies::secureWeb, &ProxyRecord::GiveBacks::secureWeb, "-setsecurewebproxy", "-setsecurewebproxystate",
     "安全网页代理(HTTPS)"},
    {&ServiceProxies::socks, &ProxyRecord::GiveBacks::socks, "-setsocksfirewallproxy", "-setsocksfirewallproxystate",
     "SOCKS代理"},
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

bool unfinishedGiveBack(const ProxySetting &proxy, const std::optional<ProxySetting> &begun) {
    return begun && proxy.server == begun->server && proxy.port == begun->port && proxy.enabled != begun->enabled;
}

ProxyRecord::Service asFoundBefore(const ServiceProxies &found, const ProxyRecord::Service &recorded,
                                   const QList<int> &ownPorts, const QStringList &ownBypass) {
    ProxyRecord::Service entry = recorded;
    entry.before = found;
    entry.begun = {};
    for (const Kind &kind : kKinds) {
        const ProxySetting &now = found.*kind.setting;
        const ProxySetting &held = recorded.before.*kind.setting;
        const std::optional<ProxySetting> &begun = recorded.begun.*kind.begun;
        ProxySetting &before = entry.before.*kind.setting;
        if (atClient(now, ownPorts)) {
            before = held;
            // Switched off by hand while it pointed at the client: the user's latest choice.
            if (!now.enabled)
                before.enabled = false;
        } else if (unfinishedGiveBack(now, begun)) {
            before = held;
            before.enabled = begun->enabled;
            before.server = begun->server;
            before.port = begun->port;
            entry.begun.*kind.begun = begun;
        }
    }
    if (found.bypass == ownBypass)
        entry.before.bypass = recorded.before.bypass;
    return entry;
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

GiveBackPlan giveBackPlan(const QString &service, const ServiceProxies &current, const ProxyRecord::Service &recorded,
                          const QList<int> &ownPorts, const QStringList &ownBypass) {
    GiveBackPlan plan;
    std::vector<QStringList> first;
    std::vector<QStringList> then;
    for (const Kind &kind : kKinds) {
        const ProxySetting &now = current.*kind.setting;
        const ProxySetting &held = recorded.before.*kind.setting;
        const std::optional<ProxySetting> &begun = recorded.begun.*kind.begun;
        const QString state = QString::fromLatin1(kind.state);
        if (givesServerBack(now, held, ownPorts)) {
            first.push_back({QString::fromLatin1(kind.set), service, held.server, QString::number(held.port)});
            // The user's latest choice holds: one switched off by hand since the set stays off.
            ProxySetting target{held.enabled && now.enabled, held.server, held.port, false};
            if (!target.enabled) {
                then.push_back({state, service, QStringLiteral("off")});
                plan.begun.*kind.begun = target;
            }
        } else if (atClient(now, ownPorts)) {
            // No server of the user's to give back (none recorded, or a record that itself names
            // the client): it only goes off.
            if (now.enabled)
                first.push_back({state, service, QStringLiteral("off")});
        } else if (unfinishedGiveBack(now, begun)) {
            first.push_back({state, service, begun->enabled ? QStringLiteral("on") : QStringLiteral("off")});
            plan.begun.*kind.begun = begun;
        }
    }
    if (current.bypass == ownBypass)
        first.push_back(bypassRun(service, recorded.before.bypass));
    if (!first.empty())
        plan.waves.push_back(first);
    if (!then.empty())
        plan.waves.push_back(then);
    return plan;
}

ProxyRecord::GiveBacks stillBegun(const GiveBackPlan &plan, const Outcomes &outcomes) {
    // What became of the plan's run of this option, if it has one.
    const auto outcomeOf = [&](const char *option) -> std::optional<RunOutcome> {
        for (std::size_t w = 0; w < plan.waves.size() && w < outcomes.size(); ++w)
            for (std::size_t r = 0; r < plan.waves[w].size() && r < outcomes[w].size(); ++r)
                if (plan.waves[w][r].first() == QLatin1String(option))
                    return outcomes[w][r];
        return std::nullopt;
    };
    ProxyRecord::GiveBacks begun;
    for (const Kind &kind : kKinds) {
        if (!(plan.begun.*kind.begun))
            continue;
        const std::optional<RunOutcome> server = outcomeOf(kind.set);
        const std::optional<RunOutcome> state = outcomeOf(kind.state);
        const bool reachedTarget = state == RunOutcome::wentThrough;
        const bool leftTheClient = server != RunOutcome::refused;
        if (!reachedTarget && leftTheClient)
            begun.*kind.begun = plan.begun.*kind.begun;
    }
    return begun;
}

QStringList passwordsToEnterAgain(const ServiceProxies &current, const ProxyRecord::Service &recorded,
                                  const QList<int> &ownPorts) {
    QStringList labels;
    for (const Kind &kind : kKinds) {
        const ProxySetting &held = recorded.before.*kind.setting;
        if (held.authenticated && givesServerBack(current.*kind.setting, held, ownPorts))
            labels << QString::fromUtf8(kind.label);
    }
    return labels;
}

} // namespace system_proxy
