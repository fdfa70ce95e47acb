#pragma once

#include "desktop/proxy/ProxyPlatform.h"

#include <QList>
#include <QString>
#include <QStringList>

// The networksetup runs of the client's changes to one service, and the rule of what is the
// client's: a proxy that is on and points at 127.0.0.1 on one of the client's ports.
namespace system_proxy {

bool pointsAtClient(const ProxySetting &proxy, const QList<int> &ownPorts);

// What a service held before the client's first change, as the record keeps it: a proxy that
// already points at the client (left so before there was a record) counts as off, and the
// client's own bypass list as none.
ServiceProxies asFoundBefore(const ServiceProxies &found, const QList<int> &ownPorts, const QStringList &ownBypass);

// Web, secure-web and SOCKS proxy at 127.0.0.1:port (which turns each on), and the bypass list,
// all at once.
Waves pointAtWaves(const QString &service, int port, const QStringList &bypass);

// Gives back, on the proxies of the service that point at the client, what it held before (before
// null: no record of it, so they go off and the bypass list is emptied); the bypass list with them.
// Nothing when no proxy of the service points at the client. The automatic proxy is never touched.
Waves giveBackWaves(const QString &service, const ServiceProxies &current, const ServiceProxies *before,
                    const QList<int> &ownPorts);

} // namespace system_proxy
