#include "support/ProxyOrderUser.h"

namespace {

using Kind = ProxyOrderEvent::Kind;
using Machine = NetworksetupMachine;

const QString kLoopback = QStringLiteral("127.0.0.1");

struct Server {
    const char *host;
    int port;
};
const Server kServers[] = {
    {"10.0.0.1", 3128}, {"10.0.0.2", 8080}, {"proxy.example", 80}, {"127.0.0.1", ProxyOrderUser::kUsersLocalPort}};
const QList<QStringList> kBypassLists{{QStringLiteral("newer.example")},
                                      {},
                                      {QStringLiteral("*.local"), QStringLiteral("169.254/16")},
                                      {QStringLiteral("intranet.example"), QStringLiteral("10.0.0.0/8")}};
// Services the user adds, each on a device of its own; a VPN has none.
const QStringList kNewServices{QStringLiteral("Thunderbolt Bridge"), QStringLiteral("iPhone USB"),
                               QStringLiteral("Ethernet 2"), QStringLiteral("VPN (Work)")};
const QStringList kNewDevices{QStringLiteral("bridge0"), QStringLiteral("en8"), QStringLiteral("en7"), QString()};
// Names the user gives a service; never one the machine starts with or one added above.
const QStringList kNewNames{QStringLiteral("Wi-Fi (Home)"), QStringLiteral("USB LAN"), QStringLiteral("Office Ethernet"),
                            QStringLiteral("Wireless")};

// One proxy as the user chose it. An off proxy whose server was never set may keep whatever
// server the client gave it: the tool cannot empty a server, and off it carries nothing.
bool proxyAsChosen(const Machine::Proxy &chosen, const Machine::Proxy &actual) {
    if (chosen.enabled)
        return actual == chosen;
    if (actual.enabled)
        return false;
    if (chosen.server.isEmpty())
        return actual.server.isEmpty() || ProxyOrderUser::pointsAtClient(actual);
    return actual.server == chosen.server && actual.port == chosen.port;
}

} // namespace

void ProxyOrderUser::plant() {
    Machine::Service wifi;
    wifi.name = QStringLiteral("Wi-Fi");
    wifi.proxies[0] = {true, QStringLiteral("10.0.0.1"), 3128};
    wifi.proxies[1] = {true, QStringLiteral("10.0.0.1"), 3128};
    wifi.bypass = {QStringLiteral("*.local"), QStringLiteral("169.254/16"), QStringLiteral("intranet.example")};
    wifi.autoProxy = true;
    wifi.device = QStringLiteral("en0");
    Machine::Service ethernet;
    ethernet.name = QStringLiteral("Ethernet");
    ethernet.proxies[0] = {false, QStringLiteral("10.0.0.2"), 8080};
    ethernet.autoProxy = true;
    ethernet.device = QStringLiteral("en1");
    Machine::Service bluetooth;
    bluetooth.name = QStringLiteral("Bluetooth PAN");
    bluetooth.device = QStringLiteral("en3");
    bluetooth.active = false;
    _choice = {wifi, ethernet, bluetooth};
    _machine.reset(_choice);
}

bool ProxyOrderUser::pointsAtClient(const Machine::Proxy &proxy) {
    return proxy.server == kLoopback && proxy.port != kUsersLocalPort;
}

bool ProxyOrderUser::asChosen(const Machine::Service &chosen, const Machine::Service &actual) {
    for (int k = 0; k < Machine::kKinds; ++k)
        if (!proxyAsChosen(chosen.proxies[k], actual.proxies[k]))
            return false;
    return chosen.bypass == actual.bypass && chosen.autoProxy == actual.autoProxy;
}

std::optional<Machine::Service> ProxyOrderUser::onMachine(const QString &name) const {
    for (const Machine::Service &service : _machine.read())
        if (service.name == name)
            return service;
    return std::nullopt;
}

QString ProxyOrderUser::step(const ProxyOrderEvent &event) {
    QString what;
    Machine::Service &choice = chosenToChange(event.service);
    std::optional<Machine::Service> actual = onMachine(choice.name);
    if (!actual)
        return {};
    const QString kind = QString::fromLatin1(Machine::kKindNames[static_cast<std::size_t>(event.proxy)]);
    auto &proxy = actual->proxies[static_cast<std::size_t>(event.proxy)];
    auto &chosenProxy = choice.proxies[static_cast<std::size_t>(event.proxy)];
    switch (event.kind) {
    // A proxy set or switched to what it already shows is no change anybody can see: not a new
    // choice of the user's (who may just have left a half given-back proxy as it showed).
    case Kind::userSetsProxy: {
        const Server &server = kServers[event.pick % 4];
        const Machine::Proxy set{event.flag, QString::fromLatin1(server.host), server.port};
        if (proxy == set)
            return {};
        proxy = set;
        chosenProxy = proxy;
        what = QStringLiteral("sets ") + kind + QStringLiteral(" to ") + (event.flag ? QStringLiteral("on ") : QStringLiteral("off ")) +
               proxy.server + QLatin1Char(':') + QString::number(proxy.port);
        break;
    }
    case Kind::userSwitchesProxy:
        if (proxy.enabled == event.flag)
            return {};
        if (event.flag) {
            // Only a server of the user's own can be switched on by hand: one still pointing at
            // the client would be the user choosing a port nobody serves.
            if (proxy.server.isEmpty() || pointsAtClient(proxy))
                return {};
            proxy.enabled = true;
            chosenProxy = proxy;
        } else {
            proxy.enabled = false;
            if (pointsAtClient(proxy))
                chosenProxy.enabled = false;
            else
                chosenProxy = proxy;
        }
        what = QStringLiteral("switches ") + kind + (event.flag ? QStringLiteral(" on") : QStringLiteral(" off"));
        break;
    case Kind::userTypesBypass:
        actual->bypass = kBypassLists[event.pick % 4];
        choice.bypass = actual->bypass;
        what = QStringLiteral("types bypass [") + actual->bypass.join(QLatin1Char(',')) + QLatin1Char(']');
        break;
    case Kind::userSetsActive:
        _machine.setActive(choice.name, event.flag);
        choice.active = event.flag;
        return QStringLiteral("user: ") + choice.name + (event.flag ? QStringLiteral(" made active") : QStringLiteral(" made inactive"));
    case Kind::userAddsService: {
        Machine::Service added;
        added.name = kNewServices[event.pick % 4];
        added.device = kNewDevices[event.pick % 4];
        if (onMachine(added.name))
            return {};
        _machine.add(added);
        _choice.push_back(added);
        return QStringLiteral("user: adds ") + added.name;
    }
    case Kind::userRemovesService: {
        if (_choice.size() <= 1)
            return {};
        const QString name = choice.name;
        _machine.remove(name);
        std::erase_if(_choice, [&](const Machine::Service &s) { return s.name == name; });
        return QStringLiteral("user: removes ") + name;
    }
    case Kind::userRenamesService: {
        // A service without a device (a VPN) is known by its name alone: renamed, it is a service
        // no client has seen before, and its record entry has nothing left to find it by.
        const QString newName = kNewNames[event.pick % 4];
        if (choice.device.isEmpty() || onMachine(newName))
            return {};
        const QString name = choice.name;
        _machine.rename(name, newName);
        choice.name = newName;
        return QStringLiteral("user: renames ") + name + QStringLiteral(" to ") + newName;
    }
    case Kind::userSwitchesPac:
        actual->autoProxy = event.flag;
        choice.autoProxy = event.flag;
        what = QStringLiteral("switches PAC ") + (event.flag ? QStringLiteral("on") : QStringLiteral("off"));
        break;
    default:
        return {};
    }
    // The user's change left the proxy at the very server a give-back of the client's is still
    // under way to, in the state that give-back has yet to write: no client can tell that from the
    // give-back cut off between its two runs, and it finishes it. The user must switch again.
    if (event.kind == Kind::userSetsProxy || event.kind == Kind::userSwitchesProxy) {
        const std::optional<Machine::Proxy> target = pendingGiveBack ? pendingGiveBack(choice, event.proxy) : std::nullopt;
        if (target && target->server == proxy.server && target->port == proxy.port && target->enabled != proxy.enabled) {
            chosenProxy = *target;
            what += QStringLiteral(" (where the client's give-back is under way to ") +
                    (target->enabled ? QStringLiteral("on") : QStringLiteral("off")) + QLatin1Char(')');
        }
    }
    _machine.write(*actual);
    return QStringLiteral("user: ") + choice.name + QLatin1Char(' ') + what;
}
