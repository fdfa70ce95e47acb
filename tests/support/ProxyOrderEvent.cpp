#include "support/ProxyOrderEvent.h"

#include <iterator>
#include <random>

namespace {

using Kind = ProxyOrderEvent::Kind;

// How often each kind comes: the client's steps and the user's changes about as often, faults
// less, so that most orders still reach their clears.
struct Weight {
    Kind kind;
    int weight;
};

const Weight kWeights[] = {
    {Kind::userSetsProxy, 5},   {Kind::userSwitchesProxy, 5}, {Kind::userTypesBypass, 3},
    {Kind::userSetsActive, 4},  {Kind::userAddsService, 1},   {Kind::userRemovesService, 1},
    {Kind::userSwitchesPac, 1}, {Kind::start, 8},             {Kind::stop, 4},
    {Kind::switchOff, 3},       {Kind::switchOn, 2},          {Kind::restart, 2},
    {Kind::quit, 3},            {Kind::startUp, 1},           {Kind::killAtRun, 5},
    {Kind::failOnce, 2},        {Kind::errorAtStatusZero, 3}, {Kind::serviceFails, 3},
    {Kind::userRenamesService, 1}, {Kind::otherProgramListens, 3}, {Kind::tunSwitch, 2},
    {Kind::killLeavingCore, 4},
};

const char *name(Kind kind) {
    switch (kind) {
    case Kind::userSetsProxy: return "user sets a proxy";
    case Kind::userSwitchesProxy: return "user switches a proxy";
    case Kind::userTypesBypass: return "user types a bypass list";
    case Kind::userSetsActive: return "user makes a service active/inactive";
    case Kind::userAddsService: return "user adds a service";
    case Kind::userRemovesService: return "user removes a service";
    case Kind::userSwitchesPac: return "user switches PAC";
    case Kind::start: return "client: start";
    case Kind::stop: return "client: stop";
    case Kind::switchOff: return "client: system proxy switched off";
    case Kind::switchOn: return "client: system proxy switched on";
    case Kind::restart: return "client: core dies, automatic restart";
    case Kind::quit: return "client: quit";
    case Kind::startUp: return "client: next start";
    case Kind::killAtRun: return "fault: client killed at networksetup run";
    case Kind::failOnce: return "fault: a run fails once";
    case Kind::errorAtStatusZero: return "fault: a run prints ** Error at status 0";
    case Kind::serviceFails: return "fault: every run on a service fails";
    case Kind::userRenamesService: return "user renames a service";
    case Kind::otherProgramListens: return "another program listens on the mixed port / ends";
    case Kind::tunSwitch: return "client: TUN switched on/off";
    case Kind::killLeavingCore: return "fault: client killed at networksetup run, its core lives on";
    }
    return "?";
}

const char *const kKindNames[] = {
    "userSetsProxy", "userSwitchesProxy", "userTypesBypass", "userSetsActive", "userAddsService",
    "userRemovesService", "userSwitchesPac", "start", "stop", "switchOff", "switchOn", "restart", "quit",
    "startUp", "killAtRun", "failOnce", "errorAtStatusZero", "serviceFails", "userRenamesService",
    "otherProgramListens", "tunSwitch", "killLeavingCore",
};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(Kind::killLeavingCore) + 1, "a name for every kind");

} // namespace

QString ProxyOrderEvent::kindName(Kind kind) {
    return QString::fromLatin1(kKindNames[static_cast<int>(kind)]);
}

std::optional<ProxyOrderEvent::Kind> ProxyOrderEvent::kindNamed(const QString &name) {
    for (int i = 0; i < static_cast<int>(std::size(kKindNames)); ++i)
        if (name == QLatin1String(kKindNames[i]))
            return static_cast<Kind>(i);
    return std::nullopt;
}

std::vector<ProxyOrderEvent> ProxyOrderEvent::randomOrder(std::uint64_t seed, int length) {
    std::mt19937_64 random(seed);
    int total = 0;
    for (const Weight &w : kWeights)
        total += w.weight;
    std::vector<ProxyOrderEvent> order;
    for (int i = 0; i < length; ++i) {
        int roll = std::uniform_int_distribution<int>(0, total - 1)(random);
        ProxyOrderEvent event;
        for (const Weight &w : kWeights) {
            if (roll < w.weight) {
                event.kind = w.kind;
                break;
            }
            roll -= w.weight;
        }
        event.service = std::uniform_int_distribution<int>(0, 5)(random);
        event.proxy = std::uniform_int_distribution<int>(0, 2)(random);
        // A kill picks its run among the first 30 of the step: a start or a clear of the planted
        // machine runs networksetup some 15 to 20 times.
        event.pick = std::uniform_int_distribution<int>(event.isKill() ? 1 : 0, event.isKill() ? 30 : 63)(random);
        event.flag = std::uniform_int_distribution<int>(0, 1)(random) == 1;
        order.push_back(event);
    }
    return order;
}

QString ProxyOrderEvent::describe() const {
    return QString::fromLatin1(name(kind)) + QStringLiteral(" {service ") + QString::number(service) +
           QStringLiteral(", proxy ") + QString::number(proxy) + QStringLiteral(", pick ") + QString::number(pick) +
           QStringLiteral(", flag ") + (flag ? QStringLiteral("1") : QStringLiteral("0")) + QLatin1Char('}');
}
