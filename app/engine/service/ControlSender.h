#pragma once

#include "engine/service/ClashServiceTimings.h"
#include "foundation/Completer.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

class ClockTimer;
class ControlSocket;
class QLocalSocket;

// Raised by a send that failed. kind tells the caller whether the connection should be reset.
class ClashServiceError : public std::runtime_error {
public:
    enum class Kind { other, timeout, socket };
    ClashServiceError(const QString &message, Kind kind = Kind::other);
    QString message() const { return QString::fromUtf8(what()); }
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

// Writes the lines to the core's connection: a few at once, the rest queued and let out one
// after another, one writer on the connection at a time, each line flushed within its bound.
// A write that fails resets the connection, so the core's next connect starts clean.
class ControlSender : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxInFlight = 3;

    ControlSender(const ClashServiceTimings &timings, ControlSocket &socket);
    ~ControlSender() override;

    // Writes one line and flushes it. Throws ClashServiceError when it cannot. caller names the
    // operation that asked for the send in the error log.
    QCoro::Task<void> send(QString line, QString caller);
    int inFlight() const { return _inFlight; }
    // Drops the connection to wait for the core's next one.
    void resetConnection();
    // Ends every send of this connection: the counts start again from nothing.
    void resetState();

private:
    struct QueuedSend {
        QString line;
        QString caller;
        Completer<std::optional<ClashServiceError>> done; // nullopt once written
    };

    QCoro::Task<std::optional<ClashServiceError>> _sendMessageInternal(QString line, QString caller);
    // Takes the line over: its text is let go once it is encoded, before the flush is awaited.
    QCoro::Task<std::optional<ClashServiceError>> _writeLine(QString line, bool *writerBusy);
    QCoro::Task<quint64> _acquireWriteLock();
    void _releaseWriteLock(quint64 token);
    void _processRequestQueue();
    void _forceResetSocket();
    QCoro::Task<bool> _flush(QLocalSocket *socket, qint64 timeoutMs);

    const ClashServiceTimings &_timings;
    ControlSocket &_socket;
    bool _isResetting = false;

    // epoch changes at every shutdown, so sends still running from before it neither uncount
    // themselves nor release a lock they no longer hold.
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
};
