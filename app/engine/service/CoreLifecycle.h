#pragma once

#include "engine/service/ClashServiceTimings.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class ControlRequests;
class ControlSender;
class ControlSocket;

// The core's life as the client leads it: the socket ready, the process launched with its path,
// the core's first connect, initClash with the home folder; the stop by "shutdown", then by the
// process, then by name; and each start's generation, so that an exit the client caused, or one
// of an older core, is no crash.
class CoreLifecycle : public QObject {
    Q_OBJECT

public:
    // onProcessExit is called when the core ends with a code other than 0 and the client did not
    // end it (the function is read at each exit).
    CoreLifecycle(const ClashServiceTimings &timings, ControlSocket &socket, ControlSender &sender,
                  ControlRequests &requests, const std::function<void()> &onProcessExit);

    QCoro::Task<bool> startup(QString homeDir, int logLevel);
    QCoro::Task<bool> initialize(std::function<void()> onSocketReady);
    QCoro::Task<bool> preload();
    QCoro::Task<bool> start(int logLevel, std::function<void()> onStarted);
    QCoro::Task<bool> initCore(QString homeDir);
    QCoro::Task<void> shutdown();
    QCoro::Task<bool> isCoreRunning();

    bool isInitialized() const { return _isInitialized; }
    void setInitialized(bool initialized) { _isInitialized = initialized; }
    // Which start of the core is running now (counted from 1), or 0 while none runs.
    quint64 liveGeneration() const {
        return _isInitialized && _exitedGeneration < _coreGeneration ? _coreGeneration : 0;
    }

private:
    void _onCoreExit(quint64 generation, int exitCode);
    void _resetState();

    const ClashServiceTimings &_timings;
    ControlSocket &_socket;
    ControlSender &_sender;
    ControlRequests &_requests;
    const std::function<void()> &_onProcessExit;

    bool _isInitialized = false;
    // Each start gets a generation, so a late exit of an old core is told apart from the current
    // one, and an exit the client caused is no crash.
    quint64 _coreGeneration = 0;
    quint64 _stoppingGeneration = 0;
    quint64 _exitedGeneration = 0;
};
