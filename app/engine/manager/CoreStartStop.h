#pragma once

#include <qcoro/qcorotask.h>

struct CoreState;
class ListenerPortHold;

// The core's channel brought up, its listeners started and stopped, and the stored settings put
// back to the defaults a run starts with.
class CoreStartStop {
public:
    // The core's log level when the manager starts it.
    static constexpr int kCoreLogLevel = 2;

    CoreStartStop(CoreState &state, ListenerPortHold &ports) : _state(state), _ports(ports) {}

    // Start-up: mode back to rule and TUN off in the stored settings, without notifying views.
    QCoro::Task<bool> initializeWithDefaultSettings();
    // Throws (std::runtime_error) when the channel cannot be brought up.
    QCoro::Task<void> initialize();
    QCoro::Task<bool> startListeners();
    QCoro::Task<bool> stopListeners();
    // After a stop that did not end cleanly: whether the listeners still serve, found out afresh.
    QCoro::Task<bool> recheckListeners();

    // The core process ended (listeners first) and started again at the manager's log level;
    // the callers say what they log and how a failure reads.
    static QCoro::Task<void> shutDownCore();
    static QCoro::Task<bool> startCore();

private:
    CoreState &_state;
    ListenerPortHold &_ports;
};
