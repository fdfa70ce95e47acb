#pragma once

#include <QString>
#include <QtGlobal>

// Result of the last liveness check of the core.
enum class ServiceStatus { stopped, starting, running, error };

// "ServiceStatus.running" and so on.
QString serviceStatusName(ServiceStatus status);

// What sudo made of the administrator password of the last TUN grant: not asked (none was
// needed, or none was at hand), took it, refused the remembered one (now forgotten) or the one
// given, could not use it for an account that may not use sudo, could not answer before it read
// it, or read it without an answer in time.
enum class TunPasswordCheck {
    notChecked,
    accepted,
    rememberedRefused,
    givenRefused,
    notAdministrator,
    unanswered,
    readUnanswered
};

// Every pause of the manager, so tests can check them on the virtual clock.
struct ClashManagerTimings {
    qint64 probeTimeoutMs = 2000;        // "getIsRunning" of the liveness checks
    qint64 tunStopPauseMs = 1000;        // after stopping the core for the permission change
    qint64 tunStartPauseMs = 1000;       // after the permission change, before starting again
    qint64 streamSinkPauseMs = 2000;     // after closing a core whose writer got stuck
    qint64 tunRetryUnitMs = 2000;        // attempt n failed: wait n times this
    qint64 listenerReleaseMs = 500;      // lets the core free the TUN device before a reload
    qint64 portProbeTimeoutMs = 500;     // TCP connect to the mixed port
};

// What ClashManager knows of the core between its operations, shared by the manager's parts:
// whether it runs and answers, whether its listeners were started, mode, TUN, the reason of the
// last failure, and the pauses of the manager.
struct CoreState {
    ClashManagerTimings timings;
    bool isRunning = false;
    bool isTunMode = false;
    QString lastError;
    QString currentMode = QStringLiteral("rule");
    QString profileId = QStringLiteral("tarnel");
    ServiceStatus status = ServiceStatus::stopped;
    TunPasswordCheck tunPasswordCheck = TunPasswordCheck::notChecked;

    // True only from a successful start of the listeners (or restart) until anything stops them
    // or the core they run in.
    bool listenersStarted() const;
    // The one place that sets or clears listenersStarted(); set, it holds for the core that runs now.
    void setListenersStarted(bool started);
    void markProcessStopped();
    void setTunMode(bool enabled);

private:
    // The generation of the core whose listeners were started, 0 when none were.
    quint64 _listenersCore = 0;
};
