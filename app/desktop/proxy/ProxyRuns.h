#pragma once

#include "desktop/proxy/ProxyPlatform.h"

#include <QList>
#include <QString>
#include <QStringList>

// The networksetup runs of the client's changes to one service, and the rules of what is the
// client's. A proxy is the client's while it holds 127.0.0.1 on one of the client's ports, on or
// switched off; a bypass list while it is the client's own list, entry for entry. Whatever else a
// service holds is the user's latest choice and is never written over.
namespace system_proxy {

// The proxy holds 127.0.0.1 on one of the client's ports, whether it is on or off.
bool atClient(const ProxySetting &proxy, const QList<int> &ownPorts);

// One of the service's three proxies holds 127.0.0.1 on one of these ports.
bool anyAt(const ServiceProxies &proxies, const QList<int> &ports);

// The proxy is on at exactly the server and port recorded for it, where the record says off: a
// give-back whose server run went through and whose switch-off did not (killed between them, or
// refused). It still has to go off.
bool unfinishedGiveBack(const ProxySetting &proxy, const ProxySetting &recorded);

// What a service held before the client's first change, as the record keeps it, from what it
// holds now (found) and what an earlier record kept for it (recorded, null when none): a proxy
// that is the client's, or an unfinished give-back, keeps the earlier record (off with no server
// when there is none); the bypass list too while it is the client's own (none when there is no
// earlier record). Everything else is taken as found: the user changed it since.
ServiceProxies asFoundBefore(const ServiceProxies &found, const ServiceProxies *recorded, const QList<int> &ownPorts,
                             const QStringList &ownBypass);

// Web, secure-web and SOCKS proxy at 127.0.0.1:port (which turns each on), and the bypass list,
// all at once.
Waves pointAtWaves(const QString &service, int port, const QStringList &bypass);

// Gives back what the service held before (recorded, null when there is no record of it):
// - a proxy that is the client's gets its recorded server and port back, and is on only when it
//   was on before and still is (the user may have switched it off since); without a recorded
//   server it only goes off;
// - a proxy that is an unfinished give-back goes off;
// - the bypass list gets the recorded list back (none without a record) while it is the client's
//   own, and only then.
// Setting a server turns its proxy on, so a proxy that is to stay off goes off in a second wave.
// Nothing when nothing of the service is the client's. The automatic proxy is never touched.
Waves giveBackWaves(const QString &service, const ServiceProxies &current, const ServiceProxies *recorded,
                    const QList<int> &ownPorts, const QStringList &ownBypass);

// The proxies, named as System Settings names them ("网页代理(HTTP)"), whose recorded server
// giveBackWaves puts back and that asked for a password: networksetup never shows a proxy's
// password, so the record cannot hold it and the user has to enter it again.
QStringList passwordsToEnterAgain(const ServiceProxies &current, const ServiceProxies *recorded,
                                  const QList<int> &ownPorts);

} // namespace system_proxy
