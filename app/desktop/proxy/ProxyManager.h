#pragma once

#include "desktop/proxy/ProxyPlatform.h"
#include "desktop/proxy/ProxyRecord.h"
#include "foundation/Completer.h"

#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// The system proxy as the client set it: every network service pointed at the core's port, or
// given back as it was. Before its first change to a service the manager records what it is about
// to change there (ProxyRecord, beside the settings); a clear puts that back, and only where the
// service still holds what the client set (ProxyRuns: a proxy at 127.0.0.1 on a port of the client,
// on or switched off by hand, the client's own bypass list): everything else is the user's latest
// choice. A service's record goes only once all of it is back. The automatic proxy (PAC) is never
// touched. The state shown follows the last
// successful call. Sets and clears run one at a time in the order they were asked for, so a stop
// racing a start can never leave the services pointing at a port nobody listens on.
class ProxyManager {
public:
    static ProxyManager &getInstance();
    // A fresh manager (state off) on the given front-end, or on networksetup when none.
    static void resetForTests(std::unique_ptr<system_proxy::ProxyPlatform> plugin = nullptr);

    // Points web, secure-web and SOCKS proxy of every service at httpPort; socksPort is only logged.
    QCoro::Task<bool> setSystemProxy(int httpPort, int socksPort);
    // Gives every service back what the record holds for it, where it still holds the client's
    // settings; without a record for a service, its proxies that point at the client go off and
    // the client's bypass list is emptied. A port the start-up's restore left to another program
    // is left to it again while it still accepts a connection and no core of this run serves it.
    // When it fails, *uncleared (when given) names the services not wholly given back.
    QCoro::Task<bool> clearSystemProxy(std::shared_ptr<QStringList> uncleared = nullptr);
    // At start-up, before any core of this run listens and once the killed run's core is ended: a
    // record left behind means a run ended without its clean-up (a crash, a kill) and its services
    // point at a port nobody serves; they get back what the record holds, whichever port that run
    // used. A port of the client that still accepts a connection is another program's proxy now:
    // a service with a proxy there keeps its entry and nothing of it is written, its bypass list
    // included, until a later clear finds the port free. No record, no read of the system at all.
    // True when nothing is left pointing at the client.
    QCoro::Task<bool> restoreLeftBehind();
    // {"enabled", "http_proxy", "https_proxy", "socks_proxy", "port"} of the state in memory.
    QCoro::Task<nlohmann::ordered_json> getSystemProxy();

    bool enabled() const { return _enabled; }
    std::optional<int> port() const { return _port; }
    // True from the moment a set is asked for until a clear asked for after it has succeeded.
    bool setTriedSinceClear() const { return _setTried; }
    // A set was asked for since the last successful clear (a set that failed may still have
    // reached some services; its own undo can fail too), or a record of what the client changed
    // is kept (a clear or the start-up's restore that could not finish, this run or an earlier
    // one): some service may still point at the client. Whoever switches the proxy off, and the
    // quit, clear whenever this holds, not only when enabled().
    bool clearOwed();
    // The services the start-up's restore could not give back (empty when it could not even list
    // them); nothing when it gave everything back, or once a clear has succeeded since.
    const std::optional<QStringList> &leftBehindUncleared() const { return _leftBehindUncleared; }

    // Where the record of what the client changed lives: beside the settings.
    static QString recordPath();
    // The ports a core of this run listens on now: another program never serves them, whatever
    // accepts a connection there. None until given.
    void setCorePorts(std::function<QList<int>()> ports) { _corePorts = std::move(ports); }

    const QStringList bypass{QStringLiteral("127.0.0.1"), QStringLiteral("localhost"),
                             QStringLiteral("192.168.0.0/16"), QStringLiteral("10.0.0.0/8"),
                             QStringLiteral("172.16.0.0/12"), QStringLiteral("fc00::/7"),
                             QStringLiteral("fe80::/10"), QStringLiteral("::1")};

private:
    explicit ProxyManager(std::unique_ptr<system_proxy::ProxyPlatform> plugin);
    nlohmann::ordered_json buildState() const;

    struct Texts {
        QString succeeded;
        QString failed;
        QString exceptionPrefix;
    };
    // Runs the operation after every earlier set or clear has finished; on true, onSuccess
    // updates the state. Logs the outcome in the given words.
    QCoro::Task<bool> _applyInTurn(std::function<QCoro::Task<bool>()> operation, std::function<void()> onSuccess,
                                   Texts texts);

    // The services pointed at port, recorded first; all or nothing.
    QCoro::Task<bool> _pointServicesAt(int port);
    // Every listed service given back; *failed names those that could not be. A service with a
    // proxy at one of skipped (ports of the client another program serves now) is left as it is
    // and keeps its entry.
    QCoro::Task<bool> _giveBackAll(std::shared_ptr<QStringList> failed, QList<int> skipped = {});
    // Gives these services back; *failed names those that could not be.
    QCoro::Task<bool> _giveBack(QStringList services, std::shared_ptr<QStringList> failed, QList<int> skipped = {});
    // Those of ports that accept a connection while no core of this run serves them, each named in
    // the log: another program's proxies.
    QCoro::Task<QList<int>> _servedByOthers(QList<int> ports);
    // Writes the give-backs begun on the service to the record, ahead of the runs that carry them
    // out: a kill or a refusal half-way then leaves a record that says how to finish. False when
    // they had to be written and could not be.
    bool _recordBegun(const QString &service, const ProxyRecord::GiveBacks &begun);
    // 127.0.0.1 on one of these is the client: the record's ports, the port in force, the settings'.
    QList<int> _ownPorts() const;
    void _loadRecord();
    bool _saveRecord();

    std::unique_ptr<system_proxy::ProxyPlatform> _plugin;
    ProxyRecord _record;
    bool _recordLoaded = false;
    std::optional<QStringList> _leftBehindUncleared;
    // The ports the start-up's restore left to another program: each later clear asks again.
    QList<int> _skippedPorts;
    std::function<QList<int>()> _corePorts;
    bool _enabled = false;
    std::optional<int> _port;
    bool _setTried = false;
    // Requests are numbered as they are made; a clear only forgets the sets asked for before it.
    quint64 _requests = 0;
    quint64 _lastSetRequest = 0;
    // Completed when the last queued set or clear has finished.
    Completer<void> _lastOperation;
};
