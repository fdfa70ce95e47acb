#pragma once

#include "foundation/Clock.h"
#include "foundation/Completer.h"
#include "foundation/Observable.h"
#include "models/UserModel.h"
#include "routes/Controller.h"
#include "settings/AppConfigManager.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AccountCard;
class ProxyActions;
class ProxyStart;
class RestartPolicy;
class ServiceStatusPoll;
class ServiceTask;
class TaskResult;
class TrafficPoll;

// The dashboard's state and the one place where the user's proxy actions become engine work. It
// lives for the whole run; views bind to its observables and call its operations, which return
// at once and never fail to the caller. It loads the start-up state, the selected node and the
// proxy addresses itself and hands the rest to its parts: the start (ProxyStart); the stop, mode,
// switches and traffic reset (ProxyActions); the 1 s traffic poll (TrafficPoll); the 3 s status
// poll (ServiceStatusPoll); the automatic restart of a failing core (RestartPolicy); the account
// card and the service's web links (AccountCard).
class DashboardController : public Controller {
    Q_OBJECT

public:
    // Every interval of the controller, in milliseconds; tests shrink none of them (they run on
    // the virtual clock) but may read them.
    struct Timings {
        qint64 startupLoadDelay = 100;      // after the first frame, before the start-up load
        qint64 retryConnection = 1000;      // "重试连接" in the connection dialog
        qint64 delayedSystemProxy = 3000;   // switch-on when the ports were not ready at start
        qint64 stopSettle = 3000;           // the stop lock holds this long after a stop
        qint64 switchLockRelease = 500;     // the TUN and system-proxy click guards
        qint64 manualRestartStart = 2000;   // from a manual restart to the start of the proxy
        qint64 trafficPoll = 1000;
        qint64 statusPoll = 3000;
        qint64 probeTimeout = 3000;         // "getIsRunning" of the real-time check
        qint64 restartCooldown = 120000;    // between two automatic restarts
        qint64 restartingSnackbar = 3000;
        qint64 restartSucceededSnackbar = 4000;
        qint64 restartsExhaustedSnackbar = 5000;
        qint64 manualRestartSnackbar = 3000;
    };

    static constexpr int kMaxAutoRestarts = 3;
    static constexpr int kMaxLogLines = 100;
    static constexpr int kDefaultHttpPort = 7890;
    static constexpr int kDefaultSocksPort = 7891;

    explicit DashboardController(QObject *parent = nullptr);
    ~DashboardController() override;

    // Start-up wiring: the exit callback of the core service, then (after the first frame) the
    // selected node, the account and the switch states.
    void onInit() override;
    // Cancels the polls and pending delayed steps; unhooks the exit callback when it is ours.
    void onClose() override;

    // ---- observable state ----
    Observable<bool> isProxyRunning{false};
    Observable<bool> isStopping{false};
    Observable<bool> isStarting{false};
    Observable<QString> proxyStatusText;
    Observable<QString> proxyMode{QStringLiteral("Rule")};
    Observable<bool> systemProxyEnabled{false};
    Observable<bool> tunModeEnabled{false};
    Observable<QString> selectedNodeName{AppConfigManager::kNoNodeSelected};
    Observable<QStringList> proxyAddresses;
    Observable<QStringList> logs;
    Observable<bool> isInitializing{true};
    Observable<QString> userEmail;
    Observable<QString> expireTime;
    Observable<QString> usedTraffic;
    Observable<QString> totalTraffic;
    Observable<QString> trafficUsagePercent;
    Observable<bool> isLoadingUserInfo{false};
    // The account could not be loaded (no answer, or a bad one) and the card has no figures of an
    // earlier answer to show: the card says so in place of its empty lines.
    Observable<bool> accountUnavailable{false};
    Observable<std::optional<UserModel>> userInfo;
    Observable<QString> uploadSpeed{QStringLiteral("0 B/s")};
    Observable<QString> downloadSpeed{QStringLiteral("0 B/s")};
    Observable<QString> totalUpload{QStringLiteral("0 B")};
    Observable<QString> totalDownload{QStringLiteral("0 B")};
    Observable<bool> isTrafficMonitoring{false};
    Observable<QString> serviceStatusText;
    Observable<QString> serviceStatusColor;
    Observable<QString> serviceConnectionText;
    Observable<bool> isServiceHealthy{false};
    Observable<bool> autoRestartEnabled{true};

    // ---- operations ----
    void startProxy();
    void stopProxy();
    void setProxyMode(const QString &mode);
    void toggleTunMode(bool enable);
    void toggleSystemProxy(bool enable);
    void resetTrafficStats();
    void refreshUserInfo();
    // Fetches the account and fills the card; true when the fetch succeeded.
    QCoro::Task<bool> fetchUserInfo();
    void rechargeAccount();
    void shareReferralLink();
    void contactSupport();
    void showTutorial();
    void openUrl(const QString &url);
    void showProxyNodeList();
    void clearSelectedNode();
    QCoro::Task<void> loadSelectedNode();
    void refreshProxy();
    void addLog(const QString &message);
    void startTrafficMonitor();
    void resetAutoRestartState();

    // ---- plain state ----
    bool stopInProgress() const { return _stopInProgress; }
    bool tunToggleLock() const;
    bool sysProxyToggleLock() const;
    bool isTunSwitching() const { return _isTunSwitching; }
    bool isAutoRestarting() const;
    int autoRestartCount() const;
    bool hasTrafficTimer() const;
    bool hasServiceStatusTimer() const;
    // A start, or a restart of the core (automatic or by hand), is under way: the proxy may come
    // up without anyone pressing the power button again.
    bool isStartingOrRestarting() const;

    const Timings &timings() const { return _timings; }

    // Card figures and links, as the account card and the link tiles show them.
    static QString formatBytes(qint64 bytes);
    // "6.3%": share of used in quota with one decimal; "0.0%" for a quota of 0 or less.
    static QString usagePercent(qint64 used, qint64 quota);
    // link + "?email=…&password=…" ("&email=" when the link has a query already), both values
    // percent-encoded; the link unchanged when either is empty.
    static QString withCredentials(const QString &link, const QString &email, const QString &password);

private:
    // The parts that do the dashboard's work; each acts on the state above and on the shared
    // helpers below.
    friend class ProxyStart;
    friend class ProxyActions;
    friend class TrafficPoll;
    friend class ServiceStatusPoll;
    friend class RestartPolicy;
    friend class AccountCard;

    // The ports the system proxy points at: the mixed port when configured, else the HTTP and
    // SOCKS ports, else the defaults.
    struct ProxyPorts {
        int http = kDefaultHttpPort;
        int socks = kDefaultSocksPort;
    };
    enum class SnackLook { plain, failure, warning, success };

    // ---- start-up ----
    QCoro::Task<void> runStartupLoad();
    QCoro::Task<void> loadAccount();
    QCoro::Task<void> loadSwitchStates();
    void updateProxyAddresses();

    // ---- helpers ----
    // Runs fn once after ms on the clock, unless the controller is closed first.
    void later(qint64 ms, std::function<void()> fn);
    // Runs fn on a later turn of the event loop.
    void microtask(std::function<void()> fn);
    // Runs update now and every ms while the proxy runs; calls stop at the first tick after the
    // proxy stopped or a quit began. what names the runs in the log of escaped errors.
    std::unique_ptr<ClockTimer> pollWhileRunning(const QString &what, qint64 ms,
                                                 std::function<QCoro::Task<void>()> update,
                                                 std::function<void()> stop);
    // Cancels a poll's timer and drops it on a later turn.
    void retireTimer(std::unique_ptr<ClockTimer> timer);
    // Queues a task the stop must wait for, and answers its result.
    QCoro::Task<TaskResult> addOwnTask(std::shared_ptr<ServiceTask> task);
    void beginOwnTask();
    void endOwnTask();
    // The ports the system proxy points at: while the proxy runs, those its core was started with.
    ProxyPorts currentPorts() const;

    // ---- the proxy ends stopped ----
    // Whatever ended it (a stop, a restart refused or failed): the polls stop, the proxy, the TUN
    // switch and the status line show it stopped. The system-proxy switch follows the clear.
    void showStopped(const QString &statusText);
    // Clears the system proxy when a clear is owed (the client set it since its last clear, and a
    // set that failed may have reached some services; or a clear could not finish), as one of the
    // controller's own tasks, and answers whether the services are off now.
    QCoro::Task<bool> clearSystemProxyIfSet();
    // The clear came out as it did: off, the switch shows off; failed, the services still point at
    // a port that has just closed, so the switch stays on for the user to switch off again and an
    // orange warning names the services (when known). True when the warning was shown.
    bool showClearOutcome(bool cleared, const QStringList &unclearedServices = {});
    bool isCurrent(quint64 epoch) const { return epoch == _epoch; }

    void showSnackbar(const QString &title, const QString &message, SnackLook look = SnackLook::plain,
                      std::optional<qint64> durationMs = std::nullopt);
    void showErrorDialog(const QString &message, const QString &title);

    Timings _timings;
    bool _initCalled = false;
    bool _closedDown = false;

    // Guards of the user's actions that more than one part reads.
    bool _stopInProgress = false;
    bool _isTunSwitching = false;
    // Moved by every start and stop: work begun under an older value no longer acts.
    quint64 _epoch = 0;

    // Tasks of this controller a stop has to wait for, and the signal that none is left.
    int _ownTasksInFlight = 0;
    Completer<void> _ownTasksIdle;

    std::vector<std::unique_ptr<ClockTimer>> _delayed;
    std::vector<std::unique_ptr<ClockTimer>> _retiredTimers;

    std::unique_ptr<ProxyStart> _start;
    std::unique_ptr<ProxyActions> _actions;
    std::unique_ptr<TrafficPoll> _trafficPoll;
    std::unique_ptr<ServiceStatusPoll> _statusPoll;
    std::unique_ptr<RestartPolicy> _restarts;
    std::unique_ptr<AccountCard> _accountCard;
};
