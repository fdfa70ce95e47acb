#pragma once

#include "core/ControlLineReader.h"
#include "models/ActionResult.h"
#include "models/ConnectionsSnapshot.h"
#include "models/ControlMessage.h"
#include "utils/Completer.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QLocalServer;
class QLocalSocket;
class ClockTimer;

// Raised by sendMessage. kind tells the caller whether the connection should be reset.
class ClashServiceError : public std::runtime_error {
public:
    enum class Kind { other, timeout, socket };
    ClashServiceError(const QString &message, Kind kind = Kind::other);
    QString message() const { return QString::fromUtf8(what()); }
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

// The client's end of the control channel to the proxy core, and the core's lifecycle.
// The client binds a Unix-domain socket once per run, starts the core with its path, and the
// two exchange one JSON object per line; replies are matched to requests by id.
class ClashService : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    // Every bound and interval of the service, in milliseconds; tests shrink them.
    struct Timings {
        qint64 bind = 5000;
        qint64 bindRetry = 3000;
        qint64 connectionWait = 2000;
        qint64 flush = 1000;
        qint64 reply = 10000;
        qint64 rateLimit = 1000;
        qint64 queueSpacing = 50;
        qint64 queueRepass = 100;
        qint64 preload = 10000;
        qint64 processStart = 10000;
        qint64 afterStart = 500;
        qint64 startProbe = 3000;
        qint64 initClash = 15000;
        qint64 startup = 30000;
        qint64 shutdownAction = 3000;
        qint64 afterDisconnect = 500;
    };
    static constexpr int kMaxInFlight = 3;
    // The error of the failure an action answers when the core sent no reply in time.
    static inline const QString kReplyTimedOut = QStringLiteral("请求超时");
    // Whether the result is that failure: the core took the request but did not answer.
    static bool isReplyTimeout(const ActionResult &result);
    // A line longer than this without a line feed is not a line of the core.
    static constexpr qsizetype kMaxLineBytes = 16 * 1024 * 1024;

    static ClashService &getInstance();
    // Drops the instance (closing its socket); the next getInstance() builds and binds a fresh one.
    static void resetForTests();

    ~ClashService() override;

    // ---- channel ----

    // Sends one action and waits for its reply. Never throws: failures come back as a result
    // whose data is {"success": false, "error": text} (a getIsInit without reply: no data).
    QCoro::Task<ActionResult> invokeAction(ActionMethod method, std::optional<Json> data = std::nullopt,
                                           std::optional<qint64> timeoutMs = std::nullopt);
    // Writes one line and flushes it. Throws ClashServiceError when it cannot. caller names the
    // operation that asked for the send in the error log.
    QCoro::Task<void> sendMessage(QString line, QString caller = {});

    // Reads a result's data as a bool or as text, the way every per-action call does.
    static bool extractBool(const ActionResult &result);
    static QString extractText(const ActionResult &result);

    // ---- lifecycle ----

    QCoro::Task<bool> startup(QString homeDir, int logLevel);
    QCoro::Task<bool> initialize(std::function<void()> onSocketReady = {});
    QCoro::Task<bool> preload();
    QCoro::Task<bool> start(int logLevel, std::function<void()> onStarted);
    QCoro::Task<bool> initCore(QString homeDir);
    QCoro::Task<void> shutdown();
    QCoro::Task<bool> isCoreRunning();
    QCoro::Task<bool> checkTunPermission(QString corePath);
    QCoro::Task<bool> setTunPermission(QString corePath, QString password);

    // ---- one call per action ----

    QCoro::Task<bool> getIsInit();
    QCoro::Task<bool> forceGc();
    QCoro::Task<bool> startListener();
    QCoro::Task<bool> stopListener();
    QCoro::Task<bool> resetTraffic();
    QCoro::Task<bool> closeConnections();
    QCoro::Task<bool> closeConnection(QString id);
    QCoro::Task<QString> getTraffic();
    QCoro::Task<QString> getTotalTraffic();
    QCoro::Task<QString> getConnections();
    // The connections reply read straight from the received bytes: its length and only its last
    // keepLast records. The reply is parsed once and never becomes an ordered tree or a text.
    QCoro::Task<ConnectionsSnapshot> getConnectionsSnapshot(int keepLast);
    QCoro::Task<QString> changeProxy(QString groupName, QString proxyName);
    QCoro::Task<QString> asyncTestDelay(QString proxyName);
    QCoro::Task<QString> updateConfig(QString params);
    QCoro::Task<QString> getProfile();

    // Called when the core process ends with a code other than 0 and the client did not end it.
    std::function<void()> onProcessExit;

    bool isInitialized() const { return _isInitialized; }
    bool isConnected() const { return _isConnected; }
    // Which start of the core is running now (counted from 1), or 0 while none runs: after its
    // exit, a shutdown, or before the first start.
    quint64 liveCoreGeneration() const {
        return _isInitialized && _exitedGeneration < _coreGeneration ? _coreGeneration : 0;
    }
    // Control sockets of runs that ended without their clean-up (a crash, a kill) stay behind in
    // the socket folder: every one of ours that nobody listens on any more is removed. A live one
    // (this run's, another client's) stays; links and other users' files are never touched.
    void removeLeftBehindSockets();
    // Path of the bound control socket (empty until bound).
    QString socketPath() const { return _socketPath; }
    // Stops listening and removes the socket file: the last step of the client's quit, which
    // ends the process without running the application's own clean-up.
    void closeServer();
    int inFlight() const { return _inFlight; }

    // The plain-HTTP connectivity-check address of delay tests and of "test-url".
    static QString delayTestUrl();

    const Timings &timings() const { return _timings; }
    void setTimingsForTests(const Timings &timings) { _timings = timings; }
    // Channel tests talk to the service from their own process: let same-user peers connect.
    void allowSameUserPeersForTests(bool allow) { _allowSameUserPeers = allow; }
    // Channel tests have no core process: mark the service as initialised without starting one.
    void setInitializedForTests(bool initialized) { _isInitialized = initialized; }

signals:
    // Every object received from the core that decodes as a result, replies included, as
    // received, in arrival order; delivered on the next turn of the event loop.
    void messageStream(const ControlMessage &message);

private:
    ClashService();

    struct PendingAction {
        quint64 serial = 0;
        Completer<ActionResult> done;
    };
    struct QueuedSend {
        QString line;
        QString caller;
        Completer<std::optional<ClashServiceError>> done; // nullopt once written
    };

    // channel
    void _initializeServer();
    void _scheduleBindRetry();
    void _onNewConnection();
    bool _peerIsOurCore(QLocalSocket *socket) const;
    static void removeLeftBehindSocketsIn(const QString &folder);
    void _adoptSocket(QLocalSocket *socket);
    // Forgets and aborts the current connection; false when there was none.
    bool _dropSocket();
    void _destroySocket();
    void _handleData(const QByteArray &chunk);
    void _processLine(const ControlLineReader::Line &line);
    // invokeAction; keepLastConnections >= 0 reads the reply as a connections snapshot.
    QCoro::Task<ActionResult> _invokeAction(ActionMethod method, std::optional<Json> data,
                                            std::optional<qint64> timeoutMs, int keepLastConnections);
    QCoro::Task<std::optional<ClashServiceError>> _sendMessageInternal(QString line, QString caller);
    QCoro::Task<std::optional<ClashServiceError>> _writeLine(const QString &line, bool *writerBusy);
    QCoro::Task<quint64> _acquireWriteLock();
    void _releaseWriteLock(quint64 token);
    void _processRequestQueue();
    void _resetSocketConnection();
    void _forceResetSocket();
    QCoro::Task<QLocalSocket *> _waitForConnection(qint64 timeoutMs);
    // 1 bound, 0 bind failed, -1 timed out.
    QCoro::Task<int> _waitForServer(std::optional<qint64> timeoutMs);
    QCoro::Task<bool> _flush(QLocalSocket *socket, qint64 timeoutMs);
    QString _actionKey(ActionMethod method, const std::optional<Json> &data) const;
    void _resetState();

    // lifecycle
    void _onCoreExit(quint64 generation, int exitCode);
    QCoro::Task<bool> _invokeBool(ActionMethod method, std::optional<Json> data = std::nullopt);
    QCoro::Task<QString> _invokeText(ActionMethod method, std::optional<Json> data = std::nullopt);

    Timings _timings;
    bool _allowSameUserPeers = false;

    QLocalServer *_server = nullptr;
    QString _socketPath;
    // The folder the socket's usual path lies in (a crashed run's socket is left there).
    QString _socketFolder;
    // The private directory the socket was bound in when its usual path was too long, or empty.
    QString _shortSocketDir;
    QString _bindError;
    std::vector<Completer<int>> _serverWaiters;
    std::unique_ptr<ClockTimer> _bindRetryTimer;

    QPointer<QLocalSocket> _socket;
    std::vector<Completer<QLocalSocket *>> _socketWaiters;
    bool _isInitialized = false;
    bool _isConnected = false;
    bool _isResetting = false;

    // The sender. epoch changes at every shutdown, so sends still running from before it
    // neither uncount themselves nor release a lock they no longer hold.
    quint64 _epoch = 0;
    int _inFlight = 0;
    // The write lock: the token of its holder, 0 when free. A waiter receives a token, or 0
    // when the connection was reset under it.
    quint64 _lockHolder = 0;
    quint64 _nextLockToken = 0;
    std::deque<Completer<quint64>> _writeWaiters;
    std::deque<QueuedSend> _requestQueue;
    bool _isProcessingQueue = false;
    std::unique_ptr<ClockTimer> _queueRepassTimer;

    ControlLineReader _reader{kMaxLineBytes};

    std::map<QString, Completer<std::optional<ActionResult>>> _callbacks;
    // Requests whose reply is read as a snapshot: id -> records to keep; their snapshots by id.
    std::map<QString, int> _snapshotRequests;
    std::map<QString, ConnectionsSnapshot> _snapshots;
    std::map<QString, PendingAction> _pendingActions;
    quint64 _nextPendingSerial = 0;
    std::map<QString, qint64> _lastRequestTime;

    // The core process: each start gets a generation, so a late exit of an old core is told
    // apart from the current one, and an exit the client caused is no crash.
    quint64 _coreGeneration = 0;
    quint64 _stoppingGeneration = 0;
    quint64 _exitedGeneration = 0;
};
