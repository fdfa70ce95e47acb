#pragma once

#include <QString>

#include "engine/manager/CoreLiveness.h"
#include "engine/manager/CorePolls.h"
#include "engine/manager/CoreProfileWriter.h"
#include "engine/manager/CoreRestart.h"
#include "engine/manager/CoreStartStop.h"
#include "engine/manager/CoreState.h"
#include "engine/manager/ListenerPortHold.h"
#include "engine/manager/ModeAndNodeSwitch.h"
#include "engine/manager/TunSetup.h"
#include "models/AppConfigModel.h"
#include "models/ConnectionsSnapshot.h"

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <optional>

// The facade over the core that tasks and pages use: loads the generated configuration into the
// running core, starts and stops its listeners, switches mode and node, restarts it with or
// without TUN, and reads its status, traffic and connections. Every operation answers by value
// and leaves the reason of a failure in lastError(); only initialize() throws (std::runtime_error).
class ClashManager {
public:
    // Every pause of the manager, so tests can check them on the virtual clock.
    using Timings = ClashManagerTimings;
    // The listener ports a core configuration is built with ("mixed-port", "port", "socks-port").
    using ListenerPorts = ::ListenerPorts;

    static constexpr int kTunAttempts = TunSetup::kAttempts;
    static constexpr int kRestartLogLevel = CoreStartStop::kCoreLogLevel;

    static ClashManager &getInstance();

    bool isRunning() const { return _state.isRunning; }
    bool isTunMode() const { return _state.isTunMode; }
    QString currentMode() const { return _state.currentMode; }
    // Never carries the administrator password of a restart: a tool's or the core's words that
    // repeat it read "***".
    QString lastError() const;
    QString profileId() const { return _state.profileId; }
    // What sudo made of the password of the last TUN restart.
    TunPasswordCheck tunPasswordCheck() const { return _state.tunPasswordCheck; }
    ServiceStatus status() const { return _state.status; }
    // True only from a successful start of the listeners (or restart) until anything stops them
    // or the core they run in: a stop, a restart under way, a failed start, a status check that
    // finds no core, the core's exit. Unlike isRunning(), a core that merely answers does not set it.
    bool listenersStarted() const;

    // The start of the proxy takes the listener ports from the settings as they are now; every
    // load after it (mode switch, TUN switch, restart) uses those until stopClash succeeds, so
    // the core never moves away from the port the system proxy points at. An edit of the ports
    // while the proxy runs takes effect at the next start.
    void holdListenerPorts();
    // The ports the running proxy's core was started with; nothing before the first start and
    // after a stop.
    std::optional<ListenerPorts> heldListenerPorts() const { return _ports.held(); }
    // The held ports while the proxy runs, else those of the settings.
    ListenerPorts listenerPorts() const;
    // The proxy ended stopped without a stop of its listeners (a restart refused or failed): the
    // next start, and the settings page's checks, take the ports from the settings again.
    void releaseListenerPorts();

    // Start-up: mode back to rule and TUN off in the stored settings, without notifying views.
    QCoro::Task<bool> initializeWithDefaultSettings();
    QCoro::Task<bool> isServiceAvailable();
    QCoro::Task<void> initialize();
    QCoro::Task<bool> startClash();
    QCoro::Task<bool> stopClash();
    // After a stop that failed or ran out of time: whether the listeners the proxy was started
    // with still serve (the core lives and its mixed port takes a connection). The manager's own
    // view follows the answer: serving, they count as started again; gone, the held ports are let
    // go as after a stop.
    QCoro::Task<bool> recheckListeners();
    QCoro::Task<bool> restartClash(bool tunMode, std::optional<QString> password = std::nullopt);
    QCoro::Task<bool> switchMode(QString mode, bool tunMode);
    QCoro::Task<bool> updateConfig(bool tunMode, bool isPatch,
                                   std::optional<ProxyGroupMapping> selectedMap = std::nullopt);
    QCoro::Task<ProxyGroupMapping> getProxyGroupMapping(std::optional<QString> nodeName = std::nullopt,
                                                        std::optional<QString> mode = std::nullopt);
    QCoro::Task<bool> reapplySelectedNode();
    QCoro::Task<bool> switchProxy(QString group, QString proxy);
    void setTunMode(bool enabled);
    QCoro::Task<bool> checkTunPermission();
    void clearStatusCache();

    // The status map: "isInitialized", "isRunning", "isTunMode", "currentMode", "platform",
    // "status", "errorMessage", "ports", "connection", in this order. Never fails.
    QCoro::Task<nlohmann::ordered_json> getServiceStatusInfo();
    // {"up", "down"} in bytes per second, or nothing when the core does not run or did not answer.
    QCoro::Task<std::optional<nlohmann::ordered_json>> getTrafficInfo();
    // {"up", "down"} in bytes since the last reset, or nothing.
    QCoro::Task<std::optional<nlohmann::ordered_json>> getTotalTrafficInfo();
    static QString formatTraffic(qint64 bytes);
    static QString formatSpeed(qint64 bytesPerSecond);
    // The core's connections reply as JSON text; "{}" when the core does not run or failed.
    QCoro::Task<QString> getConnections();
    // The core's connection count and its last keepLast records, read without building the whole
    // reply; a failure (the core does not run, no reply, a failure reply) is logged and carried.
    QCoro::Task<ConnectionsSnapshot> getConnectionsSnapshot(int keepLast);
    QCoro::Task<bool> closeConnection(QString id);
    QCoro::Task<bool> closeConnections();
    QCoro::Task<bool> resetTrafficStats();
    // Delay in milliseconds as the core measured it, or -1.
    QCoro::Task<int> testNodeLatency(QString proxyName);
    // Whether the configured mixed port accepts a TCP connection on 127.0.0.1, within
    // Timings::portProbeTimeoutMs: the listeners really serve, not merely a port is configured.
    QCoro::Task<bool> isNetworkReady();

    Timings &timings() { return _state.timings; }
    // Back to the state of a fresh process.
    void resetForTests();

private:
    ClashManager() = default;

    // Declared in the order they are built: each part is given the ones before it.
    CoreState _state;
    ListenerPortHold _ports{_state};
    CoreProfileWriter _profile{_state, _ports};
    CoreStartStop _startStop{_state, _ports};
    CoreLiveness _liveness{_state, _ports};
    ModeAndNodeSwitch _modeAndNode{_state, _profile};
    TunSetup _tun{_state, _profile, _startStop};
    CoreRestart _restart{_state, _startStop, _liveness, _profile, _modeAndNode, _tun};
    CorePolls _polls{_state};
};
