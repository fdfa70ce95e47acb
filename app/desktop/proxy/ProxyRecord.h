#pragma once

#include "desktop/proxy/ProxyPlatform.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

// What the client changed on the machine's network services, written before the first change
// so that a clear, or the next start after a run that was killed, can give it back:
//
//   {"ports": [7890, 7891],
//    "services": [{"name": "Wi-Fi", "device": "en0",
//                  "web": {"enabled": true, "server": "10.0.0.1", "port": 3128, "authenticated": true},
//                  "secure-web": {"enabled": false, "server": "", "port": 0, "authenticated": false},
//                  "socks": {"enabled": false, "server": "", "port": 0, "authenticated": false},
//                  "bypass": ["*.local", "169.254/16"],
//                  "give-back": {"web": {"enabled": false, "server": "10.0.0.1", "port": 3128}}}]}
//
// "ports" are the ports the services were pointed at; each service holds its three proxies and its
// bypass list as they were before the client's first change, and the device it is on, by which it
// is found again when the user renames it (empty for a service without one, and in a record written
// before devices were kept). "authenticated" says the proxy asked for a password (never recorded:
// networksetup does not show it); a record without it says no. "give-back" holds the give-backs
// begun and not yet seen through, by proxy: the state the proxy is to end in, written before the
// give-back's first run; a record without it has none begun. One JSON object, keys in this order,
// in a file of the owner's only (0600), replaced atomically.
struct ProxyRecord {
    // A give-back begun on each of a service's proxies: the state it is to end in (authenticated
    // unused), none where none is under way. Only such a record tells a proxy half-way through the
    // client's give-back (given its server back, which turns it on, and not yet switched off) from
    // one the user switched on at that same server.
    struct GiveBacks {
        std::optional<system_proxy::ProxySetting> web;
        std::optional<system_proxy::ProxySetting> secureWeb;
        std::optional<system_proxy::ProxySetting> socks;
        bool empty() const { return !web && !secureWeb && !socks; }
        bool operator==(const GiveBacks &) const = default;
    };
    struct Service {
        QString name;
        QString device;
        system_proxy::ServiceProxies before;
        GiveBacks begun;
    };
    struct Rename {
        QString from, to, device;
    };

    QList<int> ports;
    std::vector<Service> services;

    bool empty() const { return ports.isEmpty() && services.empty(); }
    const Service *find(const QString &name) const;
    Service *find(const QString &name) { return const_cast<Service *>(std::as_const(*this).find(name)); }
    void drop(const QString &name);
    // Each entry takes the name of the listed service on its device: the user renamed the service,
    // and it keeps what was recorded for it, even where another service bears its old name now.
    // An entry without a listed device goes by its name, unless that name is now another entry's
    // service: then its own service is gone, and its name lands in *superseded. What was renamed.
    std::vector<Rename> followRenames(const QList<system_proxy::NetworkService> &listed, QStringList *superseded = nullptr);
    // The service's entry, or one with nothing recorded when the record holds none.
    Service entryOf(const QString &name) const;

    // The record in the file; an empty record when there is none. A file that is not the user's
    // own, or that group or others may write, is not one the client wrote: it is not read, and an
    // empty record comes back with the reason in *distrusted. A file that cannot be read or
    // decoded gives nothing, with the reason in *error.
    static std::optional<ProxyRecord> load(const QString &path, QString *error, QString *distrusted);
    // Writes the record, or removes the file when the record is empty.
    bool save(const QString &path, QString *error) const;
};
