#pragma once

#include "desktop/proxy/ProxyPlatform.h"
#include "desktop/proxy/ProxyRecord.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The networksetup runs of the client's changes to one service, and the rules of what is the
// client's. A proxy is the client's while it holds 127.0.0.1 on one of the client's ports, on or
// switched off, and while it is half-way through a give-back the record holds as begun; a bypass
// list while it is the client's own list, entry for entry. Whatever else a service holds is the
// user's latest choice and is never written over.
namespace system_proxy {

// The proxy holds 127.0.0.1 on one of the client's ports, whether it is on or off.
bool atClient(const ProxySetting &proxy, const QList<int> &ownPorts);

// One of the service's three proxies holds 127.0.0.1 on one of these ports.
bool anyAt(const ServiceProxies &proxies, const QList<int> &ports);

// The proxy sits at the server and port of the give-back begun on it (none: no give-back), in the
// state that is not the give-back's target: the give-back got as far as the server, which turns
// the proxy on, and not through the switch-off after it (killed between them, or refused). It
// still has to reach its target. Without a give-back begun, a proxy at a server of the user's is
// the user's, on or off.
bool unfinishedGiveBack(const ProxySetting &proxy, const std::optional<ProxySetting> &begun);

// The service's entry as a set records it, from what the service holds now (found) and its entry so
// far (recorded; a default entry when there is none):
// - a proxy that is the client's keeps its recorded state (off with no server when none is
//   recorded), switched off if it is found switched off: the user switched it off by hand;
// - a proxy that is an unfinished give-back keeps it: recorded as its target, the give-back still
//   begun, for the set may not reach it;
// - everything else is taken as found, with no give-back begun: the user changed it since.
// The bypass list keeps its recorded one while it is the client's own (none without a record).
ProxyRecord::Service asFoundBefore(const ServiceProxies &found, const ProxyRecord::Service &recorded,
                                   const QList<int> &ownPorts, const QStringList &ownBypass);

// Web, secure-web and SOCKS proxy at 127.0.0.1:port (which turns each on), and the bypass list,
// all at once.
Waves pointAtWaves(const QString &service, int port, const QStringList &bypass);

// The runs that give a service back what it held before, and the give-backs that must be recorded
// as begun before the first of them.
struct GiveBackPlan {
    Waves waves;
    ProxyRecord::GiveBacks begun;
};

// Gives back what the service held before (recorded; a default entry when there is none):
// - a proxy that is the client's gets its recorded server and port back, and is on only when it
//   was on before and still is (the user may have switched it off since); without a recorded
//   server it only goes off;
// - a proxy that is an unfinished give-back is brought to its target;
// - the bypass list gets the recorded list back (none without a record) while it is the client's
//   own, and only then.
// Setting a server turns its proxy on, so a proxy that is to stay off goes off in a second wave:
// such a give-back is begun, and recorded so, before its server run. No runs when nothing of the
// service is the client's. The automatic proxy is never touched.
GiveBackPlan giveBackPlan(const QString &service, const ServiceProxies &current, const ProxyRecord::Service &recorded,
                          const QList<int> &ownPorts, const QStringList &ownBypass);

// The give-backs of the plan still begun after its runs: those whose switch-off did not go through,
// unless the tool refused the server run before it (the proxy then never left the client).
ProxyRecord::GiveBacks stillBegun(const GiveBackPlan &plan, const Outcomes &outcomes);

// The proxies, named as System Settings names them ("网页代理(HTTP)"), whose recorded server
// giveBackPlan puts back and that asked for a password: networksetup never shows a proxy's
// password, so the record cannot hold it and the user has to enter it again.
QStringList passwordsToEnterAgain(const ServiceProxies &current, const ProxyRecord::Service &recorded,
                                  const QList<int> &ownPorts);

} // namespace system_proxy
