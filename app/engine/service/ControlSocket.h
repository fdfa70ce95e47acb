#pragma once

#include "engine/service/ClashServiceTimings.h"
#include "engine/service/ControlLineReader.h"
#include "foundation/Completer.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLocalServer;
class QLocalSocket;
class ClockTimer;

// The client's end of the control socket: bound once per run (in a private short folder when the
// usual path is too long for a Unix socket), bound again after a failure, open to the core this
// client started and to nobody else. It holds the one live connection and cuts what arrives on it
// into lines for the line handler.
class ControlSocket : public QObject {
    Q_OBJECT

public:
    // A line longer than this without a line feed is not a line of the core.
    static constexpr qsizetype kMaxLineBytes = 16 * 1024 * 1024;

    using LineHandler = std::function<void(const ControlLineReader::Line &line)>;

    // coreInitialized tells whether a core runs: a failed bind is only retried while none does.
    ControlSocket(const ClashServiceTimings &timings, std::function<bool()> coreInitialized, LineHandler onLine);
    ~ControlSocket() override;

    // Binds the socket; a failure is logged and retried after the bind-retry interval.
    void bind();
    // Binds at once when the socket is not bound, in place of the retry still to come.
    void bindAgainIfUnbound();
    // 1 bound, 0 bind failed, -1 timed out.
    QCoro::Task<int> waitForServer(std::optional<qint64> timeoutMs);
    // Why the last bind failed, or empty.
    QString bindError() const { return _bindError; }
    // Path of the bound control socket (empty until bound).
    QString path() const { return _socketPath; }
    // Stops listening and removes the socket file.
    void close();
    // Removes every control socket of ours left behind by a run that ended without its clean-up
    // and that nobody listens on any more, in the socket folder of then and of now.
    void removeLeftBehindSockets();

    // The live connection, or null; waitForConnection gives null when the wait runs out.
    QLocalSocket *connection() const;
    QCoro::Task<QLocalSocket *> waitForConnection(qint64 timeoutMs);
    bool isConnected() const { return _isConnected; }
    void setConnected(bool connected) { _isConnected = connected; }
    // Forgets and aborts the current connection; false when there was none.
    bool drop();
    // drop(), and says so in the log.
    void destroyConnection();
    // Forgets a partial line: the next byte starts a line of its own.
    void resetReader() { _reader.reset(); }

    void allowSameUserPeersForTests(bool allow) { _allowSameUserPeers = allow; }

private:
    void _scheduleBindRetry();
    void _onNewConnection();
    bool _peerIsOurCore(QLocalSocket *socket) const;
    static void removeLeftBehindSocketsIn(const QString &folder, const QString &ownSocket);
    void _adoptSocket(QLocalSocket *socket);
    void _handleData(const QByteArray &chunk);

    const ClashServiceTimings &_timings;
    std::function<bool()> _coreInitialized;
    LineHandler _onLine;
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
    bool _isConnected = false;

    ControlLineReader _reader{kMaxLineBytes};
};
