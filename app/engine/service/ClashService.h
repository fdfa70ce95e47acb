#pragma once

#include "engine/service/ActionReplies.h"
#include "engine/service/ClashServiceTimings.h"
#include "engine/service/ControlLineReader.h"
#include "engine/service/ControlRequests.h"
#include "engine/service/ControlSender.h"
#include "engine/service/ControlSocket.h"
#include "engine/service/CoreLifecycle.h"
#include "foundation/Completer.h"
#include "models/ActionResult.h"
#include "models/ConnectionsSnapshot.h"
#include "models/ControlMessage.h"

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

// The client's end of the control channel to the proxy core, and the core's lifecycle.
// The client binds a Unix-domain socket once per run, starts the core with its path, and the
// two exchange one JSON object per line; replies are matched to requests by id.
// It is the one door the rest of the app uses; the work is done behind it by ControlSocket (the
// socket and its connection), ControlSender (writing the lines), ControlRequests (actions and
// their replies), CoreLifecycle (the core's start and stop) and TunPermission.
class ClashService : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    // Every bound and interval of the service, in milliseconds; tests shrink them.
    using Timings = ClashServiceTimings;
    static constexpr int kMaxInFlight = ControlSender::kMaxInFlight;
    // The error of the failure an action answers when the core sent no reply in time.
    static inline const QString kReplyTimedOut = ActionReplies::kReplyTimedOut;
    // Whether the result is that failure: the core took the request but did not answer.
    static bool isReplyTimeout(const ActionResult &result);
    // A line longer than this without a line feed is not a line of the core.
    static constexpr qsizetype kMaxLineBytes = ControlSocket::kMaxLineBytes;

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

    bool isInitialized() const { return _core.isInitialized(); }
    bool isConnected() const { return _channel.isConnected(); }
    // Which start of the core is running now (counted from 1), or 0 while none runs: after its
    // exit, a shutdown, or before the first start.
    quint64 liveCoreGeneration() const { return _core.liveGeneration(); }
    // Control sockets of runs that ended without their clean-up (a crash, a kill) stay behind in
    // the socket folder: every one of ours that nobody listens on any more is removed. A live one
    // (this run's, another client's) stays; links and other users' files are never touched.
    void removeLeftBehindSockets();
    // Path of the bound control socket (empty until bound).
    QString socketPath() const { return _channel.path(); }
    // Stops listening and removes the socket file: the last step of the client's quit, which
    // ends the process without running the application's own clean-up.
    void closeServer();
    int inFlight() const { return _sender.inFlight(); }

    // The plain-HTTP connectivity-check address of delay tests and of "test-url".
    static QString delayTestUrl();

    const Timings &timings() const { return _timings; }
    void setTimingsForTests(const Timings &timings) { _timings = timings; }
    // Channel tests talk to the service from their own process: let same-user peers connect.
    void allowSameUserPeersForTests(bool allow) { _channel.allowSameUserPeersForTests(allow); }
    // Channel tests have no core process: mark the service as initialised without starting one.
    void setInitializedForTests(bool initialized) { _core.setInitialized(initialized); }

signals:
    // Every object received from the core that decodes as a result, replies included, as
    // received, in arrival order; delivered on the next turn of the event loop.
    void messageStream(const ControlMessage &message);

private:
    ClashService();

    QCoro::Task<bool> _invokeBool(ActionMethod method, std::optional<Json> data = std::nullopt);
    QCoro::Task<QString> _invokeText(ActionMethod method, std::optional<Json> data = std::nullopt);

    Timings _timings;
    ControlSocket _channel;
    ControlSender _sender;
    ControlRequests _requests;
    CoreLifecycle _core;
};
